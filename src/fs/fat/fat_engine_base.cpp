#include "fs/fat/fat_engine_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/file_data.h"
#include "results/scan_job_store.h"

namespace kestrune::fat {
int32_t FatEngineBase::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  if (open_) return kOk;
  SectorReader r;
  if (int32_t e = r.OpenImageReader(imagePath); e != kOk) return e;
  return OpenReader(std::move(r), 0, 0, driveLetter);
}

int32_t FatEngineBase::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                     uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  SectorReader r;
  if (int32_t e = r.OpenDiskReader(diskNumber); e != kOk) return e;
  // The partition's own length bounds every read (not the whole drive's).
  return OpenReader(std::move(r), firstSector, sectorCount, driveLetter);
}

int32_t FatEngineBase::ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst) {
  if (count == 0) return kOk;
  if (sector > UINT64_MAX / bps_) return kInvalidParameter;
  size_t got = 0;
  return reader_.ReadBytes(dst, size_t{count} * bps_, sector * bps_, &got);
}

RelationKey FatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  const uint32_t unit = folder.firstUnit == 0 ? RootFolderCluster() : folder.firstUnit;
  return MakeRelationKey(unit, depth);
}

bool FatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderCluster());
}

int32_t FatEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                               uint32_t baseDepth) {
  if (!record.isFolder) {
    if (int32_t r = MakeFolders(std::filesystem::path(destinationPath).parent_path()); r != kOk)
      return r;
    return CopyFileData(reader_, record, destinationPath);
  }
  FolderTree tree;
  tree.children = [this](const FoundFile& folder, uint32_t depth, std::vector<FoundFile>& out) {
    return ListChildren(&folder, depth, out);
  };
  tree.copyFile = [this](const FoundFile& file, const std::string& dest) {
    return CopyFileData(reader_, file, dest);
  };
  return RecoverFolderTree(record, destinationPath, FolderDepthOf(destinationPath, baseDepth), tree);
}

int32_t FatEngineBase::ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                                    uint32_t& byteCount, DataProgressCallback progress,
                                    void* user) {
  return PreviewFileData(reader_, record, tempPath, buffer, byteCount, progress, user);
}

}  // namespace kestrune::fat
