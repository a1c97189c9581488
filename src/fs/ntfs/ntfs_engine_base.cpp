/*
 * Opens the sector source for the NTFS engines and turns found-file records back into bytes.
 * ReadData is the centre: it asks the derived engine for resident bytes first and for extents
 * second, and passes the data to a sink. CopyFile points that sink at a new file, ReadFileData at
 * a preview file or the caller's buffer. Recover walks a folder's children through the log's
 * relation map and sends the files to CopyFile. OpenSource must succeed before clusters can be
 * read, and the sector size used for them comes from geo_.
 */
#include "fs/ntfs/ntfs_engine_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "carving/signature_catalogue.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/scan_job_store.h"

namespace kestrune::ntfs {

namespace {

constexpr size_t kStepBytes = 65536;  // file data moves in 64 KiB steps

// The steady clock keeps a change of the system time from distorting elapsed times.
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string NameOf(const FoundFile& f) {
  // The length is bounded by the field, so a name that fills it without a terminating zero is
  // still read correctly.
  return std::string(f.name, strnlen(f.name, sizeof f.name));
}

}  // namespace

std::u16string NtfsEngineBase::StreamOf(const FoundFile& f) {
  if (!(f.isDeleted & kRecordNamedStream)) return {};
  const std::string_view name = RecordName(f);
  // AppendStreams puts the stream's name last, so the last colon is the one that splits:
  // "a.txt:notes" gives "notes".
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
    // Copying the file's record over the slot also overwrites the id the log gave it, so the id is
    // saved here and put back afterwards.
    const uint32_t id = slot->recordId;
    *slot = file;
    slot->recordId = id;
    slot->isDeleted = kRecordNamedStream;
    slot->fileSize = st.size;
    // No content check is made for a stream, so it is listed as passing.
    slot->signatureOk = 1;
    CopyNameField(slot->name, sizeof slot->name, name);
    log_->addRelation(key, id, file.firstUnit, nullptr);
  }
}

std::string LostFolderName(uint32_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "LostFolder%d", static_cast<int>(number));
  return buf;
}

// start_ is declared before lastEstimate_ and so is set first. As both begin equal, the first
// estimate comes after 5 seconds, and until then the answer is -1.
ProgressClock::ProgressClock() : start_(NowMs()), lastEstimate_(start_) {}

int32_t ProgressClock::Estimate(uint64_t done, uint64_t total, uint32_t bytesPerSector,
                                bool estimate) {
  if (!estimate) return -1;
  const uint64_t now = NowMs();
  if (now - lastEstimate_ < 5000) return remaining_;
  lastEstimate_ = now;
  uint64_t seconds = (now - start_) / 1000;
  // Average speed since the start: 2,000,000 sectors of 512 bytes in 10 s give 102,400,000 bytes
  // per second, so 1,000,000 sectors left take 5 s. Below one full second the division is skipped,
  // as it would be by zero.
  uint64_t speed = seconds ? done * bytesPerSector / seconds : done * bytesPerSector;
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
  // The partition start counts device sectors, so the device's own sector size gives the byte
  // offset: sector 2048 lies at 1,048,576 with 512-byte sectors and at 8,388,608 with 4096-byte
  // ones.
  rc = reader_.ReadBytes(boot.data(), boot.size(), partitionStart_ * deviceSector, &got);
  if (rc != kOk) return rc;
  if (got < boot.size()) return kReadFault;
  return kOk;
}

int32_t NtfsEngineBase::NewLog(const std::string& name) {
  if (log_) log_->closeLog();
  return OpenLog(name);
}

