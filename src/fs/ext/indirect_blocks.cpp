// SPDX-License-Identifier: GPL-3.0-or-later
// ext2/ext3 block maps: 12 direct pointers, then one single, one double and one triple
// indirect block, each a block of 32-bit pointers. The walk stops at the file's length, so a
// hostile inode cannot make it read more than the file's own map; every indirect block is read
// at most once (a pointer back to one already read is a cycle).
#include <set>

#include "fs/ext/block_map.h"

namespace kestrune::ext {
namespace {

constexpr int kDirect = 12;

struct Walk {
  uint32_t blockSize;
  uint64_t volumeBlocks, blocks;
  const BlockReader& read;
  std::vector<Mapping>& out;
  std::set<uint64_t> seen;
  uint64_t logical = 0;

  MapStatus Add(uint64_t phys) {
    if (phys == 0) {  // a hole
      ++logical;
      return MapStatus::kOk;
    }
    if (phys >= volumeBlocks) return MapStatus::kOutOfVolume;
    if (!out.empty() && out.back().logical + out.back().count == logical &&
        out.back().physical + out.back().count == phys) {
      ++out.back().count;
    } else {
      if (out.size() >= kMaxRuns) return MapStatus::kTooMany;
      out.push_back({logical, phys, 1, false});
    }
    ++logical;
    return MapStatus::kOk;
  }

  // The pointers of an indirect block of `level` (1: it points at data).
  MapStatus Indirect(uint64_t block, int level) {
    const uint64_t per = blockSize / 4;
    uint64_t span = 1;
    for (int k = 1; k < level; ++k) span *= per;
    if (block == 0) {  // a hole as large as what the block would map
      logical += span * per;
      return MapStatus::kOk;
    }
    if (block >= volumeBlocks) return MapStatus::kOutOfVolume;
    if (!seen.insert(block).second) return MapStatus::kCycle;
    if (seen.size() > kMaxNodeReads) return MapStatus::kTooMany;
    std::vector<uint8_t> buf;
    if (!read(block, buf) || buf.size() < blockSize) return MapStatus::kUnreadable;
    const Bytes b(buf);
    for (uint64_t i = 0; i < per && logical < blocks; ++i) {
      const uint32_t p = le32(b, static_cast<size_t>(i * 4));
      MapStatus s = level == 1 ? Add(p) : Indirect(p, level - 1);
      if (s != MapStatus::kOk) return s;
    }
    return MapStatus::kOk;
  }
};

}  // namespace

MapStatus WalkIndirect(Bytes map, uint32_t blockSize, uint64_t volumeBlocks, uint64_t blocks,
                       const BlockReader& read, std::vector<Mapping>& out) {
  out.clear();
  if (!Fits(map, 0, 60) || blockSize < 1024) return MapStatus::kBadHeader;
  Walk w{blockSize, volumeBlocks, blocks, read, out, {}, 0};
  for (int i = 0; i < kDirect && w.logical < blocks; ++i)
    if (MapStatus s = w.Add(le32(map, size_t(i) * 4)); s != MapStatus::kOk) return s;
  for (int level = 1; level <= 3 && w.logical < blocks; ++level)
    if (MapStatus s = w.Indirect(le32(map, size_t(kDirect + level - 1) * 4), level);
        s != MapStatus::kOk)
      return s;
  // Trailing holes are not runs.
  return MapStatus::kOk;
}

}  // namespace kestrune::ext
