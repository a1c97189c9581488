// SPDX-License-Identifier: GPL-3.0-or-later
// Where an exFAT file's data lies: the pieces the log keeps for it, else the chain or the
// contiguous clusters, then the clusters that follow, without reading the data. The part past the
// valid data length reads as zeros, whatever the clusters still hold, and has no place.
#include <algorithm>

#include "core/result_codes.h"
#include "fs/exfat/boot_sector.h"
#include "fs/exfat/engine_base.h"

namespace kestrune::exfat {

int32_t ExFatEngineBase::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  if (record.isFolder) return kNotSupported;
  const uint64_t size = record.fileSize;
  if (size > 0 && log_ && log_->recordsWithRuns() > 0) {
    const uint64_t valid = (record.isDeleted & kRecordShortValid) ? ValidLengthOf(record) : size;
    if (StoredExtents(record, valid, out)) return kOk;
  }
  DataPlan plan;
  if (int32_t r = PlanData(record, size, plan); r != kOk || size == 0) return r;
  const uint32_t spc = plan.spc;
  const uint64_t base = plan.base, valid = plan.valid;
  auto add = [&](uint64_t fileOffset, uint64_t at, uint64_t len, FileExtent::Kind kind) {
    if (len == 0) return;
    FileExtent* last = out.empty() ? nullptr : &out.back();
    if (last && last->kind == kind && last->fileOffset + last->length == fileOffset &&
        (kind != FileExtent::kPlaced || last->imageOffset + last->length == at))
      last->length += len;
    else
      out.push_back({fileOffset, kind == FileExtent::kPlaced ? at : 0, len, kind});
  };
  uint64_t done = 0;
  for (uint64_t i = 0; done < size; ++i) {
    const uint64_t c = plan.clusterAt(i);
    const uint64_t sector = base + (c - kFirstCluster) * spc;
    const uint64_t n = std::min<uint64_t>(spc, (size - done + bps_ - 1) / bps_);
    if (sector < partStart_ || sector > volumeEnd() || n > volumeEnd() - sector)
      return kReadFault;  // the file's clusters left the volume
    const uint64_t take = std::min<uint64_t>(size - done, n * bps_);
    const uint64_t placed = done >= valid ? 0 : std::min(take, valid - done);
    add(done, sector * bps_, placed, FileExtent::kPlaced);
    add(done + placed, 0, take - placed, FileExtent::kSparse);
    done += take;
  }
  return kOk;
}

}  // namespace kestrune::exfat
