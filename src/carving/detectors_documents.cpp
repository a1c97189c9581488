// SPDX-License-Identifier: GPL-3.0-or-later
// Detectors of document, mail, database and font formats.
#include <algorithm>
#include <cstring>

#include "carving/byte_search.h"
#include "carving/detectors.h"
#include "carving/types.h"

namespace kestrune::carving {
namespace {

constexpr size_t kOleDirEntryBytes = 128;
constexpr size_t kOleClsidOffset = 80;  // the root entry's class id inside a directory sector

// Root-entry class ids as stored on disk (the first three GUID fields little-endian).
constexpr std::string_view kClsidWord =
    Pattern("\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46");
constexpr std::string_view kClsidExcel5 =
    Pattern("\x10\x08\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46");
constexpr std::string_view kClsidExcel8 =
    Pattern("\x20\x08\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46");
constexpr std::string_view kClsidPowerPoint =
    Pattern("\x10\x8D\x81\x64\x9B\x4F\xCF\x11\x86\xEA\x00\xAA\x00\xB9\x29\xE8");

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when the UTF-16LE name at `off` begins with `ascii`, ignoring ASCII case.
bool Utf16StartsWith(Bytes b, size_t off, std::string_view ascii) {
  if (!Has(b, off, 2 * ascii.size())) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    const uint16_t u = le16(b, off + 2 * i);
    if (u > 0x7F || LowerAscii(static_cast<char>(u)) != LowerAscii(ascii[i])) return false;
  }
  return true;
}

bool AsciiStartsWithNoCase(Bytes b, size_t off, std::string_view ascii) {
  if (!Has(b, off, ascii.size())) return false;
  for (size_t i = 0; i < ascii.size(); ++i)
    if (LowerAscii(static_cast<char>(b[off + i])) != LowerAscii(ascii[i])) return false;
  return true;
}

// The Office flavour a zip member name promises, or kNoType.
int OoxmlTypeOfName(Bytes hay, size_t nameAt) {
  if (nameAt > hay.size()) return kNoType;
  const size_t remain = hay.size() - nameAt;
  if (remain >= 5 && AsciiStartsWithNoCase(hay, nameAt, "word")) return kTypeDocx;
  if (remain >= 4 && AsciiStartsWithNoCase(hay, nameAt, "ppt")) return kTypePptx;
  if (remain >= 3 && AsciiStartsWithNoCase(hay, nameAt, "xl")) return kTypeXlsx;
  return kNoType;
}

// Local and central headers of the zip data in `hay`, taken in turn. `ended` is set when
// the window holds the end of the central directory: nothing after it belongs to this zip.
int OoxmlTypeOfWindow(Bytes hay, bool& ended) {
  const size_t eocd = FindBytes(hay, 0, Pattern("PK\x05\x06"));
  ended = eocd != kNotFound;
  if (ended) hay = hay.first(eocd);
  size_t localFrom = 0, centralFrom = 0;
  bool localDone = false, centralDone = false;
  while (!localDone || !centralDone) {
    if (!localDone) {
      const size_t p = FindBytes(hay, localFrom, Pattern("PK\x03\x04"));
      if (p == kNotFound) {
        localDone = true;
      } else {
        localFrom = p + 1;
        const int t = OoxmlTypeOfName(hay, p + 30);
        if (t != kNoType) return t;
      }
    }
    if (!centralDone) {
      const size_t q = FindBytes(hay, centralFrom, Pattern("PK\x01\x02"));
      if (q == kNotFound || !Has(hay, q, 48)) {
        centralDone = true;
      } else {
        centralFrom = q + 1;
        const int t = OoxmlTypeOfName(hay, q + 46);
        if (t != kNoType) return t;
      }
    }
  }
  return kNoType;
}

}  // namespace

int ClassifyOle(CarveContext& ctx, Bytes s) {
  const uint32_t ss = ctx.sectorSize;
  const uint64_t candidate = ctx.currentSector;
  if (ss == 0 || !ctx.readScratch(candidate + 1, 1)) return kTypeOle;
  {
    const Bytes next = ctx.scratchBytes(0, ss);
    if (le16(next, 0) == 0xA5EC && Has(next, 0, 2)) return kTypeDoc;
    if (Has(next, 0, 6) && le16(next, 0) == 0x0809 && le16(next, 2) == 0x0010 &&
        le16(next, 4) == 0x0600)
      return kTypeXls;
  }
  if (!Has(s, 48, 4)) return kTypeOle;
  if (!ctx.readScratch(candidate + 1 + le32(s, 48), 1)) return kTypeOle;
  const Bytes dir = ctx.scratchBytes(0, ss);
  if (BytesEqual(dir, kOleClsidOffset, kClsidWord)) return kTypeDoc;
  if (BytesEqual(dir, kOleClsidOffset, kClsidExcel8) ||
      BytesEqual(dir, kOleClsidOffset, kClsidExcel5))
    return kTypeXls;
  if (BytesEqual(dir, kOleClsidOffset, kClsidPowerPoint)) return kTypePpt;
  for (size_t e = 0; e + kOleDirEntryBytes <= dir.size(); e += kOleDirEntryBytes) {
    if (Utf16StartsWith(dir, e, "WordDocument")) return kTypeDoc;
    if (Utf16StartsWith(dir, e, "Workbook")) return kTypeXls;
    if (Utf16StartsWith(dir, e, "PowerPoint Document")) return kTypePpt;
  }
  return kTypeOle;
}

