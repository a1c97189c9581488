// SPDX-License-Identifier: GPL-3.0-or-later
// Length rules that read the length from the file's own header.
#include <algorithm>

#include "carving/byte_search.h"
#include "carving/length_rules.h"

namespace kestrune::carving {
namespace {

constexpr size_t kHeaderReadBytes = 65536;

// The first 64 KiB of the candidate for a directory that does not fit in its first sector;
// an empty span when they cannot be read.
Bytes ReadHeaderBytes(CarveContext& ctx) {
  const uint32_t ss = ctx.sectorSize;
  if (ss == 0) return {};
  const uint32_t count = static_cast<uint32_t>(std::max<size_t>(1, kHeaderReadBytes / ss));
  if (!ctx.readScratch(ctx.startSector, count)) return {};
  return ctx.scratchBytes(0, static_cast<size_t>(count) * ss);
}

}  // namespace

uint64_t MeasureBmp(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (!Has(s, 2, 4)) return ctx.sectorSize;
  return std::min<uint64_t>(le32(s, 2), maximum);
}

// The RIFF size field counts everything after its own 8 bytes; the sum wraps in 32 bits as
// the field does.
uint64_t MeasureRiffAvi(CarveContext& ctx, Bytes s, uint64_t) {
  if (s.size() < 16) return ctx.sectorSize;
  return static_cast<uint32_t>(le32(s, 4) + 8u);
}

uint64_t MeasureRiffWav(CarveContext& ctx, Bytes s, uint64_t) {
  if (!Has(s, 4, 4)) return ctx.sectorSize;
  return static_cast<uint32_t>(le32(s, 4) + 8u);
}

// Only an uncompressed SWF states its length in a form that is its size on disk.
uint64_t MeasureSwf(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (!Has(s, 4, 4) || s[0] != 0x46) return ctx.sectorSize;
  return std::min<uint64_t>(le32(s, 4), maximum);
}

// The File Properties object's file size, unless the broadcast flag says it is not known.
uint64_t MeasureAsf(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr std::string_view kFileProperties =
      Pattern("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65");
  constexpr size_t kFlags = 88, kFileSize = 40, kObjectBytes = 92;
  const size_t p = FindBytes(s, 30, kFileProperties);
  if (p == kNotFound || !Has(s, p, kObjectBytes)) return ctx.sectorSize;
  if (le32(s, p + kFlags) & 1u) return ctx.sectorSize;
  return std::min<uint64_t>(le64(s, p + kFileSize), maximum);
}

uint64_t MeasureCab(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (s.size() < 36) return ctx.sectorSize;
  return std::min<uint64_t>(le32(s, 8), maximum);
}

// The images follow the directory back to back, so the last one ends the file.
uint64_t MeasureIco(CarveContext& ctx, Bytes s, uint64_t) {
  const uint32_t n = le16(s, 4);
  if (n == 0) return ctx.sectorSize;
  const size_t dirEnd = 6 + 16 * static_cast<size_t>(n);
  Bytes dir = s;
  if (dirEnd > s.size()) {
    dir = ReadHeaderBytes(ctx);
    if (dir.size() < dirEnd) return ctx.sectorSize;
  }
  const size_t last = 6 + 16 * static_cast<size_t>(n - 1);
  return static_cast<uint64_t>(le32(dir, last + 12)) + le32(dir, last + 8);
}

// The furthest table end of the table directory (big-endian fields).
uint64_t MeasureTrueType(CarveContext& ctx, Bytes s, uint64_t) {
  const uint32_t n = be16(s, 4);
  if (n == 0) return 0;
  Bytes dir = s;
  if (16ull * n + 12 > s.size()) {
    dir = ReadHeaderBytes(ctx);
    if (dir.empty()) return ctx.sectorSize;
  }
  uint64_t end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t rec = 12 + 16 * static_cast<size_t>(i);
    if (!Has(dir, rec, 16)) break;  // records beyond the bytes at hand are not trusted
    end = std::max<uint64_t>(end, static_cast<uint64_t>(be32(dir, rec + 8)) + be32(dir, rec + 12));
  }
  return end;
}

}  // namespace kestrune::carving
