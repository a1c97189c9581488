/*
 * Turns sectors handed over by a disk sweep into carved-file records, and later copies the bytes
 * of those records back out. An open call attaches a reader and a log; examineSector then
 * classifies one sector at a time through the shared carve context and appends a record for each
 * file it finds. A record holds just a start sector and a byte length, so recovery, preview and
 * extent listing treat the file as one contiguous run. Recover and ReadFileData both copy through
 * CopyOut, which reads from the engine's own reader, whereas examineSector may classify from the
 * sweep's reader. The context's chunk buffer is reused from one copy to the next.
 */
#include "carving/file_type_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

using namespace carving;

constexpr size_t kCopyChunkBytes = 65536;
// A preview path of this length or longer is dropped by ReadFileData, which then falls back to the
// caller's buffer.
constexpr size_t kMaxTempPath = 260;

// Rounds down, so 65536 of 70000 bytes gives 93 and 100 appears only once everything is done. A
// total of zero counts as complete and avoids the division.
int32_t Percent(uint64_t done, uint64_t total) {
  return total ? static_cast<int32_t>(std::min<uint64_t>(100, done * 100 / total)) : 100;
}

}  // namespace

CFileTypeRecovery::~CFileTypeRecovery() {
  if (log_) log_->closeLog();
  reader_.Close();
}

// The log is opened whatever the reader's result, but only the reader's result is returned.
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

// Both the reader and the log are opened before either result is looked at; when both fail, the
// reader's error is the one returned.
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
  // An empty image path selects the disk form in both branches. The fresh-log disk form passes
  // sector 0 as the start, which also goes into the new log's name.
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
  // The engine takes over the reader, and the folder is set before the log is opened in it.
  reader_ = std::move(reader);
  driveLetter_ = driveLetter;
  setLogFolder(logFolder);
  return OpenLog(logName);
}

int32_t CFileTypeRecovery::SetCallbacks(ProgressCallback scanProgress,
                                        FileProgressCallback fileProgress, void* user,
                                        uint32_t weight) {
  LoggedEngine::SetCallbacks(scanProgress, fileProgress, user, weight);
  // The carving code sees only the context, so the scan callback, its user pointer and the weight
  // are stored there as well as in the base class.
  ctx_.progress = scanProgress;
  ctx_.progressUser = user;
  ctx_.weight = weight;
  return kOk;
}

void CFileTypeRecovery::resetCarveState() {
  // A range left from an earlier scan would make DetectTs reject a stream that starts inside it
  // while streams are being followed.
  ctx_.tsRanges.clear();
  ctx_.coveredUntil = 0;
}

// When no file is carved or no record can be appended, consumed and filesFound stay as the caller
// set them, which is why consumed must hold 1 beforehand.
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
  // The id is assigned by the log, so it is saved before the record is zeroed and put back
  // afterwards.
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

  // For these types the sweep moves on by a single sector, so sectors inside the carved range are
  // still examined. For the others it steps over the whole file, rounded up: 1300 bytes with
  // 512-byte sectors consume 3.
  if (LengthFromHeader(carved.type)) {
    consumed = 1;
  } else {
    // Never fewer than one sector, so that an empty carve cannot hold the sweep in place.
    consumed = std::max<uint64_t>(1, (carved.length + sectorSize - 1) / sectorSize);
  }
  ++filesFound;
  return kOk;
}

// Copies in chunks and calls progress after each one; a non-zero answer ends the copy and becomes
// the result. On failure, copied still tells how many bytes were delivered. An empty file returns
// kOk without any progress call.
int32_t CFileTypeRecovery::CopyOut(const FoundFile& record, int fd, uint8_t* buffer,
                                   uint64_t capacity, uint64_t& copied,
                                   const std::function<int32_t(int32_t)>& progress) {
  copied = 0;
  const uint32_t ss = sectorSize_;
  const uint64_t size = record.fileSize;  // a packed field: copied before use
  // Only the buffer form is limited by capacity; a descriptor receives the whole file.
  const uint64_t want = fd >= 0 ? size : std::min(size, capacity);
  if (ctx_.chunk.size() < std::max<size_t>(kCopyChunkBytes, ss))
    ctx_.chunk.resize(std::max<size_t>(kCopyChunkBytes, ss));
  // At 512 bytes a sector this is 128 sectors. A sector larger than the chunk size still gives 1,
  // and the buffer was sized above to hold it.
  const uint64_t perChunk = std::max<uint64_t>(1, kCopyChunkBytes / ss);
  uint64_t sector = record.locationSector;
  while (copied < want) {
    const uint64_t left = want - copied;
    const uint64_t count = std::min<uint64_t>(perChunk, (left + ss - 1) / ss);
    uint64_t got = 0;
    reader_.ReadSectors(static_cast<uint32_t>(count), ctx_.chunk.data(), sector, ss, &got);
    // Success is judged by the sectors delivered: a short read is kept and the loop resumes after
    // it, while no sectors at all would otherwise loop forever.
    if (got == 0) return kReadFault;
    // Reads cover whole sectors, so the tail is trimmed. For 70000 bytes the second round has 4464
    // left, reads 9 sectors (4608 bytes) and keeps 4464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(got * ss, left));
    if (fd >= 0) {
      const int32_t rc = WriteAll(fd, ctx_.chunk.data(), n);
      if (rc != kOk) return rc;
    } else {
      std::memcpy(buffer + copied, ctx_.chunk.data(), n);
    }
    copied += n;
    sector += got;
    const int32_t answer = progress(Percent(copied, want));
    if (answer != 0) return answer;
  }
  return kOk;
}

