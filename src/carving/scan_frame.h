// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The frame every scanning length rule runs in: read the sectors after the candidate in
// chunks, report progress, test each sector for a boundary, let the rule search the chunk
// for its end marker, and stop at a marker, a boundary, the end of the source, a read
// error, a non-zero progress answer or the type's maximum.
#include <algorithm>
#include <cstdint>

#include "carving/carve_context.h"
#include "carving/length_rules.h"
#include "core/result_codes.h"

namespace kestrune::carving {

// Reports the scan's progress with `readSoFar` sectors read by the running rule; stores and
// returns the answer.
int32_t ReportCarveProgress(CarveContext& ctx, uint64_t readSoFar);

// search(chunk, before, length&) → true ends the rule with `length`. `before` is the file
// offset of the chunk's first byte. Returns L: the bytes up to the boundary, the maximum or
// the last sector read.
template <class Search>
uint64_t ScanFrame(CarveContext& ctx, uint64_t maximum, bool mpegStream, Search&& search,
                   bool* stoppedByMarker = nullptr) {
  const uint32_t ss = ctx.sectorSize;
  uint64_t length = ss;
  if (stoppedByMarker) *stoppedByMarker = false;
  if (ss == 0 || !ctx.source) return length;
  // A sector larger than the chunk still makes a chunk of one sector.
  const uint64_t perChunk = std::max<uint64_t>(1, kCarveChunkBytes / ss);
  if (ctx.chunk.size() < perChunk * ss) ctx.chunk.resize(perChunk * ss);
  const uint64_t total = ctx.source->totalSectors();
  uint64_t readSoFar = 0;
  while (length < maximum) {
    const uint64_t first = ctx.startSector + 1 + readSoFar;
    uint64_t want = std::min<uint64_t>(perChunk, (maximum - length) / ss);
    // Stop at the end of the source instead of asking for sectors it does not have, so a
    // file near the end of a disk keeps the part that is there.
    if (first >= total) break;
    want = std::min<uint64_t>(want, total - first);
    if (want == 0) break;
    // The sectors the sweep holds are looked at where they lie; the others are read here.
    const uint8_t* data = nullptr;
    uint64_t got = 0;
    if (ctx.window) {
      const Bytes held = ctx.window->bytesAt(first * ss, static_cast<size_t>(want * ss));
      got = held.size() / ss;
      data = held.data();
    }
    if (got == 0) {
      const int32_t rc = ctx.source->ReadSectors(static_cast<uint32_t>(want), ctx.chunk.data(),
                                                 first, ss, &got);
      if (rc != kOk || got == 0) break;
      data = ctx.chunk.data();
    }
    readSoFar += got;
    if (ReportCarveProgress(ctx, readSoFar) != 0) break;

    uint64_t boundary = got;
    for (uint64_t i = 0; i < got; ++i) {
      ctx.currentSector = first + i;
      if (IsBoundarySector(ctx, Bytes(data + i * ss, ss), mpegStream)) {
        boundary = i;
        break;
      }
    }
    // The marker search sees the chunk up to its boundary: what lies beyond belongs to the
    // next file, and an end marker there would hand this file the next one's bytes.
    uint64_t found = 0;
    if (search(Bytes(data, static_cast<size_t>(boundary * ss)), length, found)) {
      if (stoppedByMarker) *stoppedByMarker = true;
      return found;
    }
    if (boundary < got) return length + boundary * ss;
    length += got * ss;
  }
  return length;
}

}  // namespace kestrune::carving
