// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/inline_data.h"

#include <algorithm>

#include "fs/ext/inode.h"

namespace kestrune::ext {

std::vector<InlinePiece> InlineDataPieces(Bytes raw, uint16_t extraIsize, uint64_t size) {
  std::vector<InlinePiece> out;
  if (!Fits(raw, kInBlock, kBlockMapBytes)) return out;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(size, kBlockMapBytes));
  if (first) out.push_back({kInBlock, first});
  if (size <= kBlockMapBytes) return out;
  // The in-inode attributes: a magic word after the large part, then entries (16 bytes and
  // the name, padded to 4) up to an empty entry; values are placed from the first entry on.
  const size_t base = kGoodOldInodeBytes + extraIsize;
  if (!Fits(raw, base, 4) || le32(raw, base) != kXattrMagic) return out;
  const size_t entries = base + 4;
  size_t at = entries;
  while (Fits(raw, at, 16) && le32(raw, at) != 0) {
    const uint8_t nameLen = raw[at];
    const uint8_t index = raw[at + 1];
    const uint16_t valueOffs = le16(raw, at + 2);
    const uint32_t valueInum = le32(raw, at + 4);
    const uint32_t valueSize = le32(raw, at + 8);
    if (!Fits(raw, at + 16, nameLen)) break;
    if (index == kXattrIndexSystem && nameLen == 4 && BytesEqual(raw, at + 16, "data") &&
        valueInum == 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - kBlockMapBytes, valueSize));
      if (want && Fits(raw, entries + valueOffs, want)) out.push_back({entries + valueOffs, want});
      break;
    }
    at += (16 + nameLen + 3) & ~size_t{3};
  }
  return out;
}

}  // namespace kestrune::ext
