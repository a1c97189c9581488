// SPDX-License-Identifier: GPL-3.0-or-later
// Browsing of the scan log and where found exFAT files' data lies; recovery of files and whole
// folders and preview reads go through the one reader of byte runs (results/file_data.h).

#include <algorithm>

#include "carving/layout_check.h"
#include "core/result_codes.h"
#include "fs/exfat/engine_base.h"
#include "fs/exfat/entry_set.h"
#include "fs/exfat/boot_sector.h"

namespace kestrune::exfat {

void ExFatEngineBase::PlanClusters(const FoundFile&, uint64_t, std::vector<uint32_t>&) {}

RelationKey ExFatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  // A first cluster of 0 stands for the root folder here, so such a record gets the root's key.
  return MakeRelationKey(folder.firstUnit ? folder.firstUnit : RootFolderKey(), depth);
}

bool ExFatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderKey());
}

// Looks up the valid data length on the volume itself, since the record carries only the full
// size. Whenever the entry set cannot be read or matched, the full size is returned, so that
// StreamData blanks nothing it is unsure of.
uint64_t ExFatEngineBase::ValidLengthOf(const FoundFile& record) {
  const uint64_t size = record.fileSize;
  // The set is read again where the scan met it: the first sector holds its File entry.
  const uint32_t count = static_cast<uint32_t>((bps_ + kMaxSetBytes + bps_ - 1) / bps_);
  const uint64_t at = record.locationSector;
  // The order matters: at must be known to lie below volumeEnd() before it is subtracted from it.
  if (at < partStart_ || at >= volumeEnd() || count > volumeEnd() - at) return size;
  std::vector<uint8_t> buf(size_t{count} * bps_);
  if (ReadAbs(at, count, buf.data()) != kOk) return size;
  const Bytes b(buf);
  // The set must start in the first sector but may run on into the following ones, which is why
  // the subspan is not cut at bps_.
  for (size_t off = 0; off < bps_; off += kEntryBytes) {
    if (LiveType(EntryType(b.subspan(off))) != kTypeFile) continue;
    EntrySet set;
    SetStatus st = ParseEntrySet(b.subspan(off), set);
    if (st != SetStatus::kOk) continue;
    // Several sets can start in one sector; first cluster and length together pick the one this
    // record came from.
    if (set.firstCluster == record.firstUnit && set.dataLength == size)
      return std::min(set.validDataLength, size);
  }
  return size;
}

// Checks the record's geometry and works out which clusters hold its first `bytes` bytes.
// StreamData relies on these checks for its divisions and sector arithmetic.
int32_t ExFatEngineBase::PlanData(const FoundFile& record, uint64_t bytes, DataPlan& plan) {
  plan.clusterBytes = record.clusterBytes;
  if (plan.clusterBytes > kMaxClusterBytes || plan.clusterBytes < bps_ ||
      plan.clusterBytes % bps_ != 0)
    return kBadClusterSize;
  plan.spc = plan.clusterBytes / bps_;
  plan.base = record.volumeStart + record.dataAreaStart;
  plan.first = record.firstUnit;
  // Leaves before the first-cluster check: an empty file may have no cluster at all.
  if (bytes == 0) return kOk;
  // Clusters 0 and 1 hold no file data.
  if (plan.first < kFirstCluster) return kReadFault;
  const uint32_t flags = record.isDeleted;
  plan.valid = (flags & kRecordShortValid) ? ValidLengthOf(record) : uint64_t{record.fileSize};
  // Rounded up: 5000 bytes in 4096-byte clusters need 2.
  plan.needed = (bytes + plan.clusterBytes - 1) / plan.clusterBytes;
  // A chain that ends before the size is reached goes on with the clusters that follow, as a
  // contiguous file would.
  if (!(flags & kRecordNoFatChain)) PlanClusters(record, plan.needed, plan.chain);
  return kOk;
}

placement::Check ExFatEngineBase::CheckClusters(std::string_view name, uint64_t size,
                                                const std::vector<uint32_t>& clusters,
                                                uint64_t base, uint32_t spc) {
  return carving::CheckPlacedClusters(reader_, bps_, name, size, clusters, base, spc);
}

}  // namespace kestrune::exfat
