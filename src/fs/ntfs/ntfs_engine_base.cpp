// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/ntfs_engine_base.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "carving/signature_catalogue.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/file_data.h"
#include "results/scan_job_store.h"

namespace kestrune::ntfs {

namespace {

// Gives the NTFS engines their common ground: opening an image or partition, building found-file
// records, checking content against the extension, estimating the time left and copying results
// out. OpenSource comes first, since it sets the partition bounds and reads the boot bytes;
// RecordOf and ContentCheck then work with whatever geo_ holds at that moment. Named streams are
// filed in log_ under a key of parent record number and depth, and Recover looks up a folder's
// children by the same kind of key.
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::u16string NtfsEngineBase::StreamOf(const FoundFile& f) {
  if (!(f.isDeleted & kRecordNamedStream)) return {};
  const std::string_view name = RecordName(f);
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return {};
  return Utf8ToUtf16(name.substr(colon + 1));
}

void NtfsEngineBase::AppendStreams(const FoundFile& file, const RecordSummary& s, RelationKey key) {
  for (const RecordSummary::Stream& st : s.streams) {
    const std::string name = std::string(RecordName(file)) + ":" + Utf16ToUtf8(st.name.data(), st.name.size());
    // A name the record cannot hold whole would lose the stream it names.
    if (name.size() >= sizeof(FoundFile::name)) continue;
    FoundFile* slot = log_->appendRecord();
    if (!slot) return;
    // Copying the file's record over the slot would overwrite the id the log gave it, so the id is
    // kept and put back.
    const uint32_t id = slot->recordId;
    *slot = file;
    slot->recordId = id;
    // StreamOf tests this flag, so without it the entry would be taken for the file's own data.
    slot->isDeleted = kRecordNamedStream;
    slot->fileSize = st.size;
    slot->signatureOk = 1;
    CopyNameField(slot->name, sizeof slot->name, name);
    log_->addRelation(key, id, file.firstUnit, nullptr);
  }
}

std::string LostFolderName(uint32_t number) {
  // Ten letters, at most eleven characters for the number and the terminator make 22 bytes, so the
  // name is not cut.
  char buf[32];
  std::snprintf(buf, sizeof buf, "LostFolder%d", static_cast<int>(number));
  return buf;
}

ProgressClock::ProgressClock() : start_(NowMs()), lastEstimate_(start_) {}

// The speed is the average since construction: 1,000,000 sectors of 512 bytes in 10 s give
// 51,200,000 bytes/s, so 2,000,000 sectors left make 20 s. During the first 5 s the answer is
// still -1.
int32_t ProgressClock::Estimate(uint64_t done, uint64_t total, uint32_t bytesPerSector,
                                bool estimate) {
  if (!estimate) return -1;
  const uint64_t now = NowMs();
  if (now - lastEstimate_ < 5000) return remaining_;
  lastEstimate_ = now;
  uint64_t seconds = (now - start_) / 1000;
  uint64_t speed = seconds ? done * bytesPerSector / seconds : done * bytesPerSector;
  // With nothing done yet the speed is 0 and would divide by zero below.
  if (speed == 0) speed = 1;
  const uint64_t left = total > done ? total - done : 0;
  remaining_ = static_cast<int32_t>(std::min<uint64_t>(left * bytesPerSector / speed, INT32_MAX));
  return remaining_;
}

NtfsEngineBase::~NtfsEngineBase() {
  if (log_) log_->closeLog();
}

int32_t NtfsEngineBase::OpenSource(const std::string* imagePath, uint32_t diskNumber,
                                   uint64_t firstSector, uint64_t sectorCount, uint16_t driveLetter,
                                   std::vector<uint8_t>& boot) {
  driveLetter_ = driveLetter;
  int32_t rc;
  // The start is counted in device sectors, so its byte position depends on their size: sector
  // 2048 is byte 1,048,576 with 512-byte sectors and 8,388,608 with 4096-byte ones. An image
  // starts at 0, where the size makes no difference.
  uint32_t deviceSector = 512;
  if (imagePath) {
    rc = reader_.OpenImageReader(*imagePath);
    partitionStart_ = 0;
    partitionLength_ = reader_.totalSectors();
  } else {
    rc = reader_.OpenDiskReader(diskNumber);
    deviceSector = reader_.deviceSectorSize() ? reader_.deviceSectorSize() : 512;
    partitionStart_ = firstSector;
    partitionLength_ = sectorCount;
  }
  if (rc != kOk) return rc;
  boot.assign(4096, 0);
  size_t got = 0;
  rc = reader_.ReadBytes(boot.data(), boot.size(), partitionStart_ * deviceSector, &got);
  if (rc != kOk) return rc;
  // A short read is refused, so callers can rely on all 4096 boot bytes coming from the source.
  if (got < boot.size()) return kReadFault;
  return kOk;
}

int32_t NtfsEngineBase::NewLog(const std::string& name) {
  if (log_) log_->closeLog();
  return OpenLog(name);
}

// Resident data is tried first, and only kNoResidentData leads on to the runs; other failures
// count as "no check made" and give 1. For data in runs just the first sector is read.
int NtfsEngineBase::ContentCheck(Bytes record, const std::string& name, uint64_t sector,
                                 uint64_t clusterBytes, uint64_t volumeStart, ListPolicy lists) {
  const std::string ext = ExtensionOf(name);
  const uint32_t bps = geo_.bytesPerSector;
  ResidentBytes res;
  const int32_t rc = RecordReader::ResidentDataInRecord(record, geo_.recordSize, res);
  if (rc == kOk) {
    if (res.tail.empty()) return 0;
    if (ext.empty()) return 1;
    return checkExtension(res.tail.data(), res.tail.size(), ext, reader_, bps, sector) == 0 ? 0 : 1;
  }
  if (rc != kNoResidentData || ext.empty() || clusterBytes == 0) return 1;
  std::vector<Extent> extents;
  if (records_.ExtentsInRecord(record, kAttrData, extents, lists) != kOk || extents.empty())
    return 1;
  // A sparse first run has no stored bytes to compare.
  if (extents.front().sparse) return 1;
  // With 4096-byte clusters, 512-byte sectors and a volume at sector 2048, cluster 100 starts at
  // 100 * 4096 / 512 + 2048 = 2848.
  const uint64_t first =
      static_cast<uint64_t>(extents.front().firstCluster) * clusterBytes / bps + volumeStart;
  if (first == 0) return 1;
  std::vector<uint8_t> buf(bps);
  uint64_t got = 0;
  if (reader_.ReadSectors(1, buf.data(), first, bps, &got) != kOk) return 1;
  return checkExtension(buf.data(), buf.size(), ext, reader_, bps, first) == 0 ? 0 : 1;
}

// Without a callback the answer is 0; otherwise the callback's own return value goes back to the
// caller.
int32_t NtfsEngineBase::FileProgress(int32_t percent, int32_t error, const std::string& path) {
  if (!fileProgress_) return 0;
  return fileProgress_(user_, percent, 100, error, path.c_str());
}

int32_t NtfsEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                                uint32_t baseDepth) {
  namespace fs = std::filesystem;
  if (!record.isFolder) {
    std::error_code ec;
    fs::create_directories(fs::path(destinationPath).parent_path(), ec);
    return CopyFileData(reader_, record, destinationPath);
  }
  // The children are known only from the log, so without one just the empty folder is made.
  if (!log_) {
    std::error_code ec;
    fs::create_directories(destinationPath, ec);
    return kOk;
  }
  log_->flush();

  // A folder's children are filed under (its number, its depth + 1). The depth is found from
  // the relation map, where the folder's own record is filed; the path arithmetic of the
  // destination (separators less the base depth) is the fallback when it is not there.
  int64_t depth = -1;
  for (const auto& [key, ids] : log_->relations()) {
    if (std::find(ids.begin(), ids.end(), uint32_t{record.recordId}) != ids.end()) {
      depth = int64_t{RelationDepth(key)} + 1;
      break;
    }
  }
  if (depth < 0) {
    // The last character is dropped so that a closing slash is not counted: "/out/a/b/" has 3
    // separators left, which with a base depth of 1 gives depth 2.
    const std::string trimmed =
        destinationPath.substr(0, destinationPath.size() ? destinationPath.size() - 1 : 0);
    depth = static_cast<int64_t>(std::count(trimmed.begin(), trimmed.end(), '/')) - baseDepth;
  }
  FolderTree tree;
  tree.children = [this](const FoundFile& folder, uint32_t at, std::vector<FoundFile>& out) {
    return log_->listChildren(MakeRelationKey(folder.firstUnit, at), out);
  };
  tree.copyFile = [this](const FoundFile& file, const std::string& dest) {
    return CopyFileData(reader_, file, dest);
  };
  // A base depth larger than the separator count gives a negative depth, which is raised to 0
  // before the cast to unsigned.
  return RecoverFolderTree(record, destinationPath,
                           static_cast<uint32_t>(std::max<int64_t>(depth, 0)), tree);
}

FoundFile NtfsEngineBase::RecordOf(const RecordSummary& s, uint32_t own, uint32_t kind,
                                   uint64_t size, uint64_t sector, uint64_t volumeStart) const {
  FoundFile f{};
  f.driveLetter = driveLetter_;
  f.sourceKind = kind;
  f.firstUnit = own;
  // Taken from the geometry of this moment, so a caller that refines the cluster size must do so
  // before building the record.
  f.clusterBytes = geo_.sectorsPerCluster * geo_.bytesPerSector;
  const FileTimes t = s.times();
  f.createdTime = t.created;
  f.modifiedTime = t.modified;
  f.accessedTime = t.accessed;
  SetRecordChangedTime(f, t.recordChanged);
  f.fileSize = size;
  f.locationSector = sector;
  f.volumeStart = volumeStart;
  // A long name is cut before its extension, so the file keeps its type.
  CopyNameField(f.name, sizeof f.name, FitNameKeepingExtension(s.name, sizeof f.name - 1));
  return f;
}

int32_t NtfsEngineBase::ReadFileData(const FoundFile* record, std::string& tempPath,
                                     uint8_t* buffer, uint32_t& byteCount,
                                     DataProgressCallback progress, void* user) {
  return PreviewFileData(reader_, record, tempPath, buffer, byteCount, progress, user);
}

}  // namespace kestrune::ntfs
