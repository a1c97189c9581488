// SPDX-License-Identifier: GPL-3.0-or-later
// Length rules of compound files (OLE) and MPEG transport streams.
#include <algorithm>

#include "carving/byte_search.h"
#include "carving/scan_frame.h"

namespace kestrune::carving {
namespace {

// Compound file header fields.
constexpr size_t kOleSectorShift = 30;
constexpr size_t kOleFatSectors = 44;
constexpr size_t kOleMiniFatSectors = 64;
constexpr size_t kOleDifatStart = 68;
constexpr size_t kOleDifatSectors = 72;
constexpr size_t kOleHeaderDifat = 76;
constexpr uint32_t kOleHeaderDifatEntries = 109;
constexpr uint32_t kOleFreeSector = 0xFFFFFFFFu;
constexpr uint32_t kOleLastRegular = 0xFFFFFFFCu;  // this and above are not sector numbers

constexpr size_t kTsPacket = 188;

// Reads compound-file sector `n` (sized 1 << shift) of the file starting at the context's
// start sector into the scratch buffer.
Bytes ReadOleSector(CarveContext& ctx, uint32_t n, uint32_t oleSector) {
  const uint64_t offset =
      ctx.startSector * ctx.sectorSize + (static_cast<uint64_t>(n) + 1) * oleSector;
  if (!ctx.readScratchBytes(offset, oleSector)) return {};
  return ctx.scratchBytes(0, oleSector);
}

// The "last FAT sector" measure: the FAT's sectors times the entries each holds, less the
// free entries at the end of the last one, plus the header.
bool MeasureOleByFat(CarveContext& ctx, Bytes s, uint64_t maximum, uint64_t& length) {
  const uint32_t shift = le16(s, kOleSectorShift);
  if ((shift != 9 && shift != 12) || !Has(s, 0, kOleHeaderDifat + 4)) return false;
  const uint32_t f = le32(s, kOleFatSectors);
  const uint32_t m = le32(s, kOleMiniFatSectors);
  const uint32_t d = le32(s, kOleDifatSectors);
  const uint32_t c = (0xFFFFFFFAu >> (shift - 2)) + 1;
  if (f > c || m > c || d > c / ((1u << (shift - 2)) - 1) + 1) return false;
  if (d != 0 && f <= 108) return false;
  // A FAT of no sectors, or one that needs more header entries than there are, is corrupt.
  if (f == 0 || (d == 0 && f > kOleHeaderDifatEntries)) return false;

  const uint32_t oleSector = 1u << shift;
  const uint32_t entries = oleSector / 4;
  uint32_t t = 0;
  bool haveLast = true;
  uint32_t last = 0;
  if (d == 0) {
    last = le32(s, kOleHeaderDifat + 4 * (f - 1));
  } else {
    uint32_t k = le32(s, kOleDifatStart);
    haveLast = false;
    for (uint32_t j = 0; j < d; ++j) {  // at most d chain sectors: no loop can run on
      if (k >= kOleLastRegular) break;
      const Bytes chain = ReadOleSector(ctx, k, oleSector);
      if (chain.empty()) break;
      if (j + 1 == d) {
        const uint32_t r = (f - kOleHeaderDifatEntries) % (entries - 1);
        last = le32(chain, 4 * static_cast<size_t>(r == 0 ? entries - 2 : r - 1));
        haveLast = true;
      } else {
        k = le32(chain, 4 * static_cast<size_t>(entries - 1));
      }
    }
  }
  if (haveLast) {
    const Bytes fat = last < kOleLastRegular ? ReadOleSector(ctx, last, oleSector) : Bytes{};
    if (!fat.empty()) {
      while (t + 1 < entries && le32(fat, 4 * static_cast<size_t>(entries - 1 - t)) == kOleFreeSector)
        ++t;
    }
  }
  length = std::min<uint64_t>((static_cast<uint64_t>(f) * entries + 1 - t) * oleSector, maximum);
  return true;
}

}  // namespace

uint64_t MeasureOle(CarveContext& ctx, Bytes s, uint64_t maximum) {
  uint64_t length = 0;
  if (MeasureOleByFat(ctx, s, maximum, length)) return length;
  // A damaged header: look for the text of a Word summary stream instead.
  const uint32_t ss = ctx.sectorSize;
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& out) {
    constexpr std::string_view kPropertySet = Pattern("\x01\x00\xFE\xFF\x03\x0A");
    constexpr std::string_view kWordName = Pattern("Microsoft Office Word \xCE\xC4\xB5\xB5");
    if (FindBytes(chunk, 0, kPropertySet) == kNotFound) return false;
    const size_t p = FindBytes(chunk, 0, kWordName);
    if (p == kNotFound) return false;
    const uint64_t end = before + p + kWordName.size();
    out = (end + ss - 1) / ss * ss;
    return true;
  });
}

// Packets of 188 bytes, each starting with 0x47, counted across chunks until the first one
// that does not; the stream's sectors are then remembered so that no new file starts in them.
uint64_t MeasureTs(CarveContext& ctx, Bytes s, uint64_t maximum) {
  const uint32_t ss = ctx.sectorSize;
  uint64_t runEnd = ss - ss % kTsPacket;
  size_t carry = ss % kTsPacket;
  bool straddlerGood = carry != 0 && le8(s, ss - carry) == 0x47;
  bool unbroken = true;
  const uint64_t length =
      ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t, uint64_t&) {
        if (!unbroken) return false;
        if (carry != 0) {
          if (!straddlerGood) {
            unbroken = false;
            return false;
          }
          runEnd += kTsPacket;
        }
        size_t pos = carry != 0 ? kTsPacket - carry : 0;
        for (; pos + kTsPacket <= chunk.size(); pos += kTsPacket) {
          if (chunk[pos] != 0x47) {
            unbroken = false;
            return false;
          }
          runEnd += kTsPacket;
        }
        carry = pos < chunk.size() ? chunk.size() - pos : 0;
        straddlerGood = carry != 0 && chunk[pos] == 0x47;
        return false;
      });
  const uint64_t result = std::min(runEnd, length);
  if (ss != 0 && result != 0)
    ctx.tsRanges.emplace_back(ctx.startSector, ctx.startSector + (result + ss - 1) / ss - 1);
  return result;
}

}  // namespace kestrune::carving
