// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Inline data (inline_data feature): a small file's or folder's bytes kept in the inode itself,
// the first 60 in i_block and the rest in the in-inode extended attribute "system.data".
#include <cstdint>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

constexpr uint32_t kXattrMagic = 0xEA020000;
constexpr uint8_t kXattrIndexSystem = 7;

// A piece of the inline data: `length` bytes at `offset` of the inode's raw bytes.
struct InlinePiece {
  size_t offset = 0, length = 0;
};

// The pieces that hold the first `size` bytes of an inline-data inode of `raw` bytes whose
// large part is `extraIsize` bytes, in file order. Fewer bytes than `size` when the inode
// holds fewer (a damaged or hostile attribute is left out).
std::vector<InlinePiece> InlineDataPieces(Bytes raw, uint16_t extraIsize, uint64_t size);

}  // namespace kestrune::ext