int32_t NtfsEngineBase::ReadData(const FoundFile& f, const Sink& sink, const Progress& progress,
                                 uint64_t limit) {
  ResidentBytes res;
  int32_t rc = ResidentFor(f, res);
  if (rc == kOk) {
    // Never more than the attribute holds, whatever the size field claims.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t{f.fileSize}, res.tail.size()));
    rc = sink(res.tail.data(), n);
    if (rc != kOk) return rc;
    return progress(100, kOk);
  }
  // Only kNoResidentData leads on to the clusters; another failure goes straight back to the
  // caller.
  if (rc != kNoResidentData) return rc;
  std::vector<Extent> extents;
  rc = DataExtents(f, extents);
  if (rc != kOk) return rc;
  const uint64_t size = f.fileSize;
  if (size == 0) return kOk;
  const uint64_t wanted = std::min(size, limit);
  const uint32_t bps = geo_.bytesPerSector ? geo_.bytesPerSector : 512;
  const uint64_t clusterBytes = f.clusterBytes == kNoClusterSize ? 0 : f.clusterBytes;
  // Runs are converted from clusters to sectors by division below, which is exact only when a
  // cluster is a whole number of sectors.
  if (clusterBytes == 0 || clusterBytes % bps != 0) return kInvalidParameter;
  std::vector<uint8_t> buf(kStepBytes);
  uint64_t written = 0;
  for (const Extent& e : extents) {
    if (written >= wanted) break;
    const uint64_t runBytes = e.length * clusterBytes;
    const uint64_t runSectors = runBytes / bps;
    // With 4096-byte clusters and 512-byte sectors, cluster 100 starts 800 sectors after
    // volumeStart.
    const uint64_t first =
        static_cast<uint64_t>(e.firstCluster) * clusterBytes / bps + f.volumeStart;
    uint64_t done = 0;
    while (done < runSectors && written < wanted) {
      const uint32_t count =
          static_cast<uint32_t>(std::min<uint64_t>(kStepBytes / bps, runSectors - done));
      uint64_t got = 0;
      if (e.sparse) {
        // A sparse run has no clusters: its bytes are zeros.
        std::fill(buf.begin(), buf.begin() + size_t{count} * bps, 0);
        got = count;
      } else {
        const int32_t r = reader_.ReadSectors(count, buf.data(), first + done, bps, &got);
        // A read that fails part way still delivers the sectors it got. The next pass asks for the
        // sectors after them, and the fault is reported once a pass gets none.
        if (r != kOk && got == 0) {
          progress(100, kReadFault);
          return kReadFault;
        }
      }
      // Clusters are read whole but the file may end inside one: 10,000 bytes in three 4096-byte
      // clusters means 12,288 bytes read and 10,000 passed on.
      const uint64_t n = std::min<uint64_t>(got * bps, wanted - written);
      rc = sink(buf.data(), static_cast<size_t>(n));
      if (rc != kOk) {
        // A positive code from the sink is also reported to progress; a negative one is just
        // returned.
        if (rc > 0) progress(100, rc);
        return rc;
      }
      written += n;
      done += got;
      // The percent is of the whole file, so a read stopped by `limit` ends below 100: 1,000 of
      // 10,000 bytes gives 10.
      const int32_t answer = progress(static_cast<int32_t>(written * 100 / size), kOk);
      if (answer != 0) return answer;
    }
  }
  return kOk;
}

int NtfsEngineBase::ContentCheck(Bytes record, const std::string& name, uint64_t sector,
                                 uint64_t clusterBytes, uint64_t volumeStart, ListPolicy lists) {
  const std::string ext = ExtensionOf(name);
  const uint32_t bps = geo_.bytesPerSector;
  ResidentBytes res;
  const int32_t rc = RecordReader::ResidentDataInRecord(record, geo_.recordSize, res);
  if (rc == kOk) {
    // Empty resident data fails even when the name has no extension, so this test comes before the
    // one for the extension.
    if (res.tail.empty()) return 0;
    if (ext.empty()) return 1;
    return checkExtension(res.tail.data(), res.tail.size(), ext, reader_, bps, sector) == 0 ? 0 : 1;
  }
  if (rc != kNoResidentData || ext.empty() || clusterBytes == 0) return 1;
  std::vector<Extent> extents;
  // From here on, whatever prevents a check (no extents, a sparse first run, a failed read)
  // answers 1, so that a file is marked down only for content that was seen not to match.
  if (records_.ExtentsInRecord(record, kAttrData, extents, lists) != kOk || extents.empty())
    return 1;
  if (extents.front().sparse) return 1;
  const uint64_t first =
      static_cast<uint64_t>(extents.front().firstCluster) * clusterBytes / bps + volumeStart;
  if (first == 0) return 1;
  // One sector, the first of the data, is handed to the check.
  std::vector<uint8_t> buf(bps);
  uint64_t got = 0;
  if (reader_.ReadSectors(1, buf.data(), first, bps, &got) != kOk) return 1;
  return checkExtension(buf.data(), buf.size(), ext, reader_, bps, first) == 0 ? 0 : 1;
}

int32_t NtfsEngineBase::FileProgress(int32_t percent, int32_t error, const std::string& path) {
  if (!fileProgress_) return 0;
  return fileProgress_(user_, percent, 100, error, path.c_str());
}

int32_t NtfsEngineBase::CopyFile(const FoundFile& f, const std::string& destination) {
  // Never write over a file that is already there.
  UniqueFd fd = UniqueFd::Open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) {
    // errno is taken at once, before the progress callback can change it.
    const int32_t err = FromErrno(errno);
    FileProgress(100, err, destination);
    return err;
  }
  const int32_t rc = ReadData(
      f, [&](const uint8_t* p, size_t n) { return WriteAll(fd.get(), p, n); },
      [&](int32_t percent, int32_t error) { return FileProgress(percent, error, destination); });
  // The times go on after the data, since writing would set a new modification time, and before
  // the close, since they need the open descriptor.
  ApplyRecordTimes(fd.get(), f);
  fd.reset();
  return rc;
}

