// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/scan_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <new>
#include <set>
#include <string_view>

#include "core/result_codes.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/log_space.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

// Records are stored as the memory image of FoundFile, so a change to that struct's layout makes
// existing logs unreadable. Record id n starts at byte (n - 1) * kRecordBytes: with 346 bytes a
// record, id 3 starts at 692.
constexpr uint64_t kRecordBytes = sizeof(FoundFile);
// Records read from disk at a time.
constexpr uint64_t kReadAheadRecords = 64;
constexpr uint64_t kDirInfoBytes = sizeof(DirInfo);
// ScanJobStore::findLogByPrefix leaves out names with these endings, so a suffix changed or added
// here has to be changed there too.
constexpr const char* kRelationSuffix = "_Relation";
constexpr const char* kDirInfoSuffix = "_DirInfo";
// Entries: u32 recordId, u32 count, then count pairs of u64 offset and length (little-endian).
constexpr const char* kRunsSuffix = "_Runs";
// setRuns refuses a longer list because ParseRuns takes such a count for damage and stops there,
// which would lose every entry after it.
constexpr uint32_t kMaxStoredRuns = 1u << 20;
// Companion files are written beside the old ones under this suffix and renamed over them,
// so that a process killed mid-flush leaves the previous, whole file behind.
constexpr const char* kTempSuffix = ".tmp";

// On failure errno is left for the caller to read. The mode 0600 matters only when O_CREAT makes
// the file.
UniqueFd OpenFile(const std::string& path, int flags) {
  UniqueFd fd;
  do {
    fd = UniqueFd::Open(path, flags, 0600);
  } while (!fd && errno == EINTR);
  return fd;
}

// Writes at an explicit offset, so the descriptor's own position plays no part. kOk means that all
// len bytes were taken; after an error some of them may already be in the file.
int32_t WriteAll(int fd, const void* data, size_t len, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return kDiskFull;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return kOk;
}

