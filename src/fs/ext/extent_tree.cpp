// SPDX-License-Identifier: GPL-3.0-or-later
// ext4 extent trees: a header, then index entries (depth > 0) that lead to child nodes, or
// leaf entries (depth 0) that map logical blocks to physical ones. Every node is checked
// before use (magic, entries ≤ max ≤ what the node holds, depth one less than its parent's),
// every node is read at most once per walk, and the runs must follow one another in file order.
#include <set>

#include "fs/ext/block_map.h"

namespace kestrune::ext {

bool ParseExtentHeader(Bytes node, ExtentHeader& h) {
  if (!Fits(node, 0, kExtentHeaderBytes) || le16(node, kEhMagic) != kExtentMagic) return false;
  h.entries = le16(node, kEhEntries);
  h.max = le16(node, kEhMax);
  h.depth = le16(node, kEhDepth);
  const size_t room = (node.size() - kExtentHeaderBytes) / kExtentEntryBytes;
  return h.entries <= h.max && h.max <= room && h.depth <= kMaxExtentDepth;
}

namespace {

struct Walk {
  uint64_t volumeBlocks, blocks;
  const BlockReader& read;
  std::vector<Mapping>& out;
  std::set<uint64_t> seen;
  size_t reads = 0;
  uint64_t nextLogical = 0;  // the runs so far reach this far

  MapStatus Node(Bytes node, int expectDepth) {
    ExtentHeader h;
    if (!ParseExtentHeader(node, h)) return MapStatus::kBadHeader;
    if (expectDepth >= 0 && h.depth != expectDepth) return MapStatus::kBadHeader;
    for (uint16_t i = 0; i < h.entries; ++i) {
      if (nextLogical >= blocks) return MapStatus::kOk;
      const Bytes e =
          node.subspan(kExtentHeaderBytes + size_t{i} * kExtentEntryBytes, kExtentEntryBytes);
      const uint64_t logical = le32(e, 0);
      if (h.depth == 0) {
        uint32_t len = le16(e, 4);
        const bool unwritten = len > kMaxInitializedExtent;
        if (unwritten) len -= kMaxInitializedExtent;
        const uint64_t phys = (uint64_t{le16(e, 6)} << 32) | le32(e, 8);
        if (len == 0) continue;
        if (logical < nextLogical) return MapStatus::kTooMany;  // overlapping or out of order
        if (phys == 0 || phys >= volumeBlocks || len > volumeBlocks - phys)
          return MapStatus::kOutOfVolume;
        if (out.size() >= kMaxRuns) return MapStatus::kTooMany;
        out.push_back({logical, phys, len, unwritten});
        nextLogical = logical + len;
        continue;
      }
      const uint64_t child = (uint64_t{le16(e, 8)} << 32) | le32(e, 4);
      if (child == 0 || child >= volumeBlocks) return MapStatus::kOutOfVolume;
      // An index entry's range starts where its child's first run does; one that lies wholly
      // before what is mapped already belongs to a tree gone wrong.
      if (i + 1 < h.entries) {
        const uint64_t nextStart =
            le32(node, kExtentHeaderBytes + (size_t{i} + 1) * kExtentEntryBytes);
        if (nextStart <= logical) return MapStatus::kTooMany;
      }
      if (!seen.insert(child).second) return MapStatus::kCycle;
      if (++reads > kMaxNodeReads) return MapStatus::kTooMany;
      std::vector<uint8_t> buf;
      if (!read(child, buf)) return MapStatus::kUnreadable;
      if (MapStatus s = Node(buf, h.depth - 1); s != MapStatus::kOk) return s;
    }
    return MapStatus::kOk;
  }
};

}  // namespace

MapStatus WalkExtents(Bytes root, uint64_t volumeBlocks, uint64_t blocks, const BlockReader& read,
                      std::vector<Mapping>& out) {
  out.clear();
  Walk w{volumeBlocks, blocks, read, out, {}, 0, 0};
  return w.Node(root, -1);
}

}  // namespace kestrune::ext
