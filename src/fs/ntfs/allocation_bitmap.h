// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The volume's $Bitmap contents and the free-extent walk over it.
#include <cstdint>
#include <vector>

namespace kestrune::ntfs {

// Bit k (bit k % 8 of byte k / 8) set = cluster k in use.
struct AllocationBitmap {
  std::vector<uint8_t> bits;
  uint64_t sectorsPerCluster = 8;
  uint64_t partitionSectors = 0;  // volume length in sectors

  bool loaded() const { return !bits.empty(); }
  bool inUse(uint64_t cluster) const { return (bits[cluster / 8] >> (cluster % 8)) & 1; }
  // From `position` (sectors from the partition start) on: moves the position to the next
  // free cluster when it lies in a used one and gives the length in sectors of the free run
  // there, clamped to the volume; 0 when no free space is left.
  void NextFreeExtent(uint64_t& position, uint64_t& length) const;
};

}  // namespace kestrune::ntfs
