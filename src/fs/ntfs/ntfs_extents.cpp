// SPDX-License-Identifier: GPL-3.0-or-later
// Where an NTFS file's data lies: its resident value (with its bytes), or the runs of its data
// attribute cut to the file's size, sparse runs as runs of zeros. Every read of the data goes by
// it.
#include <algorithm>

#include "core/result_codes.h"
#include "fs/ntfs/ntfs_engine_base.h"

namespace kestrune::ntfs {

int32_t NtfsEngineBase::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  if (record.isFolder) return kNotSupported;
  ResidentBytes res;
  int32_t rc = ResidentFor(record, res);
  if (rc == kOk) {
    const uint64_t n = std::min<uint64_t>(uint64_t{record.fileSize}, res.tail.size());
    // Never more than the attribute holds, whatever the size field claims.
    if (n)
      out.push_back({0, 0, n, FileExtent::kResident,
                     std::vector<uint8_t>(res.tail.begin(),
                                          res.tail.begin() + static_cast<std::ptrdiff_t>(n))});
    return kOk;
  }
  if (rc != kNoResidentData) return rc;
  std::vector<Extent> extents;
  rc = DataExtents(record, extents);
  if (rc != kOk) return rc;
  const uint64_t size = record.fileSize;
  if (size == 0) return kOk;
  const uint32_t bps = geo_.bytesPerSector ? geo_.bytesPerSector : 512;
  const uint64_t clusterBytes = record.clusterBytes == kNoClusterSize ? 0 : record.clusterBytes;
  if (clusterBytes == 0 || clusterBytes % bps != 0) return kInvalidParameter;
  uint64_t fileOffset = 0;
  for (const Extent& e : extents) {
    if (fileOffset >= size) break;
    // A run longer than what is left of the file is cut (and its length never multiplied
    // past 64 bits).
    const uint64_t left = size - fileOffset;
    const uint64_t take =
        e.length > left / clusterBytes ? left : std::min(left, e.length * clusterBytes);
    if (e.sparse) {
      out.push_back({fileOffset, 0, take, FileExtent::kSparse});
    } else {
      if (e.firstCluster < 0) return kReadFault;
      const uint64_t at = static_cast<uint64_t>(e.firstCluster) * clusterBytes +
                          uint64_t{record.volumeStart} * bps;
      if (!out.empty() && out.back().kind == FileExtent::kPlaced &&
          out.back().imageOffset + out.back().length == at)
        out.back().length += take;
      else
        out.push_back({fileOffset, at, take, FileExtent::kPlaced});
    }
    fileOffset += take;
  }
  return kOk;
}

}  // namespace kestrune::ntfs
