#include "carving/file_type_recovery.h"


#include <algorithm>
#include <cstring>
#include <filesystem>

#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

using namespace carving;

}  // namespace

CFileTypeRecovery::~CFileTypeRecovery() {
  if (log_) log_->closeLog();
  reader_.Close();
}

int32_t CFileTypeRecovery::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  driveLetter_ = driveLetter;
  firstSector_ = 0;
  const int32_t rc = reader_.OpenImageReader(imagePath);
  OpenLog(MakeLogName(kLogPrefix, 0));
  return rc;
}

int32_t CFileTypeRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                         uint64_t sectorCount, uint16_t driveLetter) {
  diskNumber_ = diskNumber;
  firstSector_ = firstSector;
  sectorCount_ = sectorCount;
  driveLetter_ = driveLetter;
  const int32_t rc = reader_.OpenDiskReader(diskNumber);
  OpenLog(MakeLogName(kLogPrefix, firstSector));
  return rc;
}

int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber,
                                               const std::string& logName,
                                               uint16_t driveLetter) {
  driveLetter_ = driveLetter;
  setSectorSize(sectorSize);
  diskNumber_ = diskNumber;
  const int32_t rc = reader_.OpenDiskReader(diskNumber);
  const int32_t logRc = OpenLog(logName);
  return rc != kOk ? rc : logRc;
}

int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, const std::string& logName,
                                               uint16_t driveLetter,
                                               const std::string& imagePath) {
  driveLetter_ = driveLetter;
  setSectorSize(sectorSize);
  const int32_t rc = reader_.OpenImageReader(imagePath);
  const int32_t logRc = OpenLog(logName);
  return rc != kOk ? rc : logRc;
}

int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber,
                                               const char* logName, uint16_t driveLetter,
                                               const std::string& imagePath) {
  if (!logName) {  // the resumed job had no carving log yet: start one
    setSectorSize(sectorSize);
    return imagePath.empty() ? OpenPartition(diskNumber, 0, 0, driveLetter)
                             : OpenImage(imagePath, driveLetter);
  }
  return imagePath.empty() ? startCarvingWithLog(sectorSize, diskNumber, std::string(logName),
                                                 driveLetter)
                           : startCarvingWithLog(sectorSize, std::string(logName), driveLetter,
                                                 imagePath);
}

int32_t CFileTypeRecovery::OpenReader(SectorReader reader, const std::string& logFolder,
                                      const std::string& logName, uint16_t driveLetter) {
  reader_ = std::move(reader);
  driveLetter_ = driveLetter;
  setLogFolder(logFolder);
  return OpenLog(logName);
}

int32_t CFileTypeRecovery::SetCallbacks(ProgressCallback scanProgress,
                                        FileProgressCallback fileProgress, void* user,
                                        uint32_t weight) {
  LoggedEngine::SetCallbacks(scanProgress, fileProgress, user, weight);
  ctx_.progress = scanProgress;
  ctx_.progressUser = user;
  ctx_.weight = weight;
  return kOk;
}

void CFileTypeRecovery::resetCarveState() {
  ctx_.tsRanges.clear();
  ctx_.coveredUntil = 0;
}

int32_t CFileTypeRecovery::examineSector(uint32_t sectorSize, const uint8_t* sector,
                                         size_t length, uint64_t sectorNumber, uint64_t scanned,
                                         uint64_t total, int32_t remainingSeconds,
                                         SectorReader* source, uint64_t& consumed,
                                         uint64_t& filesFound) {
  setSectorSize(sectorSize);
  if (!sector) return kInvalidParameter;
  ClassifyRequest request;
  request.sectorSize = sectorSize;
  request.source = source ? source : &reader_;
  request.sectorNumber = sectorNumber;
  request.scanned = scanned;
  request.total = total;
  request.remainingSeconds = remainingSeconds;
  request.filesFound = filesFound;
  CarvedFile carved;
  const int32_t rc = classifySector(ctx_, Bytes(sector, length), request, carved);
  if (rc != kOk) return rc;

  FoundFile* record = log_ ? log_->appendRecord() : nullptr;
  if (!record) return kInvalidParameter;
  const uint32_t id = record->recordId;
  std::memset(record, 0, sizeof *record);
  record->driveLetter = driveLetter_;
  record->sourceKind = kSourceCarving;
  record->isFolder = 0;
  record->signatureOk = carved.intact ? 1 : 0;
  record->recordId = id;
  record->firstUnit = 0;
  record->clusterBytes = kNoClusterSize;
  record->fileSize = carved.length;
  record->dataAreaStart = 0;
  record->locationSector = sectorNumber;
  CopyNameField(record->name, sizeof record->name, carved.name);
  log_->addRelation(0, id, 0, nullptr);

  if (LengthFromHeader(carved.type)) {
    consumed = 1;
  } else {
    // Never fewer than one sector, so that an empty carve cannot hold the sweep in place.
    consumed = std::max<uint64_t>(1, (carved.length + sectorSize - 1) / sectorSize);
  }
  ++filesFound;
  return kOk;
}

int32_t CFileTypeRecovery::Recover(const FoundFile& record, const std::string& destinationPath,
                                   uint32_t) {
  const std::filesystem::path dest(destinationPath);
  if (dest.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec && !std::filesystem::is_directory(dest.parent_path())) return FromErrno(ec.value());
  }
  // Recovery never overwrites: the writer picks a free name, and a file that appeared there
  // meanwhile is left alone (80).
  return CopyFileData(reader_, record, destinationPath);
}

int32_t CFileTypeRecovery::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  std::vector<StoredRun> runs;
  if (log_ && log_->runsOf(record.recordId, runs)) {
    // A file put together from several places: its pieces, up to its size.
    uint64_t at = 0;
    for (const StoredRun& r : runs) {
      if (at >= record.fileSize) break;
      const uint64_t len = std::min(r.length, record.fileSize - at);
      out.push_back({at, r.offset, len, FileExtent::kPlaced});
      at += len;
    }
    return kOk;
  }
  const uint64_t size = record.fileSize;
  const uint64_t sector = record.locationSector;
  if (sector > UINT64_MAX / sectorSize_) return kInvalidParameter;
  if (size) out.push_back({0, sector * sectorSize_, size, FileExtent::kPlaced});
  return kOk;
}

int32_t CFileTypeRecovery::ReadFileData(const FoundFile* record, std::string& tempPath,
                                        uint8_t* buffer, uint32_t& byteCount,
                                        DataProgressCallback progress, void* user) {
  return PreviewFileData(reader_, record, tempPath, buffer, byteCount, progress, user);
}

}  // namespace kestrune
