// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a file's blocks lie, as the inode's block map says: extent trees (ext4) and indirect
// blocks (ext2/ext3) both come out as runs of logical → physical blocks. The walks read the
// blocks they need through a callback, so that the engine can hand them the copy it trusts
// (the disk's, or the newest one the journal keeps), and tests and fuzzers memory.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

struct Mapping {
  uint64_t logical = 0;   // first file block
  uint64_t physical = 0;  // first volume block
  uint64_t count = 0;
  bool unwritten = false;  // allocated but never written: reads as zeros
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// Reads volume block `block` into `out` (block size bytes); false when it cannot be had.
using BlockReader = std::function<bool(uint64_t block, std::vector<uint8_t>& out)>;

enum class MapStatus {
  kOk,
  kBadHeader,    // a node without the extent magic, or with counts it cannot hold
  kTooDeep,      // deeper than the format allows
  kCycle,        // a node or indirect block met twice on one walk
  kTooMany,      // more runs than the bound, or runs out of order or overlapping
  kOutOfVolume,  // a block number past the volume's end
  kUnreadable,   // a node or indirect block could not be read
};

// Bounds of every walk: the format's own depth limit, and a cap on runs and node reads that
// no real file of the volume sizes reaches, so a hostile tree cannot make the walk endless.
constexpr uint32_t kMaxExtentDepth = 5;
constexpr size_t kMaxRuns = 1u << 20;
constexpr size_t kMaxNodeReads = 1u << 16;

// The extent tree: magic, counts and depth of a node.
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr size_t kEhMagic = 0, kEhEntries = 2, kEhMax = 4, kEhDepth = 6;
constexpr size_t kExtentHeaderBytes = 12, kExtentEntryBytes = 12;
constexpr uint16_t kMaxInitializedExtent = 32768;

struct ExtentHeader {
  uint16_t entries = 0, max = 0, depth = 0;
};
// The header of a node of `bytes` bytes (60 for the root in the inode); false when it cannot
// head a node of that size.
bool ParseExtentHeader(Bytes node, ExtentHeader& out);

// Walks an extent tree from its root (the inode's 60 bytes) for at most `blocks` file blocks.
// `volumeBlocks` bounds every block number.
MapStatus WalkExtents(Bytes root, uint64_t volumeBlocks, uint64_t blocks, const BlockReader& read,
                      std::vector<Mapping>& out);

// Walks the 15 block pointers of an ext2/ext3 inode (12 direct, single, double and triple
// indirect) for at most `blocks` file blocks of `blockSize` bytes; zero pointers are holes.
MapStatus WalkIndirect(Bytes blockMap, uint32_t blockSize, uint64_t volumeBlocks, uint64_t blocks,
                       const BlockReader& read, std::vector<Mapping>& out);

}  // namespace kestrune::ext
