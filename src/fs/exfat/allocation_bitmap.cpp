// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/allocation_bitmap.h"

#include <algorithm>

#include "fs/exfat/boot_sector.h"

namespace kestrune::exfat {

// With 10 clusters the map takes (10 + 7) / 8 = 2 bytes, and bits 10 to 15 of the second are set
// although no cluster owns them.
void AllocationBitmap::Assign(Bytes bytes, uint32_t clusterCount) {
  clusters_ = clusterCount;
  const size_t need = (size_t{clusterCount} + 7) / 8;
  bits_.assign(need, 0xFF);
  std::copy_n(bytes.begin(), std::min(need, bytes.size()), bits_.begin());
  // The bits past the last cluster stand for no cluster.
  for (uint64_t k = clusterCount; k < uint64_t{need} * 8; ++k)
    bits_[k / 8] = static_cast<uint8_t>(bits_[k / 8] | (1u << (k % 8)));
}

bool AllocationBitmap::InUse(uint64_t cluster) const {
  // The lower bound comes first because the subtraction would wrap for clusters 0 and 1. On an
  // empty map this line answers for every cluster, so bits_ is not indexed.
  if (cluster < kFirstCluster || cluster - kFirstCluster >= clusters_) return true;
  const uint64_t k = cluster - kFirstCluster;
  return (bits_[k / 8] >> (k % 8)) & 1;
}

uint64_t AllocationBitmap::NextFree(uint64_t cluster) const {
  const uint64_t end = uint64_t{clusters_} + kFirstCluster;
  uint64_t c = std::max<uint64_t>(cluster, kFirstCluster);
  while (c < end) {
    const uint64_t k = c - kFirstCluster;
    // Padding bits let a partly used last byte be skipped too: with 10 clusters, c may jump from
    // 10 to 18, past the end of 12, so the function returns end and not c.
    if (k % 8 == 0 && bits_[k / 8] == 0xFF) {  // whole bytes in use at once
      c += 8;
      continue;
    }
    if (!InUse(c)) return c;
    ++c;
  }
  return end;
}

uint64_t AllocationBitmap::FreeRun(uint64_t cluster) const {
  const uint64_t end = uint64_t{clusters_} + kFirstCluster;
  uint64_t c = cluster;
  while (c < end) {
    const uint64_t k = c - kFirstCluster;
    // For clusters 0 and 1, k has wrapped, so they must fail here and reach InUse, which ends the
    // run at length 0.
    if (c >= kFirstCluster && k % 8 == 0 && k + 8 <= clusters_ && bits_[k / 8] == 0) {
      c += 8;
      continue;
    }
    if (InUse(c)) break;
    ++c;
  }
  return c - cluster;
}

}  // namespace kestrune::exfat
