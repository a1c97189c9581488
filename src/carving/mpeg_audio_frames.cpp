// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/mpeg_audio_frames.h"

#include <algorithm>
#include <string_view>

#include "carving/file_bytes.h"

namespace kestrune::carving {
namespace {

// Layer III bit rates in kbit/s by [MPEG-1 ? 0 : 1][index].
constexpr uint16_t kLayer3BitRates[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
constexpr uint32_t kSampleRates[3] = {44100, 48000, 32000};
constexpr uint64_t kApeFooterBytes = 32;
constexpr uint64_t kId3v1Bytes = 128;

}  // namespace

bool DecodeMp3Frame(const uint8_t h[4], Mp3Frame& out) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const uint32_t version = (h[1] >> 3) & 3;  // 0 = 2.5, 1 reserved, 2 = 2, 3 = 1
  const uint32_t layer = (h[1] >> 1) & 3;    // 1 = Layer III
  const uint32_t rateIndex = h[2] >> 4, srIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer != 1 || rateIndex == 0 || rateIndex == 15 || srIndex == 3 ||
      (h[3] & 3) == 2)
    return false;
  const bool mpeg1 = version == 3;
  uint32_t rate = kSampleRates[srIndex];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const uint32_t kbps = kLayer3BitRates[mpeg1 ? 0 : 1][rateIndex];
  out.bytes = (mpeg1 ? 144 : 72) * kbps * 1000 / rate + padding;
  out.stream = (uint32_t{h[1]} & 0xFE) << 8 | (h[2] & 0x0C);
  return out.bytes > 4;
}

Walk WalkMp3Frames(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  uint64_t pos = 0, frames = 0;
  uint32_t stream = 0;
  for (;;) {
    uint8_t h[4];
    Mp3Frame fr;
    if (!f.read(pos, h, 4) || !DecodeMp3Frame(h, fr) || (frames && fr.stream != stream)) break;
    // A last frame cut by the end of what can be read ends the stream before it.
    if (fr.bytes > f.limit() - pos) break;
    stream = fr.stream;
    pos += fr.bytes;
    ++frames;
  }
  if (frames < kMp3ChainFrames) return Broken(0);
  // Tags after the audio: an APEv2 tag (its footer's size counts all but a header) and an
  // ID3v1 tag, in either order.
  for (int round = 0; round < 2; ++round) {
    uint8_t t[8];
    if (f.read(pos, t, 8) && std::string_view(reinterpret_cast<char*>(t), 8) == "APETAGEX") {
      uint32_t size = 0, flags = 0;
      if (!f.le32(pos + 12, size) || !f.le32(pos + 20, flags) || size < kApeFooterBytes) break;
      pos += (flags & (1u << 29)) ? kApeFooterBytes + size : size;
      continue;
    }
    if (f.read(pos, t, 3) && std::string_view(reinterpret_cast<char*>(t), 3) == "TAG" &&
        kId3v1Bytes <= f.limit() - pos) {
      pos += kId3v1Bytes;
      continue;
    }
    break;
  }
  return Ended(std::min(pos, f.limit()));
}

uint64_t MeasureMp3Frames(CarveContext& ctx, Bytes first, uint64_t maximum) {
  // A chain that cannot be followed (the walk could not tell) is no file of this type.
  return MeasureByWalk(ctx, first, maximum, WalkMp3Frames,
                       [](CarveContext&, Bytes, uint64_t) -> uint64_t { return 0; });
}

}  // namespace kestrune::carving
