// SPDX-License-Identifier: GPL-3.0-or-later
// The boundary test and progress of the scanning length rules.
#include "carving/scan_frame.h"

#include "carving/byte_search.h"
#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "fs/common/fat_directory_tests.h"

namespace kestrune::carving {
namespace {

constexpr size_t kMetadataMinBytes = 32;
// The literal is split before F because the \x00 escape would otherwise take F as another hex
// digit.
constexpr std::string_view kNtfsUtf16 = Pattern("N\x00T\x00""F\x00S\x00");
constexpr std::string_view kLogFileStart = Pattern("$\x00S\x00T\x00""A\x00");

// Boot-sector OEM names of FAT, NTFS and exFAT volumes.
constexpr std::string_view kBootOemNames[] = {"MSDOS5.0", "MSWIN4.0", "MSWIN4.1", "NTFS    ",
                                              "EXFAT   "};

}  // namespace

int32_t ReportCarveProgress(CarveContext& ctx, uint64_t readSoFar) {
  if (!ctx.progress) {
    ctx.lastProgressAnswer = 0;
    return 0;
  }
  // A file measured near the end reads past what is left to scan: the count stops at the total.
  uint64_t scanned = ctx.scannedAtCarve + readSoFar;
  if (ctx.totalToScan) scanned = std::min(scanned, ctx.totalToScan);
  // An empty total (nothing known to scan) shows the base value instead of dividing by 0.
  const uint64_t percent = ctx.totalToScan ? scanned * 100 / ctx.totalToScan : 0;
  const int32_t value = static_cast<int32_t>(std::min<uint64_t>(percent, 1u << 30)) + 10;
  ctx.lastProgressAnswer =
      ctx.progress(ctx.progressUser, value, static_cast<int32_t>(ctx.weight),
                   ctx.remainingSeconds, scanned, ctx.totalToScan, ctx.filesFound, 0);
  return ctx.lastProgressAnswer;
}

bool IsFileSystemMetadata(Bytes s) {
  if (s.size() < kMetadataMinBytes) return false;
  if (BytesEqual(s, 0, "FILE") || BytesEqual(s, 0, "INDX")) return true;
  // The RSTR signature alone is not enough; UTF-16 "NTFS" must also occur somewhere in the sector.
  if (BytesEqual(s, 0, "RSTR") && FindBytes(s, 0, kNtfsUtf16) != kNotFound) return true;
  if (BytesEqual(s, 0, kLogFileStart)) return true;
  // The jump's middle byte is its displacement and varies, so it is not compared.
  if (s[0] == 0xEB && s[2] == 0x90) {
    for (std::string_view oem : kBootOemNames)
      if (BytesEqual(s, 3, oem)) return true;
  }
  return IsFatDirectorySector(s);
}

bool IsBoundarySector(CarveContext& ctx, Bytes s, bool mpegStream) {
  const int type = detectType(ctx, s);
  // An MPEG match inside an MPEG stream still falls through to the metadata test.
  if (type != kNoType && !(mpegStream && type == kTypeMpeg)) return true;
  return IsFileSystemMetadata(s);
}

uint64_t MeasurePlain(CarveContext& ctx, Bytes, uint64_t maximum) {
  // The search never matches, so only ScanFrame's own stops set the length: with 512-byte sectors,
  // a boundary at startSector + 3 gives 1536.
  return ScanFrame(ctx, maximum, false, [](Bytes, uint64_t, uint64_t&) { return false; });
}

}  // namespace kestrune::carving
