// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// MPEG audio Layer III ("MP3") that starts with a frame, without an ID3 tag in front: the frame
// header that the detector checks, and the walk along the chain of frames that gives the
// file's end. A single header is four bytes that noise carries now and then; only a chain of
// frames of one stream (same version, layer and sample rate), each starting where the one
// before ends, is taken for a file.
#include <cstdint>

#include "carving/walks.h"

namespace kestrune::carving {

struct Mp3Frame {
  uint32_t stream = 0;  // version, layer and sample-rate bits: the same in every frame
  uint32_t bytes = 0;   // the frame's length, header included
};

// Decodes a Layer III frame header (sync 0xFFE, MPEG 1, 2 or 2.5, a bit rate and sample rate
// of the tables, emphasis not the reserved value); false for anything else.
bool DecodeMp3Frame(const uint8_t h[4], Mp3Frame& out);

// Frames in a row needed before the bytes are taken for MPEG audio.
constexpr uint64_t kMp3ChainFrames = 8;

// Follows the frames from the file's first byte; then an APEv2 and an ID3v1 tag, when they
// follow. Broken at 0 when fewer than kMp3ChainFrames frames chain.
Walk WalkMp3Frames(CarveContext& ctx, Bytes first, uint64_t maximum);

// The chain's length rule: the walk, and nothing when the frames do not chain.
uint64_t MeasureMp3Frames(CarveContext& ctx, Bytes first, uint64_t maximum);

}  // namespace kestrune::carving
