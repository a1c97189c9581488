// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/allocation_bitmap.h"

namespace kestrune::ntfs {

void AllocationBitmap::NextFreeExtent(uint64_t& position, uint64_t& length) const {
  length = 0;
  if (position > partitionSectors) {
    position = partitionSectors;
    return;
  }
  if (sectorsPerCluster == 0) return;
  const uint64_t clusters = uint64_t{bits.size()} * 8;
  uint64_t cluster = position / sectorsPerCluster;
  if (cluster >= clusters) return;
  if (inUse(cluster)) {
    // Advance bit by bit to the end of this byte, then skip whole used bytes.
    uint64_t c = cluster + 1;
    while (c < clusters && (c % 8) != 0 && inUse(c)) ++c;
    if (c < clusters && (c % 8) == 0) {
      while (c < clusters && bits[c / 8] == 0xFF) c += 8;
      while (c < clusters && inUse(c)) ++c;
    }
    if (c >= clusters) return;  // nothing free after it: position stays, length 0
    // The position moves by whole clusters from its unaligned value.
    position += (c - cluster) * sectorsPerCluster;
    cluster = c;
  }
  uint64_t end = cluster;
  while (end < clusters && !inUse(end)) {
    if ((end % 8) == 0 && end + 8 <= clusters && bits[end / 8] == 0) {
      end += 8;
    } else {
      ++end;
    }
  }
  length = (end - cluster) * sectorsPerCluster;
  if (position >= partitionSectors) {
    length = 0;
  } else if (length > partitionSectors - position) {
    length = partitionSectors - position;
  }
}

}  // namespace kestrune::ntfs
