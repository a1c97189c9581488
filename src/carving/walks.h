// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Structure walks: length rules that follow a format's own layout (chunks, markers, boxes,
// elements, tags, packs, pages, the deflate stream) to the file's real end, whatever bytes
// follow it on the disk. A walk answers one of three things:
//   kEnd     the structure is whole and ends at `length`;
//   kBroken  the structure breaks after `length` valid bytes (0: nothing valid at all);
//   kUnknown the walk cannot tell (a variant it does not follow); the rule falls back to its
//            marker or boundary scan.
#include <cstdint>

#include "carving/carve_context.h"

namespace kestrune::carving {

enum class WalkEnd { kEnd, kBroken, kUnknown };

struct Walk {
  WalkEnd end = WalkEnd::kUnknown;
  uint64_t length = 0;
};

inline Walk Ended(uint64_t length) { return {WalkEnd::kEnd, length}; }
inline Walk Broken(uint64_t length) { return {WalkEnd::kBroken, length}; }
inline Walk Unknown() { return {}; }

using WalkFn = Walk (*)(CarveContext& ctx, Bytes first, uint64_t maximum);

// Pictures.
Walk WalkPng(CarveContext&, Bytes, uint64_t);
Walk WalkGif(CarveContext&, Bytes, uint64_t);
Walk WalkJpeg(CarveContext&, Bytes, uint64_t);
Walk WalkTiff(CarveContext&, Bytes, uint64_t);
Walk WalkPsd(CarveContext&, Bytes, uint64_t);

// Audio and video.
Walk WalkIsoMedia(CarveContext&, Bytes, uint64_t);
Walk WalkMatroska(CarveContext&, Bytes, uint64_t);
Walk WalkFlv(CarveContext&, Bytes, uint64_t);
Walk WalkMpegProgram(CarveContext&, Bytes, uint64_t);
Walk WalkMp3(CarveContext&, Bytes, uint64_t);
Walk WalkRiff(CarveContext&, Bytes, uint64_t);

// Documents, databases and archives.
Walk WalkSqlite(CarveContext&, Bytes, uint64_t);
Walk WalkPdf(CarveContext&, Bytes, uint64_t);
Walk WalkZip(CarveContext&, Bytes, uint64_t);
Walk WalkGzip(CarveContext&, Bytes, uint64_t);
Walk Walk7z(CarveContext&, Bytes, uint64_t);

// Runs `walk`; a whole or broken structure gives its length (a broken one marks the carve
// broken in the context), an unknown one hands over to `fallback`, the rule as written.
uint64_t MeasureByWalk(CarveContext& ctx, Bytes first, uint64_t maximum, WalkFn walk,
                       uint64_t (*fallback)(CarveContext&, Bytes, uint64_t));

}  // namespace kestrune::carving
