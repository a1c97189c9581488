// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The check of a GIF image's compressed data as it is fed, to tell where a carved GIF's bytes
// stop being that picture's: its LZW codes are followed (each code one the table holds or the
// next one it makes, the code width growing with the table, a clear code starting it anew)
// and the pixels they stand for counted against the image's size. Only the lengths of the
// table's strings are kept, not the strings. Bytes of another file break a code or the count
// within a few KiB at most (sooner where the table is not full).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::carving {

class GifLzw {
 public:
  enum class State : uint8_t { kMore, kEnd, kBroken };

  // `minCodeSize` as the image data gives it; `pixels` the image's width times height.
  GifLzw(uint32_t minCodeSize, uint64_t pixels)
      : root_(minCodeSize), pixels_(pixels), length_(kTableSize, 1) {
    if (minCodeSize < 1 || minCodeSize > 11) state_ = State::kBroken;
    reset();
  }

  // The data bytes of the image's sub-blocks, in order (without their size bytes). `used` gets
  // how many of them were taken up to and with the byte that ended the image or broke it.
  State feed(const uint8_t* p, size_t n, size_t& used) {
    used = 0;
    while (state_ == State::kMore && used < n) {
      bits_ |= uint32_t{p[used++]} << held_;
      held_ += 8;
      while (state_ == State::kMore && held_ >= width_) {
        const uint32_t code = bits_ & ((1u << width_) - 1);
        bits_ >>= width_;
        held_ -= width_;
        take(code);
      }
    }
    return state_;
  }
  // The sub-blocks ended (their empty block): the image must be whole by then.
  State finish() {
    if (state_ == State::kMore) state_ = done_ == pixels_ ? State::kEnd : State::kBroken;
    return state_;
  }
  State state() const { return state_; }

 private:
  static constexpr uint32_t kTableSize = 4096;

  void reset() {
    width_ = root_ + 1;
    next_ = (1u << root_) + 2;
    prev_ = kNone;
  }
  void take(uint32_t code) {
    const uint32_t clear = 1u << root_;
    if (code == clear) {
      reset();
      return;
    }
    if (code == clear + 1) {
      state_ = done_ == pixels_ ? State::kEnd : State::kBroken;
      return;
    }
    uint64_t len = 1;
    if (prev_ == kNone) {
      if (code >= clear) {
        state_ = State::kBroken;
        return;
      }
    } else {
      if (code > next_ || (code == next_ && next_ >= kTableSize)) {
        state_ = State::kBroken;
        return;
      }
      len = code < clear ? 1 : code == next_ ? length_[prev_] + 1u : length_[code];
      if (next_ < kTableSize) {
        length_[next_] = static_cast<uint16_t>(length_[prev_] + 1u);
        ++next_;
        if (next_ == (1u << width_) && width_ < 12) ++width_;
      }
    }
    prev_ = code;
    done_ += len;
    if (done_ > pixels_) state_ = State::kBroken;
  }

  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t root_;
  uint64_t pixels_;
  std::vector<uint16_t> length_;
  uint64_t done_ = 0;
  uint32_t width_ = 0, next_ = 0, prev_ = kNone;
  uint32_t bits_ = 0, held_ = 0;
  State state_ = State::kMore;
};

}  // namespace kestrune::carving
