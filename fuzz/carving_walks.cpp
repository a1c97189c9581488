// SPDX-License-Identifier: GPL-3.0-or-later
// The structure walks and the text carving over an arbitrary file held in memory: the first
// input byte picks the walk, the sector size and whether the first sector is offered alone or
// with the rest of its chunk; the rest of the input is the disk, the candidate at sector 0.
#include <vector>

#include "carving/signature_catalogue.h"
#include "carving/text_carving.h"
#include "carving/walks.h"
#include "core/result_codes.h"

using namespace kestrune;
using namespace kestrune::carving;

namespace {

int32_t Progress(void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  auto* calls = static_cast<uint32_t*>(user);
  return ++*calls % 61 == 0 ? kCancelled : 0;
}

constexpr WalkFn kWalks[] = {WalkPng, WalkGif,  WalkJpeg,   WalkTiff,      WalkPsd,
                             WalkIsoMedia, WalkMatroska, WalkFlv, WalkMpegProgram, WalkMp3,
                             WalkSqlite, WalkPdf, WalkZip, WalkGzip, Walk7z};
constexpr size_t kWalkCount = sizeof kWalks / sizeof kWalks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kSizes[] = {512, 4096, 520, 188};
  const uint8_t pick = data[0];
  const uint32_t ss = kSizes[(pick >> 4) & 3];
  const bool wholeChunk = (pick & 0x40) != 0;
  std::vector<uint8_t> disk(data + 1, data + size);
  if (disk.size() < ss) disk.resize(ss, 0);
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(disk), disk.size() / 512);
  CarveContext ctx;
  uint32_t calls = 0;
  ctx.progress = Progress;
  ctx.progressUser = &calls;
  ctx.sectorSize = ss;
  ctx.source = &reader;
  ctx.totalToScan = disk.size() / ss;
  const size_t offered = wholeChunk ? disk.size() : ss;
  std::vector<uint8_t> first(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(offered));
  const Bytes sector(first.data(), first.size());
  // As in the sweep, the walks may start from the bytes offered with the sector.
  if (wholeChunk) ctx.offered = sector;
  const size_t which = pick & 0x0F;
  uint64_t length = 0;
  if (which < kWalkCount) {
    const Walk w = kWalks[which](ctx, sector, 1ull << 30);
    length = w.length;
  } else {
    IsTextSector(sector.first(ss));
    if (IsTextStart(sector.first(ss)))
      length = MeasureText(ctx, sector, ClassifyText(sector.first(ss)), kTextMaximum);
  }
  // A length is never beyond the data that was there to read (unless the walk was stopped,
  // which answers what it had reached).
  if (ctx.lastProgressAnswer == 0 && length > disk.size() / 512 * 512) __builtin_trap();
  return 0;
}