int32_t CFileTypeRecovery::Recover(const FoundFile& record, const std::string& destinationPath,
                                   uint32_t) {
  const std::filesystem::path dest(destinationPath);
  if (dest.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dest.parent_path(), ec);
    // An error is ignored when the folder exists anyway, for instance because something else
    // created it meanwhile.
    if (ec && !std::filesystem::is_directory(dest.parent_path())) return FromErrno(ec.value());
  }
  // Recovery never overwrites: the writer picks a free name, and a file that appeared there
  // meanwhile is left alone (80).
  UniqueFd fd = UniqueFd::Open(destinationPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return FromErrno(errno);
  uint64_t copied = 0;
  const int32_t rc = CopyOut(record, fd.get(), nullptr, 0, copied, [&](int32_t percent) {
    return fileProgress_ ? fileProgress_(user_, percent, 100, 0, destinationPath.c_str()) : 0;
  });
  // Results above zero are reported in one closing callback whose answer is ignored. A failure to
  // create the file returns earlier, without a callback.
  if (rc > 0 && fileProgress_) fileProgress_(user_, 100, 100, rc, destinationPath.c_str());
  fd.reset();
  return rc;
}

int32_t CFileTypeRecovery::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  const uint64_t size = record.fileSize;
  const uint64_t sector = record.locationSector;
  // Keeps the byte offset from wrapping: with 512-byte sectors the highest accepted sector is 2^55
  // - 1.
  if (sector > UINT64_MAX / sectorSize_) return kInvalidParameter;
  // An empty file has no extents, yet the call succeeds.
  if (size) out.push_back({0, sector * sectorSize_, size, FileExtent::kPlaced});
  return kOk;
}

// Delivers the data in one of two ways: into a temporary file when a usable preview name exists,
// otherwise into the caller's buffer. tempPath is set only when the file was written completely.
int32_t CFileTypeRecovery::ReadFileData(const FoundFile* record, std::string& tempPath,
                                        uint8_t* buffer, uint32_t& byteCount,
                                        DataProgressCallback progress, void* user) {
  if (!record) return kInvalidParameter;
  std::string target;
  const std::string folder = TempFolder();
  auto inFolder = [&](const std::string& name) {
    std::string p = folder;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p.size() < kMaxTempPath ? p : std::string();
  };
  if (const std::string name = PreviewTempName(RecordName(*record)); !name.empty())
    target = inFolder(name);

  // Reached when the record yields no preview name or the full path is too long.
  if (target.empty()) {
    if (!buffer) return kInvalidParameter;
    uint64_t copied = 0;
    int32_t status = kOk;
    const int32_t rc = CopyOut(*record, -1, buffer, byteCount, copied, [&](int32_t percent) {
      return progress ? progress(user, percent, status) : 0;
    });
    // On entry byteCount is the buffer's capacity and on return the bytes copied, also after a
    // failure. The cast loses nothing because CopyOut stops at that capacity.
    byteCount = static_cast<uint32_t>(copied);
    if (rc > 0 && progress) progress(user, 100, rc);
    return rc;
  }

  std::error_code ec;
  // The error is not examined here; a folder that could not be made shows up when the file is
  // opened.
  std::filesystem::create_directories(folder, ec);
  ::unlink(target.c_str());
  // Created afresh (never through a link left in its place) and readable by the user only.
  UniqueFd fd = UniqueFd::Open(target, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    // errno is read before the callback runs, since code in the callback could change it.
    const int32_t rc = FromErrno(errno);
    if (progress) progress(user, 100, rc);
    return rc;
  }
  uint64_t copied = 0;
  const int32_t rc = CopyOut(*record, fd.get(), nullptr, 0, copied, [&](int32_t percent) {
    return progress ? progress(user, percent, 0) : 0;
  });
  if (rc > 0 && progress) progress(user, 100, rc);
  // Closed before the path is either removed or handed to the caller.
  fd.reset();
  if (rc != kOk) {
    ::unlink(target.c_str());
    return rc;
  }
  tempPath = target;
  return kOk;
}

}  // namespace kestrune
