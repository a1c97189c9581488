// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/common/volume_engine.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/result_codes.h"
#include "results/file_data.h"

namespace kestrune {

// Gives volume engines their shared ground: opening an image or a partition, reading absolute
// sectors, copying files and folders out, and keeping placement results in the log. Both open
// calls return kOk at once when a volume is already open; otherwise they build a local reader and
// hand it to OpenReader, so a failed open leaves reader_ as it was. AttachVolume sets the reader
// and sector size that ReadAbs, Recover and ReadFileData then work with.
int32_t VolumeEngineBase::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  if (open_) return kOk;
  SectorReader r;
  if (int32_t e = r.OpenImageReader(imagePath); e != kOk) return e;
  return OpenReader(std::move(r), 0, 0, driveLetter);
}

int32_t VolumeEngineBase::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                        uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  SectorReader r;
  if (int32_t e = r.OpenDiskReader(diskNumber); e != kOk) return e;
  // The partition's own length bounds every read (not the whole drive's).
  return OpenReader(std::move(r), firstSector, sectorCount, driveLetter);
}

// A sectorCount of 0, as OpenImage passes, stands for everything the reader holds. The reader is
// moved in first because the sector size and the default length are asked of reader_.
void VolumeEngineBase::AttachVolume(SectorReader&& reader, uint64_t firstSector,
                                    uint64_t sectorCount, uint16_t driveLetter) {
  reader_ = std::move(reader);
  bps_ = reader_.deviceSectorSize();
  partStart_ = firstSector;
  partLength_ = sectorCount ? sectorCount : reader_.totalSectors();
  letter_ = driveLetter;
}

int32_t VolumeEngineBase::ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst) {
  if (count == 0) return kOk;
  // Sectors count from the start of the reader, not of the partition. The division keeps sector *
  // bps_ from wrapping round to a low offset.
  if (sector > UINT64_MAX / bps_) return kInvalidParameter;
  size_t got = 0;
  return reader_.ReadBytes(dst, size_t{count} * bps_, sector * bps_, &got);
}

int32_t VolumeEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                                  uint32_t baseDepth) {
  if (!record.isFolder) {
    if (int32_t r = MakeFolders(std::filesystem::path(destinationPath).parent_path()); r != kOk)
      return r;
    return CopyFileData(reader_, record, destinationPath);
  }
  // The tree walk reaches this engine only through these two callbacks: one lists a folder's
  // children, the other copies a single file.
  FolderTree tree;
  tree.children = [this](const FoundFile& folder, uint32_t depth, std::vector<FoundFile>& out) {
    return ListChildren(&folder, depth, out);
  };
  tree.copyFile = [this](const FoundFile& file, const std::string& dest) {
    return CopyFileData(reader_, file, dest);
  };
  return RecoverFolderTree(record, destinationPath, FolderDepthOf(destinationPath, baseDepth),
                           tree);
}

int32_t VolumeEngineBase::ReadFileData(const FoundFile* record, std::string& tempPath,
                                       uint8_t* buffer, uint32_t& byteCount,
                                       DataProgressCallback progress, void* user) {
  return PreviewFileData(reader_, record, tempPath, buffer, byteCount, progress, user);
}

// Turns logged runs into extents in file order; false means no runs are logged. With size 10000,
// valid 6000 and runs of 4096 and 8192 bytes, it gives 4096 placed, 1904 placed, then 4000 sparse.
bool VolumeEngineBase::StoredExtents(const FoundFile& record, uint64_t valid,
                                     std::vector<FileExtent>& out) {
  std::vector<StoredRun> runs;
  if (!log_ || !log_->runsOf(record.recordId, runs)) return false;
  out.clear();
  const uint64_t size = record.fileSize;
  valid = std::min(valid, size);
  uint64_t at = 0;
  for (const StoredRun& r : runs) {
    if (at >= valid) break;
    const uint64_t len = std::min(r.length, valid - at);
    out.push_back({at, r.offset, len, FileExtent::kPlaced});
    at += len;
  }
  // Past the valid length the file is zeros, where its pieces reach that far.
  if (at == valid && valid < size) {
    uint64_t total = 0;
    for (const StoredRun& r : runs) total += r.length;
    // Runs too short for the whole size get no zero tail, so the extents then end at the valid
    // length.
    if (total >= size) out.push_back({valid, 0, size - valid, FileExtent::kSparse});
  }
  return true;
}

void VolumeEngineBase::StorePlacement(const placement::Outcome& outcome, uint64_t base,
                                      uint32_t spc, uint32_t flags) {
  if (!log_) return;
  FoundFile r{};
  // The handle is the record's id; a record that fails to read or carries another id is left
  // alone.
  if (log_->readRecord(outcome.handle, r) != kOk || r.recordId != outcome.handle) return;
  r.isDeleted = flags;
  // Both marks are cleared first so that an earlier placement leaves none behind; an unplaced file
  // ends with neither mark and an empty run list.
  r.signatureOk &= ~(kContentFreeClusters | kContentIncomplete);
  std::vector<StoredRun> runs;
  if (outcome.kind == placement::Outcome::kFreeClusters) {
    r.signatureOk |= kContentFreeClusters;
    runs = placement::RunsOf(outcome.clusters, base, spc, bps_, r.fileSize);
  } else if (outcome.kind == placement::Outcome::kIncomplete) {
    r.signatureOk |= kContentIncomplete;
    runs = placement::RunsOf(outcome.clusters, base, spc, bps_,
                             std::min<uint64_t>(outcome.validBytes, uint64_t{r.fileSize}));
  }
  log_->setRuns(r.recordId, std::move(runs));
  log_->rewriteRecord(r);
}

// Without a progress callback the answer is left untouched and the work goes on; any non-zero
// answer stops it.
bool VolumeEngineBase::StopAsked(int32_t& answer) {
  if (!scanProgress_) return false;
  // Past the sweep's 100, as the carving's end pass reports: at the complete scan's weight the
  // bar stands just below its end while the passes after the sweep run.
  constexpr int32_t kAfterSweep = 110;
  answer =
      scanProgress_(user_, kAfterSweep, static_cast<int32_t>(weight_), -1, 0, 0, RecordCount(), 0);
  return answer != 0;
}

}  // namespace kestrune
