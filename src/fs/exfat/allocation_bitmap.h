// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exFAT allocation bitmap: one bit per cluster of the heap, bit 0 of byte 0 standing for
// cluster 2; a set bit means the cluster is in use. Unlike FAT, this (not the table) is what
// tells used from free space.
#include <cstdint>
#include <vector>

#include "core/le.h"

namespace kestrune::exfat {

class AllocationBitmap {
 public:
  // The bitmap's bytes for `clusterCount` clusters. Missing bytes (a short or unreadable
  // bitmap) count as in use: space the volume cannot vouch for is never called free.
  void Assign(Bytes bytes, uint32_t clusterCount);
  void Clear() { bits_.clear(), clusters_ = 0; }
  bool empty() const { return clusters_ == 0; }
  uint32_t clusterCount() const { return clusters_; }

  // Clusters outside 2 .. clusterCount + 1 are reported in use.
  bool InUse(uint64_t cluster) const;
  // The first free cluster at or after `cluster`, or clusterCount + 2 when there is none.
  uint64_t NextFree(uint64_t cluster) const;
  // The number of free clusters from `cluster` on up to the next one in use.
  uint64_t FreeRun(uint64_t cluster) const;

 private:
  std::vector<uint8_t> bits_;
  uint32_t clusters_ = 0;
};

}  // namespace kestrune::exfat