int DetectOle(CarveContext& ctx, Bytes s) {
  if (!BytesEqual(s, 0, Pattern("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))) return kNoType;
  return ClassifyOle(ctx, s);
}

// A zip whose first member names say which Office program wrote it. The search runs over
// windows of four sectors (with four bytes carried over, so that a header split between
// windows is still seen), twenty sectors at most, and never past the zip's own end.
int DetectOoxml(CarveContext& ctx, Bytes s) {
  if (!Has(s, 0, 31)) return kNoType;
  if (!BytesEqual(s, 0, Pattern("PK\x03\x04")) && !BytesEqual(s, 31, "[Content_Types].xml"))
    return kNoType;
  constexpr size_t kSpare = 4;
  constexpr uint32_t kWindowSectors = 4;
  constexpr uint32_t kMostSectors = 20;
  const uint32_t ss = ctx.sectorSize;
  if (ss < kSpare) return kNoType;
  if (ctx.scratch.size() < kSpare) ctx.scratch.resize(kSpare);
  std::memset(ctx.scratch.data(), 0, kSpare);
  uint64_t sector = ctx.currentSector;
  for (uint32_t examined = 0; examined < kMostSectors;) {
    const uint32_t count = std::min(kWindowSectors, kMostSectors - examined);
    if (!ctx.readScratch(sector, count, kSpare)) return kNoType;
    const size_t windowBytes = kSpare + static_cast<size_t>(count) * ss;
    bool ended = false;
    const int t = OoxmlTypeOfWindow(ctx.scratchBytes(0, windowBytes), ended);
    if (t != kNoType) return t;
    // The zip ends here: the next windows hold another file, whose member names must not
    // decide this one's type.
    if (ended) return kNoType;
    std::memmove(ctx.scratch.data(), ctx.scratch.data() + windowBytes - kSpare, kSpare);
    examined += count;
    sector += count;
  }
  return kNoType;
}

int DetectPdf(CarveContext&, Bytes s) { return BytesEqual(s, 0, "%PDF-") ? kTypePdf : kNoType; }

int DetectSqlite(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, Pattern("SQLite format 3\x00")) ? kTypeSqlite : kNoType;
}

int DetectDbx(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return le32(s, 0) == 0xFE12ADCFu ? kTypeDbx : kNoType;
}

int DetectPst(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, "!BDN") && BytesEqual(s, 8, "SM") ? kTypePst : kNoType;
}

// An sfnt font (TrueType "\0\1\0\0" or "true", OpenType with CFF outlines "OTTO"): the
// table directory's search fields agree with its table count, and the records at hand have
// printable tags in ascending order, aligned offsets past the directory and lengths a font
// can have. The directory gives every table's place, so the length rule finds the exact end.
int DetectTrueType(CarveContext&, Bytes s) {
  constexpr uint32_t kMostTables = 64;
  constexpr uint64_t kLargestFont = 256ull << 20;
  if (!Has(s, 0, 28)) return kNoType;
  const uint32_t version = be32(s, 0);
  const bool cff = version == 0x4F54544Fu;  // "OTTO"
  if (version != 0x00010000u && version != 0x74727565u && !cff) return kNoType;
  const uint32_t n = be16(s, 4);
  if (n == 0 || n > kMostTables) return kNoType;
  uint32_t selector = 0;
  while ((2u << selector) <= n) ++selector;
  const uint32_t range = 16u << selector;
  if (be16(s, 6) != range || be16(s, 8) != selector || be16(s, 10) != 16 * n - range)
    return kNoType;
  const uint64_t directoryEnd = 12 + 16ull * n;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t rec = 12 + 16 * static_cast<size_t>(i);
    if (!Has(s, rec, 16)) break;  // the rest of the directory lies in the next sector
    const uint32_t tag = be32(s, rec);
    for (int b = 0; b < 4; ++b) {
      const uint8_t c = static_cast<uint8_t>(tag >> (8 * b));
      if (c < 0x20 || c > 0x7E) return kNoType;
    }
    if (i > 0 && tag <= previous) return kNoType;
    previous = tag;
    const uint64_t offset = be32(s, rec + 8), length = be32(s, rec + 12);
    if (offset < directoryEnd || offset % 4 != 0 || offset + length > kLargestFont) return kNoType;
  }
  return cff ? kTypeOpenType : kTypeTrueType;
}

// An OpenDocument file: a zip whose first member is the stored "mimetype", which names the
// kind of document.
int DetectOpenDocument(CarveContext&, Bytes s) {
  constexpr size_t kNameAt = 30;
  constexpr std::string_view kName = "mimetype";
  constexpr std::string_view kPrefix = "application/vnd.oasis.opendocument.";
  if (!Has(s, 0, kNameAt + kName.size()) || !BytesEqual(s, 0, Pattern("PK\x03\x04")))
    return kNoType;
  if (le16(s, 8) != 0 || le16(s, 26) != kName.size() || !BytesEqual(s, kNameAt, kName))
    return kNoType;
  const size_t data = kNameAt + kName.size() + le16(s, 28);
  const size_t size = le32(s, 22);
  if (size <= kPrefix.size() || !Has(s, data, size) || !BytesEqual(s, data, kPrefix))
    return kNoType;
  const std::string_view kind(reinterpret_cast<const char*>(s.data()) + data + kPrefix.size(),
                              size - kPrefix.size());
  // Templates ("text-template") are documents of the same kind.
  const std::string_view base = kind.substr(0, kind.find('-'));
  if (base == "text") return kTypeOdt;
  if (base == "spreadsheet") return kTypeOds;
  if (base == "presentation") return kTypeOdp;
  if (base == "graphics") return kTypeOdg;
  return kNoType;
}

}  // namespace kestrune::carving