// Reads up to len bytes; returns the count read or -1 with errno set.
int64_t ReadUpTo(int fd, void* data, size_t len, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The end of the file gives a short count, not an error; callers divide the count by the
    // record size to learn how many whole records they got.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool FileSize(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The whole of a small companion file; empty when it is missing or unreadable.
std::string ReadWhole(const std::string& path) {
  std::string out;
  UniqueFd fd = OpenFile(path, O_RDONLY);
  if (!fd) return out;
  uint64_t size = 0;
  if (FileSize(fd.get(), size) && size > 0) {
    // The size comes from the file, so the memory for it may not be there; the companion is then
    // treated like a missing one.
    try {
      out.resize(size);
    } catch (const std::bad_alloc&) {
      out.clear();
    }
    int64_t n = out.empty() ? 0 : ReadUpTo(fd.get(), out.data(), out.size(), 0);
    // Cut to what was really read, so that a file that shrank meanwhile does not end in zero
    // bytes; a failed read gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// Starts at the most significant byte: the bytes 34 12 (hex) give 0x1234. The cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended over the bytes above it.
uint64_t GetLe(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// What a runs file holds; an entry cut short or out of bounds ends the reading (what came before
// it stays).
void ParseRuns(std::string_view raw, uint64_t records,
               std::map<uint32_t, std::vector<StoredRun>>& out) {
  size_t at = 0;
  // `at` only moves past bytes already checked to be there, so this subtraction cannot wrap.
  while (raw.size() - at >= 8) {
    const auto id = static_cast<uint32_t>(GetLe(raw.data() + at, 4));
    const auto count = static_cast<uint32_t>(GetLe(raw.data() + at + 4, 4));
    at += 8;
    // Checked before the vector is made, so a damaged count cannot ask for memory the file does
    // not back. With 40 bytes left two pairs fit, and a count of 3 ends the reading.
    if (count == 0 || count > kMaxStoredRuns || (raw.size() - at) / 16 < count) break;
    std::vector<StoredRun> runs(count);
    for (StoredRun& r : runs) {
      r.offset = GetLe(raw.data() + at, 8);
      r.length = GetLe(raw.data() + at + 8, 8);
      at += 16;
    }
    // An entry for a record the main file does not hold is read past but not kept. Of two entries
    // with the same id the later one wins.
    if (id != 0 && id <= records) out[id] = std::move(runs);
  }
}

// Writes bytes to path + ".tmp" and renames it over path.
class ReplacingWriter {
 public:
  // A failed open is only remembered: append then does nothing, and commit returns the error, so
  // callers need to check commit alone.
  explicit ReplacingWriter(std::string path) : path_(std::move(path)), temp_(path_ + kTempSuffix) {
    fd_ = OpenFile(temp_, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd_) error_ = FromErrno(errno);
    buf_.reserve(kChunk);
  }
  // A descriptor still open here means the file was not committed: the temporary is deleted and
  // the old file stays as it was.
  ~ReplacingWriter() {
    if (fd_) {
      fd_.reset();
      ::unlink(temp_.c_str());
    }
  }
  void append(const void* data, size_t len) {
    if (error_ != kOk) return;
    const auto* p = static_cast<const char*>(data);
    buf_.append(p, len);
    if (buf_.size() >= kChunk) drain();
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  int32_t commit() {
    drain();
    // Leaves with the descriptor still open; the destructor then closes it and deletes the
    // temporary.
    if (error_ != kOk) return error_;
    // Closed before the rename, because close can still report a failed write and the old file
    // must then stay in place.
    if (!fd_.close()) error_ = FromErrno(errno);
    if (error_ == kOk && ::rename(temp_.c_str(), path_.c_str()) != 0) error_ = FromErrno(errno);
    if (error_ != kOk) ::unlink(temp_.c_str());
    return error_;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  // The first error sticks: later data is thrown away instead of being written after a hole.
  void drain() {
    if (error_ == kOk && !buf_.empty()) {
      error_ = WriteAll(fd_.get(), buf_.data(), buf_.size(), written_);
      written_ += buf_.size();
    }
    buf_.clear();
  }
  // path_ has to be declared before temp_: members are initialised in this order, and the
  // constructor builds temp_ from path_ after moving the parameter away.
  std::string path_, temp_;
  UniqueFd fd_;
  int32_t error_ = kOk;
  std::string buf_;
  uint64_t written_ = 0;
};

// Parses " | <key> - [<id>,<id>,…]" entries. Stops at the first entry that is not whole and
// sound (a truncated tail, garbage, a number out of range): what came before is kept.
void ParseRelations(std::string_view text, std::map<RelationKey, std::vector<uint32_t>>& out) {
  size_t pos = 0;
  // Moves pos over the digits; false when there are none or the value would pass the limit.
  auto readNumber = [&](uint64_t limit, uint64_t& value) {
    size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
      // Tests value * 10 + digit > limit without overflowing. For the limit 4294967295 and the
      // value 429496729, a digit 5 passes, while for 6 the right side is 429496728 and the number
      // is refused.
      if (value > (limit - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos;
    }
    return pos > start;
  };
  for (;;) {
    size_t bar = text.find(" | ", pos);
    if (bar == std::string_view::npos) return;
    pos = bar + 3;
    uint64_t key = 0;
    if (!readNumber(UINT64_MAX, key)) return;
    size_t open = text.find("- [", pos);
    // Only the separator " - [" may stand between the key and its list.
    if (open == std::string_view::npos || open - pos > 1) return;
    pos = open + 3;
    std::vector<uint32_t> ids;
    // "[]" is a sound entry: the key is kept with an empty list.
    if (pos < text.size() && text[pos] == ']') {
      ++pos;
    } else {
      for (;;) {
        uint64_t id = 0;
        if (!readNumber(UINT32_MAX, id)) return;
        ids.push_back(static_cast<uint32_t>(id));
        if (pos >= text.size()) return;  // cut off inside the list
        if (text[pos] == ']') {
          ++pos;
          break;
        }
        if (text[pos] != ',') return;
        ++pos;
      }
    }
    // Reached only after the closing bracket, so a list cut short never gets in. A key that
    // appears twice keeps its last list.
    out[key] = std::move(ids);
  }
}

// A file with a photo extension whose data lacks the type's signature. listChildren and
// visitByExtensions leave such files out, while countFiles still counts them.
bool IsHiddenPhoto(const FoundFile& f) {
  if (SignatureOk(f)) return false;
  std::string e = ExtensionOf(std::string_view(f.name, strnlen(f.name, sizeof f.name)));
  return !e.empty() && InList(e, kPhotoList);
}

// The view points into the record and is good only as long as the record is. strnlen stops at the
// field's end when a name fills it without a NUL.
std::string_view NameOf(const FoundFile& f) {
  return std::string_view(f.name, strnlen(f.name, sizeof f.name));
}

}  // namespace

// The name is only as fine as the minute: the same prefix and sector give the same name within one
// minute, and openLogIn continues an existing file of that name. The minute is padded with a
// space, so 9:07 ends in "9 7".
std::string MakeLogName(const char* prefix, uint64_t firstSector) {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[128];
  snprintf(buf, sizeof buf, "%s_%llu_%d%d%d%d%2d", prefix ? prefix : "",
           static_cast<unsigned long long>(firstSector), lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min);
  return buf;
}

// The flush in closeLog has nobody to return its result to here; an owner that needs the result
// calls flush first.
ScanLog::~ScanLog() {
  closeLog();
}

// Uses the job that is current at this moment, so beginNewJob or a lookup that resumes a job has
// to come first. A later change of job does not move an open log.
int32_t ScanLog::openLog(const ScanJobStore& jobs, const std::string& mainFileName) {
  return openLogIn(jobs.currentJobFolder(), mainFileName);
}

int32_t ScanLog::openLogIn(const std::string& folder, const std::string& mainFileName) {
  closeLog();
  if (folder.empty() || mainFileName.empty()) return kInvalidParameter;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) {
    // mainPath_ is still empty, and noteWriteFault takes the folder from it, so the fault is put
    // together by hand.
    NoteLogWriteFault({FromErrno(ec.value()), folder, 0, FreeBytesAt(folder)});
    return FromErrno(ec.value());
  }

  mainPath_ = folder;
  if (mainPath_.back() != '/') mainPath_ += '/';
  mainPath_ += mainFileName;
  // Opened without O_TRUNC: the records of an earlier run stay, and new ones are added after them.
  mainFd_ = OpenFile(mainPath_, O_RDWR | O_CREAT);
  if (!mainFd_) {
    int32_t rc = FromErrno(errno);
    // Has to come before mainPath_ is cleared, since the folder in the note is derived from it.
    noteWriteFault(rc);
    mainPath_.clear();
    return rc;
  }
  uint64_t size = 0;
  if (!FileSize(mainFd_.get(), size)) {
    int32_t rc = FromErrno(errno);
    closeLog();
    return rc;
  }
  // A main file that ends in a partial record (a write cut short) is continued from the
  // last whole record, so that a record's id always equals its position.
  existing_ = size / kRecordBytes;
  // existing_ stays fixed while the log is open, and appended_ counts the records handed out
  // since. A file of 1000 bytes with 346-byte records gives existing_ 2, so the next record gets
  // id 3 and goes to byte 692.
  appended_ = 0;
  bufferUsed_ = 0;
  pendingWriteError_ = kOk;
  dirty_ = false;

  // From here on an error is returned but the main file stays open, so its records can still be
  // read. Only the first error is kept.
  int32_t result = kOk;
  const std::string relationPath = mainPath_ + kRelationSuffix;
  const std::string dirInfoPath = mainPath_ + kDirInfoSuffix;

  // The descriptor is closed again at once: the open makes the file if needed and shows that it
  // can be written.
  if (!OpenFile(relationPath, O_RDWR | O_CREAT)) {
    result = FromErrno(errno);
  } else {
    ParseRelations(ReadWhole(relationPath), relations_);
  }

  try {
    buffer_.assign(kBufferRecords * kRecordBytes, 0);
  } catch (const std::bad_alloc&) {
    // An empty buffer is the sign by which appendRecord refuses new records; reading does not need
    // it.
    buffer_.clear();
    if (result == kOk) result = kOutOfMemory;
  }

  if (!OpenFile(dirInfoPath, O_RDWR | O_CREAT)) {
    if (result == kOk) result = FromErrno(errno);
  } else {
    std::string raw = ReadWhole(dirInfoPath);
    size_t whole = raw.size() / kDirInfoBytes;  // a partial last entry is dropped
    dirs_.resize(whole);
    if (whole > 0) memcpy(dirs_.data(), raw.data(), whole * kDirInfoBytes);
    // The names come straight from disk; the forced NUL keeps a damaged entry from running past
    // its field when read as a string.
    for (DirInfo& d : dirs_) d.name[sizeof d.name - 1] = '\0';
  }
  // Needs existing_ to be set already, since it bounds the ids that are accepted.
  ParseRuns(ReadWhole(mainPath_ + kRunsSuffix), existing_, runs_);
  // Ids of records the main file does not hold (a main file cut back to an earlier checkpoint,
  // or a relation file written after a record write was lost) are dropped, so that every id
  // listed can be read.
  bool dropped = false;
  for (auto it = relations_.begin(); it != relations_.end();) {
    auto& ids = it->second;
    size_t before = ids.size();
    std::erase_if(ids, [&](uint32_t id) { return id == 0 || id > existing_; });
    dropped = dropped || ids.size() != before;
    // A key that lost all its ids goes, while one stored with an empty list stays.
    it = ids.empty() && before != 0 ? relations_.erase(it) : std::next(it);
  }
  // The next flush then writes the cleaned lists back.
  if (dropped) dirty_ = true;
  return result;
}

// Gives a zeroed slot in the write buffer for the caller to fill in. It must be filled before the
// next append or flush, and the listing and counting calls flush too: writeBuffer empties the
// buffer, so changes made to the slot after that are not stored. Null when no log is open, the
// buffer is missing or the ids are used up.
FoundFile* ScanLog::appendRecord() {
  if (!mainFd_ || buffer_.empty()) return nullptr;
  if (existing_ + appended_ >= UINT32_MAX) return nullptr;  // record ids are 32-bit
  if (bufferUsed_ == kBufferRecords) {
    int32_t rc = writeBuffer();
    // The caller gets only a pointer, so the first failure is kept for the next flush to return.
    if (rc != kOk && pendingWriteError_ == kOk) pendingWriteError_ = rc;
  }
  ++appended_;
  auto* slot = reinterpret_cast<FoundFile*>(buffer_.data() + bufferUsed_ * kRecordBytes);
  // The slot may still hold a record from an earlier filling of the buffer.
  memset(slot, 0, sizeof *slot);
  slot->recordId = static_cast<uint32_t>(existing_ + appended_);
  ++bufferUsed_;
  return slot;
}

// Puts the buffer at the place its ids demand. With existing_ 100, appended_ 70 and 6 records in
// the buffer, firstIndex is 164, and ids 165 to 170 are written.
int32_t ScanLog::writeBuffer() {
  if (bufferUsed_ == 0) return kOk;
  // The buffer holds the last bufferUsed_ records handed out.
  const uint64_t firstIndex = existing_ + appended_ - bufferUsed_;
  const uint64_t bytes = bufferUsed_ * kRecordBytes;
  // The space is looked at before each write, not found out by the write that fails: the
  // reserve keeps room for what has to be written after the records stop.
  int32_t rc = kOk;
  struct statvfs vs {};
  // When the free space cannot be asked for, the write is simply tried.
  if (::fstatvfs(mainFd_.get(), &vs) == 0 &&
      static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize < kLogReserveBytes + bytes)
    rc = kDiskFull;
  if (rc == kOk) rc = WriteAll(mainFd_.get(), buffer_.data(), bytes, firstIndex * kRecordBytes);
  // Emptied after a failure too, because appendRecord needs a free slot next. The ids stay given
  // out, so later records still land at the position their id names.
  bufferUsed_ = 0;
  if (rc != kOk) noteWriteFault(rc);
  return rc;
}

// Takes the folder from mainPath_, which therefore has to be set.
void ScanLog::noteWriteFault(int32_t error) const {
  LogFolderFault fault;
  fault.error = error;
  fault.folder = std::filesystem::path(mainPath_).parent_path().string();
  fault.available = FreeBytesAt(fault.folder);
  NoteLogWriteFault(fault);
}

// Lists a record under a parent, in the order of the calls; a record may have several parents.
// With a folder name it also adds the DirInfo entry from which folderChain takes names. Both reach
// the disk at the next flush.
void ScanLog::addRelation(RelationKey parent, uint32_t recordId, uint32_t folderKey,
                          const char* folderName) {
  if (!mainFd_) return;
  relations_[parent].push_back(recordId);
  // The chain index has not seen this parent, so the next lookup must build it anew.
  chain_.built = false;
  if (folderName != nullptr) {
    // Zeroed because the struct goes to disk byte for byte, unused bytes included.
    DirInfo d{};
    d.folderKey = folderKey;
    d.recordId = recordId;
    CopyNameField(d.name, sizeof d.name, folderName);
    dirs_.push_back(d);
  }
  dirty_ = true;
}

int32_t ScanLog::flush() {
  if (!mainFd_) return kInvalidParameter;
  const int32_t rc = flushFiles();
  if (rc != kOk) noteWriteFault(rc);
  return rc;
}

// Records go first and any error among them stops the flush, so that the relation file is not
// written with ids whose records just failed. dirty_ falls only at the end: after a failure the
// next flush writes the companions again.
int32_t ScanLog::flushFiles() {
  int32_t rc = writeBuffer();
  if (rc == kOk) rc = pendingWriteError_;
  // A failure kept by appendRecord is returned once; the flush after that starts afresh.
  pendingWriteError_ = kOk;
  if (rc != kOk) return rc;
  if (!dirty_) return kOk;

  {
    ReplacingWriter w(mainPath_ + kRelationSuffix);
    std::string entry;
    // The whole map is written each time, in key order. Key 12 with the records 3 and 4 becomes "
    // | 12 - [3,4]", the form ParseRelations reads.
    for (const auto& [key, ids] : relations_) {
      entry = " | " + std::to_string(key) + " - [";
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i) entry += ',';
        entry += std::to_string(ids[i]);
      }
      entry += ']';
      w.append(entry);
    }
    rc = w.commit();
    if (rc != kOk) return rc;
  }
  {
    ReplacingWriter w(mainPath_ + kDirInfoSuffix);
    w.append(dirs_.data(), dirs_.size() * kDirInfoBytes);
    rc = w.commit();
    if (rc != kOk) return rc;
  }
  // Wherever runsDirty_ is set dirty_ is set with it, so the early return above cannot pass over
  // changed runs. A log that never had runs gets no runs file.
  if (runsDirty_) {
    ReplacingWriter w(mainPath_ + kRunsSuffix);
    std::string entry;
    for (const auto& [id, runs] : runs_) {
      entry.clear();
      PutLe(entry, id, 4);
      PutLe(entry, runs.size(), 4);
      for (const StoredRun& r : runs) {
        PutLe(entry, r.offset, 8);
        PutLe(entry, r.length, 8);
      }
      w.append(entry);
    }
    rc = w.commit();
    if (rc != kOk) return rc;
    runsDirty_ = false;
  }
  dirty_ = false;
  return kOk;
}

// The record's own id says which one is replaced. One still in the write buffer is changed there
// and written with it; one already on disk is overwritten at once.
int32_t ScanLog::rewriteRecord(const FoundFile& record) {
  if (!mainFd_ || record.recordId == 0) return kInvalidParameter;
  // The id is widened to 64 bits and made zero-based. With 170 records of which 6 are buffered,
  // firstBuffered is 164, and id 166 (index 165) is the second slot of the buffer.
  const uint64_t index = record.recordId - 1ull;
  const uint64_t total = existing_ + appended_;
  if (index >= total) return kInvalidParameter;
  const uint64_t firstBuffered = total - bufferUsed_;
  if (index >= firstBuffered) {
    memcpy(buffer_.data() + (index - firstBuffered) * kRecordBytes, &record, kRecordBytes);
    return kOk;
  }
  std::lock_guard hold(readMu_);
  // The read-ahead may hold the old copy, which readRecord would go on serving.
  readAheadCount_ = 0;
  return WriteAll(mainFd_.get(), &record, kRecordBytes, index * kRecordBytes);
}

// An empty list removes what was stored for the record. A list above the limit is ignored, and an
// earlier one then stays.
void ScanLog::setRuns(uint32_t recordId, std::vector<StoredRun> runs) {
  if (!mainFd_ || recordId == 0) return;
  if (runs.empty()) {
    if (runs_.erase(recordId)) runsDirty_ = dirty_ = true;
    return;
  }
  if (runs.size() > kMaxStoredRuns) return;
  runs_[recordId] = std::move(runs);
  runsDirty_ = dirty_ = true;
}

// False leaves `out` as it was.
bool ScanLog::runsOf(uint32_t recordId, std::vector<StoredRun>& out) const {
  const auto it = runs_.find(recordId);
  if (it == runs_.end()) return false;
  out = it->second;
  return true;
}

// Looks in the write buffer, then in the read-ahead, then on disk, so a record can be read back
// before any flush. `out` is written only on success.
int32_t ScanLog::readRecord(uint32_t recordId, FoundFile& out) {
  if (!mainFd_ || recordId == 0) return kInvalidParameter;
  const uint64_t index = recordId - 1ull;
  const uint64_t total = existing_ + appended_;
  if (index >= total) return kInvalidParameter;
  // Records still in the write buffer are served from it.
  const uint64_t firstBuffered = total - bufferUsed_;
  if (index >= firstBuffered) {
    memcpy(&out, buffer_.data() + (index - firstBuffered) * kRecordBytes, kRecordBytes);
    return kOk;
  }
  std::lock_guard hold(readMu_);
  if (index < readAheadFirst_ || index >= readAheadFirst_ + readAheadCount_) {
    // Marked empty before the read, so that a failed one leaves no range that seems to be loaded.
    readAheadCount_ = 0;
    // Stops where the buffered records begin, as those are not on disk yet: with index 160 and
    // firstBuffered 164 only 4 records are asked for.
    const uint64_t want = std::min<uint64_t>(kReadAheadRecords, firstBuffered - index);
    readAhead_.resize(want * kRecordBytes);
    const int64_t n = ReadUpTo(mainFd_.get(), readAhead_.data(), want * kRecordBytes,
                               index * kRecordBytes);
    if (n < 0) return FromErrno(errno);
    // The file ends before a record that was counted, as after a failed write of the buffer.
    if (n == 0) return kInvalidParameter;
    if (static_cast<uint64_t>(n) < kRecordBytes) return kReadFault;
    readAheadFirst_ = index;
    readAheadCount_ = static_cast<uint64_t>(n) / kRecordBytes;
  }
  memcpy(&out, readAhead_.data() + (index - readAheadFirst_) * kRecordBytes, kRecordBytes);
  return kOk;
}

// Files come before folders, and within each group names are compared with ASCII case ignored. The
// sort is stable, so equal names keep the order they came in.
void ScanLog::SortForListing(std::vector<FoundFile>& list) {
  if (list.size() < 2) return;
  std::stable_sort(list.begin(), list.end(), [](const FoundFile& a, const FoundFile& b) {
    const bool af = a.isFolder != 0, bf = b.isFolder != 0;
    if (af != bf) return !af;
    return CompareIgnoreCaseAscii(NameOf(a), NameOf(b)) < 0;
  });
}

// Key 0 stands for the smallest key in the relations, and an unknown key gives an empty list and
// kOk. When a record cannot be read, the children read before it are still sorted and returned
// with the error.
int32_t ScanLog::listChildren(RelationKey key, std::vector<FoundFile>& out) {
  out.clear();
  if (!mainFd_) return kInvalidParameter;
  flush();  // records still buffered are served by readRecord either way
  if (relations_.empty()) return kOk;
  auto it = key == 0 ? relations_.begin() : relations_.find(key);
  if (it == relations_.end()) return kOk;
  int32_t rc = kOk;
  FoundFile rec;
  for (uint32_t id : it->second) {
    rc = readRecord(id, rec);
    if (rc != kOk) break;
    if (IsHiddenPhoto(rec)) continue;
    out.push_back(rec);
  }
  SortForListing(out);
  return rc;
}

// Walks the folders breadth first from the key, 0 meaning the smallest one. Folders are not
// counted themselves, and a file listed under two folders counts twice. On an error `count` holds
// what was counted so far.
int32_t ScanLog::countFiles(RelationKey key, uint32_t& count) {
  count = 0;
  if (!mainFd_) return kInvalidParameter;
  flush();
  if (relations_.empty()) return kOk;
  if (key == 0) key = relations_.begin()->first;
  // Each key is walked once: a damaged relation file may list the same folder under
  // several parents, and depth alone does not stop a walk from fanning out.
  std::set<RelationKey> seen{key};
  std::deque<RelationKey> queue{key};
  FoundFile rec;
  while (!queue.empty()) {
    RelationKey k = queue.front();
    queue.pop_front();
    auto it = relations_.find(k);
    if (it == relations_.end()) continue;
    const uint32_t depth = RelationDepth(k);
    for (uint32_t id : it->second) {
      int32_t rc = readRecord(id, rec);
      if (rc != kOk) return rc;
      if (rec.isFolder) {
        // One level deeper would wrap the depth round to 0.
        if (depth == UINT32_MAX) continue;
        RelationKey child = MakeRelationKey(rec.firstUnit, depth + 1);
        if (seen.insert(child).second) queue.push_back(child);
      } else {
        ++count;
      }
    }
  }
  return kOk;
}

// Reads the records from the file, not from the write buffer, so callers flush first.
int32_t ScanLog::buildChainIndex() {
  chain_ = ChainIndex{};
  const uint64_t total = existing_ + appended_;
  // Ids start at 1, hence one slot more than there are records. Callers compare this size with the
  // present total to notice records added since.
  chain_.ownerOf.assign(total + 1, kNoOwner);
  for (const auto& [key, ids] : relations_)
    for (uint32_t id : ids)
      if (id <= total) {
        if (chain_.ownerOf[id] == kNoOwner)
          chain_.ownerOf[id] = key;
        else
          chain_.moreOwners[id].push_back(key);
      }
  // The first entry of a folder key wins. Its position is stored, not a pointer, because dirs_
  // moves when it grows.
  for (size_t i = 0; i < dirs_.size(); ++i) chain_.namedFolder.try_emplace(dirs_[i].folderKey, i);
  // Folder keys without a named entry are looked up among the records by their first unit.
  for (const auto& [key, ids] : relations_) {
    (void)ids;
    const uint32_t fk = RelationFolderKey(key);
    if (!chain_.namedFolder.count(fk)) chain_.byUnit.try_emplace(fk);
  }
  // The pass over the whole log is made only when some folder has no named entry.
  if (!chain_.byUnit.empty()) {
    uint64_t size = 0;
    if (!FileSize(mainFd_.get(), size)) return FromErrno(errno);
    const uint64_t records = size / kRecordBytes;
    std::vector<uint8_t> chunk(kBufferRecords * 32 * kRecordBytes);
    const uint64_t per = chunk.size() / kRecordBytes;
    for (uint64_t first = 0; first < records; first += per) {
      const uint64_t n = std::min<uint64_t>(per, records - first);
      int64_t got = ReadUpTo(mainFd_.get(), chunk.data(), n * kRecordBytes, first * kRecordBytes);
      if (got < 0) return FromErrno(errno);
      const uint64_t whole = static_cast<uint64_t>(got) / kRecordBytes;
      for (uint64_t i = 0; i < whole; ++i) {
        const uint8_t* r = chunk.data() + i * kRecordBytes;
        uint32_t unit, isFolder, id;
        memcpy(&unit, r + offsetof(FoundFile, firstUnit), 4);
        auto it = chain_.byUnit.find(unit);
        if (it == chain_.byUnit.end()) continue;
        memcpy(&isFolder, r + offsetof(FoundFile, isFolder), 4);
        memcpy(&id, r + offsetof(FoundFile, recordId), 4);
        // Once a folder is found nothing changes any more. Files 5 and 9 and then the folders 12
        // and 15 with the same first unit give folderId 12; without the folders anyId would be 9.
        if (it->second.folderId == 0) it->second.anyId = id;
        if (isFolder && it->second.folderId == 0) it->second.folderId = id;
      }
      if (whole < n) break;
    }
  }
  chain_.built = true;
  return kOk;
}

// Compares only the folder part of the parents' keys; the depth does not count. False also when
// the index cannot be built.
bool ScanLog::listedUnderFolder(uint32_t recordId, uint32_t folderKey) {
  if (!mainFd_) return false;
  flush();
  if (!chain_.built || chain_.ownerOf.size() != existing_ + appended_ + 1) {
    if (buildChainIndex() != kOk) return false;
  }
  if (recordId >= chain_.ownerOf.size() || chain_.ownerOf[recordId] == kNoOwner) return false;
  if (RelationFolderKey(chain_.ownerOf[recordId]) == folderKey) return true;
  auto more = chain_.moreOwners.find(recordId);
  if (more == chain_.moreOwners.end()) return false;
  return std::any_of(more->second.begin(), more->second.end(),
                     [&](RelationKey k) { return RelationFolderKey(k) == folderKey; });
}

// Gives the ancestors from the nearest parent upwards, without the record itself. Where a record
// has several parents only the first is followed.
int32_t ScanLog::folderChain(const FoundFile& record, std::vector<FoundFile>& out) {
  out.clear();
  if (!mainFd_) return kInvalidParameter;
  int32_t rc = flush();
  if (rc != kOk) return rc;
  if (!chain_.built || chain_.ownerOf.size() != existing_ + appended_ + 1) {
    rc = buildChainIndex();
    if (rc != kOk) return rc;
  }
  FoundFile current = record;
  // Every ancestor is taken once: a damaged log may describe a loop of folders.
  std::set<uint32_t> seen{uint32_t{record.recordId}};
  for (;;) {
    const uint32_t currentId = current.recordId;  // a copy: the record is packed
    // A record that nobody lists is the top of the chain.
    if (currentId >= chain_.ownerOf.size() || chain_.ownerOf[currentId] == kNoOwner) return kOk;
    const uint32_t folderKey = RelationFolderKey(chain_.ownerOf[currentId]);

    if (auto named = chain_.namedFolder.find(folderKey); named != chain_.namedFolder.end()) {
      const DirInfo& d = dirs_[named->second];
      // A folder listed under itself is taken as the top.
      if (d.recordId == currentId) return kOk;
      // Only the id and the name are known from the entry; the other fields stay zero.
      FoundFile parent{};
      parent.recordId = d.recordId;
      memcpy(parent.name, d.name, sizeof parent.name);
      if (!seen.insert(uint32_t{parent.recordId}).second) return kOk;
      out.push_back(parent);
      current = parent;
      continue;
    }

    // No named folder: the folder's own record, found by its first unit.
    auto unit = chain_.byUnit.find(folderKey);
    // The ancestors found so far stay in `out`.
    if (unit == chain_.byUnit.end() || unit->second.anyId == 0) return kInvalidParameter;
    FoundFile match{};
    rc = readRecord(unit->second.folderId ? unit->second.folderId : unit->second.anyId, match);
    if (rc != kOk) return rc;
    if (match.recordId == currentId) return kOk;
    // Only a file shares the folder's first unit, so the folder gets a made-up name from its key
    // (57 gives "LostFolder57"), and the chain ends as nothing above it is known.
    if (!match.isFolder) {
      snprintf(match.name, sizeof match.name, "LostFolder%u", folderKey);
      out.push_back(match);
      return kOk;
    }
    if (!seen.insert(uint32_t{match.recordId}).second) return kOk;
    out.push_back(match);
    current = match;
  }
}

// Holds all the matches in memory for the sort; visitByExtensions hands them over one at a time
// instead. After an error the matches up to it are still returned, sorted.
int32_t ScanLog::listByExtensions(const std::string& pattern, std::vector<FoundFile>& out) {
  out.clear();
  const int32_t rc = visitByExtensions(pattern, [&](const FoundFile& r) {
    out.push_back(r);
    return 0;
  });
  SortForListing(out);
  return rc;
}

// Visits the matching files in the order of their ids. A nonzero answer from the visitor or the
// progress callback ends the pass and becomes the return value.
int32_t ScanLog::visitByExtensions(const std::string& pattern, const RecordVisitor& visit) {
  if (!mainFd_) return kInvalidParameter;
  int32_t rc = flush();
  if (rc != kOk) return rc;
  bool other = pattern.find(".other") != std::string::npos;
  uint64_t size = 0;
  if (!FileSize(mainFd_.get(), size)) return FromErrno(errno);
  // Matching unknown extensions over a huge log would take nearly every record.
  if (size >= kOtherSwitchLimit) other = false;
  const std::string& known = KnownExtensions();

  // Progress is reported once per chunk of the write buffer's size.
  std::vector<uint8_t> chunk(kBufferRecords * kRecordBytes);
  const uint64_t per = chunk.size() / kRecordBytes;
  const uint64_t records = size / kRecordBytes;
  uint64_t done = 0;
  std::string dotted;
  // Found files share a few dozen extensions: each one's answer is worked out once.
  std::unordered_map<std::string, bool> answers;
  for (uint64_t first = 0; first < records; first += per) {
    const uint64_t n = std::min<uint64_t>(per, records - first);
    int64_t got = ReadUpTo(mainFd_.get(), chunk.data(), n * kRecordBytes, first * kRecordBytes);
    if (got < 0) return FromErrno(errno);
    const uint64_t whole = static_cast<uint64_t>(got) / kRecordBytes;
    for (uint64_t i = 0; i < whole; ++i) {
      FoundFile r;
      memcpy(&r, chunk.data() + i * kRecordBytes, kRecordBytes);
      if (r.isFolder || IsHiddenPhoto(r)) continue;
      const std::string e = ExtensionOf(NameOf(r));
      bool take;
      // A file without an extension counts as one of the others.
      if (e.empty()) {
        take = other;
      } else if (const auto hit = answers.find(e); hit != answers.end()) {
        take = hit->second;
      } else {
        dotted.assign(1, '.');
        dotted += e;
        take = pattern.find(dotted) != std::string::npos ||
               (other && known.find(dotted) == std::string::npos);
        // Names from damaged records can bring any number of different extensions; past the cap an
        // answer is worked out each time instead of stored.
        if (answers.size() < 4096) answers.emplace(e, take);
      }
      if (take)
        if (int32_t answer = visit(r); answer != 0) return answer;
    }
    done += static_cast<uint64_t>(got);
    if (progress_ != nullptr) {
      int32_t answer =
          progress_(progressUser_, static_cast<int32_t>(size ? done * 100 / size : 100), 0);
      if (answer != 0) return answer;
    }
    if (whole < n) break;
  }
  return kOk;
}

// May be called with no log open, as openLogIn does at its start. The flush has to come while the
// descriptor, the path and the lists are still there, since it writes all the files from them.
void ScanLog::closeLog() {
  if (mainFd_.valid()) {
    flush();
    mainFd_.reset();
  }
  {
    std::lock_guard hold(readMu_);
    readAhead_.clear();
    readAheadCount_ = 0;
  }
  mainPath_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  bufferUsed_ = 0;
  existing_ = 0;
  appended_ = 0;
  relations_.clear();
  dirs_.clear();
  runs_.clear();
  runsDirty_ = false;
  chain_ = ChainIndex{};
  dirty_ = false;
  pendingWriteError_ = kOk;
}

}  // namespace kestrune
