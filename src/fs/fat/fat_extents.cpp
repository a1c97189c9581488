// SPDX-License-Identifier: GPL-3.0-or-later
// Where a FAT file's data lies: the pieces the log keeps for it (a deleted file placed through
// free clusters), else the clusters the engine planned, then the chain, then the clusters
// that follow, without reading the data. Recovery, preview and reports read by it.
#include <algorithm>
#include <unordered_set>

#include "core/result_codes.h"
#include "fs/fat/fat_engine_base.h"

namespace kestrune::fat {

int32_t FatEngineBase::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  if (record.isFolder) return kNotSupported;
  if (StoredExtents(record, record.fileSize, out)) return kOk;
  const uint32_t clusterBytes = record.clusterBytes;
  if (clusterBytes > kMaxClusterBytes || clusterBytes < bps_ || clusterBytes % bps_ != 0)
    return kBadClusterSize;
  const uint32_t spc = clusterBytes / bps_;
  uint64_t left = record.fileSize;
  if (left == 0) return kOk;
  uint32_t c = record.firstUnit;
  // Cluster 0 and 1 hold no file data; reading them would hand out the root directory.
  if (c < 2) return kReadFault;
  std::vector<uint32_t> plan;
  PlannedClusters(record, plan);
  size_t planned = 0;
  if (!plan.empty()) c = plan[0];
  std::unordered_set<uint32_t> seen;
  bool wrapped = false;
  uint64_t fileOffset = 0;
  while (left > 0) {
    const uint64_t sector = record.volumeStart + record.dataAreaStart + uint64_t{c - 2} * spc;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(spc, (left + bps_ - 1) / bps_));
    if (sector < partStart_ || sector > volumeEnd() || n > volumeEnd() - sector)
      return kReadFault;  // the file's clusters left the volume
    const uint64_t take = std::min<uint64_t>(left, uint64_t{n} * bps_);
    const uint64_t at = sector * bps_;
    if (!out.empty() && out.back().imageOffset + out.back().length == at)
      out.back().length += take;
    else
      out.push_back({fileOffset, at, take, FileExtent::kPlaced});
    fileOffset += take;
    left -= take;
    if (left == 0) break;
    seen.insert(c);
    if (++planned < plan.size()) {
      c = plan[planned];
      continue;
    }
    uint32_t next = DataNextCluster(c);
    // A chain that ends (or loops) before the size is reached goes on with the clusters that
    // follow, as a contiguous file would.
    const bool byRule = next < 2 || seen.count(next) != 0;
    if (byRule) next = c + 1;
    if (next < 2) return kReadFault;
    // Past the volume's last whole cluster the clusters that follow are the first ones again:
    // a driver that allocates from where it last stopped wraps there, and a file written so
    // goes on at cluster 2. Once: a file longer than its volume has left it.
    const uint64_t nextSector =
        record.volumeStart + record.dataAreaStart + uint64_t{next - 2} * spc;
    if (byRule && nextSector + spc > volumeEnd() && !wrapped) {
      wrapped = true;
      next = 2;
    }
    c = next;
  }
  return kOk;
}

}  // namespace kestrune::fat
