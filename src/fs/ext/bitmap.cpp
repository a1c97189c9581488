// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/bitmap.h"

#include <algorithm>
#include <bit>

#include "fs/ext/crc32c.h"

namespace kestrune::ext {

// Keeps one bit per cluster or inode in 64-bit words, bit i in word i / 64, and searches a word at
// a time. Reset can leave set bits past bits_ in the last word, so the searches clamp their result
// to bits_ and CountSet masks the last word.
void Bitmap::Reset(uint64_t bits, bool set) {
  bits_ = bits;
  words_.assign(static_cast<size_t>((bits + 63) / 64), set ? ~uint64_t{0} : 0);
}

void Bitmap::Set(uint64_t i, bool v) {
  if (i >= bits_) return;
  const uint64_t m = uint64_t{1} << (i & 63);
  if (v)
    words_[i >> 6] |= m;
  else
    words_[i >> 6] &= ~m;
}

void Bitmap::SetRange(uint64_t from, uint64_t count, bool v) {
  if (from >= bits_) return;
  // Clamping against bits_ - from keeps from + count from overflowing.
  count = std::min(count, bits_ - from);
  uint64_t i = from;
  const uint64_t end = from + count;
  while (i < end && (i & 63)) Set(i++, v);
  for (; i + 64 <= end; i += 64) words_[i >> 6] = v ? ~uint64_t{0} : 0;
  while (i < end) Set(i++, v);
}

void Bitmap::Assign(uint64_t from, Bytes raw, uint64_t count) {
  count = std::min<uint64_t>(count, uint64_t{raw.size()} * 8);
  for (uint64_t k = 0; k < count; ++k) Set(from + k, (raw[k >> 3] >> (k & 7)) & 1);
}

uint64_t Bitmap::NextClear(uint64_t i) const {
  while (i < bits_) {
    // Inverting before the shift matters: the shift then brings in zeros, which do not pass for
    // clear bits.
    const uint64_t w = ~words_[i >> 6] >> (i & 63);
    if (w) return std::min(bits_, i + static_cast<uint64_t>(std::countr_zero(w)));
    i = (i | 63) + 1;
  }
  return bits_;
}

uint64_t Bitmap::NextSet(uint64_t i) const {
  while (i < bits_) {
    const uint64_t w = words_[i >> 6] >> (i & 63);
    if (w) return std::min(bits_, i + static_cast<uint64_t>(std::countr_zero(w)));
    i = (i | 63) + 1;
  }
  return bits_;
}

uint64_t Bitmap::CountSet() const {
  uint64_t n = 0;
  for (size_t k = 0; k < words_.size(); ++k) {
    uint64_t w = words_[k];
    const uint64_t base = uint64_t{k} * 64;
    // With 70 bits the second word keeps 6, so its mask is (1 << 6) - 1.
    if (base + 64 > bits_) w &= (uint64_t{1} << (bits_ - base)) - 1;
    n += static_cast<uint64_t>(std::popcount(w));
  }
  return n;
}

uint32_t BitmapChecksum(uint32_t seed, Bytes raw, uint64_t bits, bool wide) {
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>(raw.size(), bits / 8));
  const uint32_t c = Crc32c(seed, raw.first(bytes));
  return wide ? c : (c & 0xFFFF);
}

}  // namespace kestrune::ext