int32_t NtfsEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                                uint32_t baseDepth) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!record.isFolder) {
    fs::create_directories(fs::path(destinationPath).parent_path(), ec);
    return CopyFile(record, destinationPath);
  }
  fs::create_directories(destinationPath, ec);
  if (!log_) return kOk;
  log_->flush();

  // A folder's children are filed under (its number, its depth + 1). The depth is found from
  // the relation map, where the folder's own record is filed; the path arithmetic of the
  // destination (separators less the base depth) is the fallback when it is not there.
  int64_t depth = -1;
  // The map is keyed by parent, so the folder's own key is found by searching the id lists. A
  // folder filed at depth 2 has its children at depth 3.
  for (const auto& [key, ids] : log_->relations()) {
    if (std::find(ids.begin(), ids.end(), uint32_t{record.recordId}) != ids.end()) {
      depth = int64_t{RelationDepth(key)} + 1;
      break;
    }
  }
  if (depth < 0) {
    // Dropping the last character keeps a trailing slash from counting as a level: "/out/A/B/" and
    // "/out/A/B" both give 3 separators, which with a base depth of 1 makes depth 2.
    const std::string trimmed =
        destinationPath.substr(0, destinationPath.size() ? destinationPath.size() - 1 : 0);
    depth = static_cast<int64_t>(std::count(trimmed.begin(), trimmed.end(), '/')) - baseDepth;
  }

  struct Pending {
    FoundFile folder;
    std::string path;
    uint32_t depth;
  };
  std::deque<Pending> queue;
  // The fallback can come out negative when the base depth exceeds the separators; the key then
  // uses depth 0.
  queue.push_back({record, destinationPath, static_cast<uint32_t>(std::max<int64_t>(depth, 0))});
  int32_t result = kOk;
  while (!queue.empty()) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    std::vector<FoundFile> children;
    // The key needs the depth as well as the record number, so each queued folder carries its own.
    result = log_->listChildren(MakeRelationKey(p.folder.firstUnit, p.depth), children);
    for (const FoundFile& child : children) {
      const std::string dest = p.path + "/" + SanitizeFileName(NameOf(child));
      if (child.isFolder) {
        // The directory is made before the folder is queued, so it is there when its files are
        // copied.
        fs::create_directory(dest, ec);
        queue.push_back({child, dest, p.depth + 1});
      } else {
        result = CopyFile(child, dest);
        // Cancelling ends the whole walk; after another error the next child is still tried.
        if (result == kCancelled) return result;
      }
    }
  }
  return result;
}

FoundFile NtfsEngineBase::RecordOf(const RecordSummary& s, uint32_t own, uint32_t kind,
                                   uint64_t size, uint64_t sector, uint64_t volumeStart) const {
  // Zero-initialised, so the fields left to the caller start at 0.
  FoundFile f{};
  f.driveLetter = driveLetter_;
  f.sourceKind = kind;
  f.firstUnit = own;
  f.clusterBytes = geo_.sectorsPerCluster * geo_.bytesPerSector;
  f.createdTime = s.first.created;
  f.modifiedTime = s.first.modified;
  f.accessedTime = s.first.accessed;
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
  tempPath.clear();
  if (!record) return kInvalidParameter;
  const std::string name = NameOf(*record);
  const std::string target = PreviewTempName(name);
  auto report = [&](int32_t percent, int32_t error) -> int32_t {
    return progress ? progress(user, percent, error) : 0;
  };
  if (target.empty()) {
    // byteCount comes in as the buffer's capacity and goes out as the bytes placed. It is cleared
    // first so that a refused call reports none.
    const uint32_t capacity = byteCount;
    byteCount = 0;
    if (!buffer && capacity) return kInvalidParameter;
    uint32_t placed = 0;
    const int32_t rc = ReadData(
        *record,
        [&](const uint8_t* p, size_t n) {
          // Cut to the room left, so the copy cannot run past the caller's buffer.
          const size_t take = std::min<size_t>(n, capacity - placed);
          if (take) std::copy(p, p + take, buffer + placed);
          placed += static_cast<uint32_t>(take);
          return kOk;
        },
        report, capacity);  // nothing past a full buffer is read
    // Set on failure too, so the caller knows how much arrived before the error.
    byteCount = placed;
    return rc;
  }
  namespace fs = std::filesystem;
  const std::string folder = TempFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string path = folder + "/" + target;
  ::unlink(path.c_str());
  // O_EXCL refuses an existing name, which is why an earlier preview is unlinked first. Mode 0600
  // keeps the preview readable by its owner alone.
  UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return FromErrno(errno);
  const int32_t rc = ReadData(
      *record, [&](const uint8_t* p, size_t n) { return WriteAll(fd.get(), p, n); }, report);
  // Closed before the path is deleted or handed to the caller.
  fd.reset();
  if (rc != kOk) {
    ::unlink(path.c_str());
    return rc;
  }
  // Set only on success; on failure the partial preview is removed and tempPath stays empty.
  tempPath = path;
  return kOk;
}

}  // namespace kestrune::ntfs
