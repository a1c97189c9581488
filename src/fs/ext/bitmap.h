// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The block (cluster, with bigalloc) and inode bitmaps of all groups, joined into one
// volume-wide map each. A group whose bitmap is uninitialised (BLOCK_UNINIT / INODE_UNINIT)
// or unreadable is filled as the format says: an uninitialised block group is free but for
// its own metadata, which the engine marks in use itself; an unreadable one counts as in use,
// so that the free-space sweep never takes a live file's blocks for free.
#include <cstdint>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

class Bitmap {
 public:
  void Reset(uint64_t bits, bool set);
  uint64_t size() const { return bits_; }
  bool empty() const { return bits_ == 0; }
  // Bits past the end count as set (in use).
  bool Test(uint64_t i) const { return i >= bits_ || ((words_[i >> 6] >> (i & 63)) & 1); }
  void Set(uint64_t i, bool v);
  void SetRange(uint64_t from, uint64_t count, bool v);
  // `count` bits of a group's bitmap block, LSB first, placed from bit `from`.
  void Assign(uint64_t from, Bytes raw, uint64_t count);
  // The first clear bit at or after `i`, size() when none.
  uint64_t NextClear(uint64_t i) const;
  // The first set bit at or after `i`, size() when none.
  uint64_t NextSet(uint64_t i) const;
  uint64_t CountSet() const;

 private:
  std::vector<uint64_t> words_;
  uint64_t bits_ = 0;
};

// The crc32c of a group's bitmap as the descriptor keeps it (its low 16 bits without 64bit).
uint32_t BitmapChecksum(uint32_t seed, Bytes raw, uint64_t bits, bool wide);

}  // namespace kestrune::ext
