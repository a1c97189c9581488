// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/recovery_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/result_codes.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/file_data.h"

namespace kestrune {
namespace {

// lstat does not follow links, so a dangling symlink also counts as taken and its name is not
// handed out.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The context OnFileProgress gets back through its void pointer. One instance serves the whole
// run, so the per-file fields are set again before each file.
struct WorkerState {
  IRecoveryView* view;
  JobControl* control;
  RecoverySummary* summary;
  std::string currentPath;
  int32_t lastError = 0;
  bool reported = false;  // the engine reported this file complete (100 %)
};

int32_t OnFileProgress(void* user, int32_t percent, int32_t scale, int32_t error,
                       const char* path) {
  auto* st = static_cast<WorkerState*>(user);
  if (st->control->shouldStop()) return kCancelled;
  int32_t p = percent * scale / 100;
  std::string shown = path ? path : st->currentPath;
  if (p >= 100) {
    st->lastError = error;
    st->reported = true;
  }
  if (st->view)
    st->view->onProgress(p, shown, st->summary->done, st->summary->total, st->summary->failed);
  return 0;
}

// The digests of a file already in the destination (one an earlier run recovered), read back
// as it lies there: the report of a continued recovery lists it with the bytes it holds.
void HashFile(const std::string& path, FileDigests& digests, JobControl& control) {
  digests.reset();
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return;
  std::vector<uint8_t> buf(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || control.shouldStop()) return;
    digests.update(buf.data(), static_cast<size_t>(n));
  }
}

// Whether two files hold the same bytes (both readable, same size, same content).
bool SameBytes(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  UniqueFd fa = UniqueFd::Open(a, O_RDONLY), fb = UniqueFd::Open(b, O_RDONLY | O_NOFOLLOW);
  if (!fa || !fb) return false;
  std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
  for (off_t at = 0; at < sa.st_size;) {
    const ssize_t na = ::pread(fa.get(), ba.data(), ba.size(), at);
    if (na <= 0) return false;
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::pread(fb.get(), bb.data() + nb, static_cast<size_t>(na - nb), at + nb);
      if (n <= 0) return false;
      nb += n;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    at += na;
  }
  return true;
}

}  // namespace

std::string DamageText(const std::vector<ByteRange>& unreadable) {
  uint64_t bytes = 0;
  std::string where;
  constexpr size_t kShown = 4;
  for (size_t i = 0; i < unreadable.size(); ++i) {
    bytes += unreadable[i].length;
    // The loop runs on past the fourth range because the byte total covers all of them, listed or
    // not.
    if (i >= kShown) continue;
    if (!where.empty()) where += ", ";
    where += std::to_string(unreadable[i].offset) + "-" + std::to_string(unreadable[i].end() - 1);
  }
  if (unreadable.size() > kShown) where += ", ...";
  return "Recovered, but " + std::to_string(bytes) + " byte" + (bytes == 1 ? "" : "s") +
         " could not be read (zeros written at " + where + ")";
}

// The category comes from the name as recorded; only the last path component is sanitised.
std::string DestinationPathFor(const std::string& destinationFolder, const FoundFile& record) {
  std::string name(RecordName(record));
  std::string folder = destinationFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/" + categoryOf(name) + "/" + SanitizeFileName(name);
}

std::string UniquePath(const std::string& path) {
  if (!Exists(path)) return path;
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  std::string file = p.filename().string();
  std::string stem = file, ext;
  size_t dot = file.rfind('.');
  // A leading dot does not start an extension: ".profile" becomes ".profile(1)", while "a.tar.gz"
  // becomes "a.tar(1).gz".
  if (dot != std::string::npos && dot > 0) {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  // A name may already be as long as a name can be (255 bytes); the "(n)" then takes the end
  // of the stem, cut at a character boundary, or the file could not be created at all.
  constexpr size_t kNameMax = 255;
  // With the extension held to 127 bytes, the unsigned subtraction for keep below cannot wrap.
  if (ext.size() > kNameMax / 2) ext.clear();
  for (int n = 1;; ++n) {
    const std::string suffix = "(" + std::to_string(n) + ")";
    // Starts again from the full stem each round, since the suffix grows from "(9)" to "(10)" and
    // the cut may have to move.
    std::string base = stem;
    if (base.size() + suffix.size() + ext.size() > kNameMax) {
      // A 251-byte stem with ".jpg" fills 255 bytes, so "(1)" leaves 255 - 3 - 4 = 248 for the
      // stem. base[248] is then the first byte dropped; while it is a UTF-8 continuation byte, the
      // cut moves back to the start of that character.
      size_t keep = kNameMax - suffix.size() - ext.size();
      while (keep > 0 && (static_cast<uint8_t>(base[keep]) & 0xC0) == 0x80) --keep;
      base.resize(keep);
    }
    std::string candidate = dir + "/" + base + suffix + ext;
    if (!Exists(candidate)) return candidate;
  }
}

// Has a lasting effect: a missing destination folder is created and stays, even if the write test
// then fails.
int32_t CheckDestinationWritable(const std::string& destinationFolder) {
  std::error_code ec;
  std::filesystem::create_directories(destinationFolder, ec);
  if (ec) return FromErrno(ec.value());
  if (!std::filesystem::is_directory(destinationFolder, ec)) return kPathNotFound;
  // Creating a file proves more than access(2) does (read-only mounts, full disks, ACLs).
  std::string probe = destinationFolder + "/.kestrune-write-test-" + std::to_string(::getpid());
  // O_EXCL refuses a name that already exists, so the unlink below removes only the file made
  // here.
  UniqueFd fd = UniqueFd::Open(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return FromErrno(errno);
  fd.reset();
  ::unlink(probe.c_str());
  return kOk;
}

RecoverySummary RecoverFiles(const std::string& destinationFolder,
                             const std::vector<RecoverySource>& sources,
                             const std::vector<FoundFile>& records, IRecoveryView* view,
                             JobControl& control) {
  return RecoverFiles(
      destinationFolder, records.size(),
      [&](size_t i, FoundFile& out) -> IFileRecoveryParse* {
        out = records[i];
        // The first source with the record's drive letter wins; without a match the null engine
        // makes this file fail, and the run goes on.
        for (const auto& s : sources)
          if (s.driveLetter == out.driveLetter) return s.engine;
        return nullptr;
      },
      view, control);
}

RecoverySummary RecoverFiles(const std::string& destinationFolder, const ResultSet& found,
                             const std::vector<uint32_t>& rows, IRecoveryView* view,
                             JobControl& control) {
  return RecoverFiles(
      destinationFolder, rows.size(),
      [&](size_t i, FoundFile& out) -> IFileRecoveryParse* {
        // A record that cannot be read back yields no engine, so it counts as a failed file and
        // does not end the run.
        return found.record(rows[i], out) == kOk ? found.engine(rows[i]) : nullptr;
      },
      view, control);
}

RecoverySummary RecoverFiles(const std::string& destinationFolder, size_t count,
                             const RecordAt& recordAt, IRecoveryView* view, JobControl& control) {
  return RecoverFiles(destinationFolder, count, recordAt, nullptr, view, control);
}

std::string FolderKeepingPathFor(const std::string& destinationFolder, const std::string& folderPath,
                                 const FoundFile& record) {
  std::string out = destinationFolder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Every folder name comes from the disk: each becomes one sanitised component, so that no
  // name can climb out of the destination.
  size_t begin = 0;
  while (begin < folderPath.size()) {
    size_t end = folderPath.find('/', begin);
    if (end == std::string::npos) end = folderPath.size();
    // Empty components are skipped, so "DCIM//100CANON/" gives the same folders as
    // "DCIM/100CANON".
    if (end > begin) out += "/" + SanitizeFileName(std::string_view(folderPath).substr(begin, end - begin));
    begin = end + 1;
  }
  return out + "/" + SanitizeFileName(RecordName(record));
}

RecoverySummary RecoverFiles(const std::string& destinationFolder, size_t count,
                             const RecordAt& recordAt, const DestinationOf& destinationOf,
                             IRecoveryView* view, JobControl& control, RecoveryJournal* journal) {
  RecoverySummary summary;
  summary.total = static_cast<uint32_t>(count);
  WorkerState st{view, &control, &summary, {}, 0, false};
  std::string folder = destinationFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The depth of the destination folder, so that a recovered folder's own tree starts there.
  const auto baseDepth = static_cast<uint32_t>(std::count(folder.begin(), folder.end(), '/'));
  std::string madeFolder;  // the last category folder made: one mkdir per folder, not per file
  std::unordered_set<std::string> writtenNow;  // paths this run put files at

  FoundFile record;
  // The digests of the bytes written for the current file, when the view wants them; hashed
  // beside the copy, on a thread of their own.
  const bool hashFiles = view && view->wantsDigests();
  FileDigests digests(hashFiles ? FileDigests::Mode::kBackground : FileDigests::Mode::kInline);
  for (size_t i = 0; i < count; ++i) {
    IFileRecoveryParse* engine = recordAt(i, record);
    if (std::string earlier; journal && engine && journal->recoveredBefore(record, earlier)) {
      FileResult result{earlier, kOk, "Recovered before", {}};
      result.before = true;
      ++summary.done;
      ++summary.before;
      summary.results.push_back(result);
      if (view) {
        view->onFileDone(result);
        if (hashFiles) HashFile(earlier, digests, control);
        view->onFileRecord(record, engine, result, digests);
        view->onProgress(100, earlier, summary.done, summary.total, summary.failed);
      }
      if (control.shouldStop()) {
        summary.cancelled = true;
        break;
      }
      continue;
    }
    const std::string wanted =
        destinationOf ? destinationOf(i, record) : DestinationPathFor(folder, record);
    std::string path = UniquePath(wanted);
    if (journal && engine) journal->noteWriting(record, path);
    st.currentPath = path;
    st.lastError = 0;
    st.reported = false;
    int32_t rc = kInvalidParameter;
    digests.reset();
    std::vector<ByteRange> unreadable;
    if (engine) {
      rc = engine->SetCallbacks(nullptr, OnFileProgress, &st, 100);
      if (rc == kOk) {
        const std::string parent = std::filesystem::path(path).parent_path().string();
        if (parent != madeFolder) {
          std::error_code ec;
          std::filesystem::create_directories(parent, ec);
          // What a recovery killed in the middle of a copy left there goes first.
          RemoveStalePartialFiles(parent);
          madeFolder = parent;
        }
        // Unreadable sectors become zeros at their place in the file, and are told apart.
        DamageScope scope;
        std::optional<WriteDigestScope> hashing;
        if (hashFiles) hashing.emplace(digests);
        rc = engine->Recover(record, path, baseDepth);
        unreadable = scope.fileRanges();
      }
    }
    // A stop that came once the file was in place still counts the file: the summary tells
    // what is on disk.
    const bool stopped = rc == kCancelled || control.cancel;
    if (stopped && (rc != kOk || st.lastError != kOk)) {
      summary.cancelled = true;
      break;
    }
    FileResult result{path, rc != kOk ? rc : st.lastError, {}, std::move(unreadable)};
    result.message = result.error != kOk ? ResultText(result.error)
                     : result.unreadable.empty() ? std::string("Success")
                                                 : DamageText(result.unreadable);
    // The file under the found name is the very same, left by an earlier run (one the journal
    // does not know of, or one started afresh): no "(1)" copy is kept beside it. Two found
    // files of this run keep a copy each, even when equal.
    if (result.error == kOk && path != wanted && !writtenNow.count(wanted) &&
        SameBytes(path, wanted) && ::unlink(path.c_str()) == 0) {
      result.path = wanted;
      result.before = true;
      result.message = "Recovered before";
      ++summary.before;
      if (journal) journal->noteWriting(record, wanted);
    }
    if (result.error == kOk && !result.before) writtenNow.insert(result.path);
    ++summary.done;
    if (result.error != kOk) ++summary.failed;
    if (result.damaged()) ++summary.damaged;
    if (result.error == kOk && ContentOverwritten(record)) ++summary.overwritten;
    summary.results.push_back(result);
    if (view) {
      control.waitWhilePaused();
      view->onFileDone(result);
      view->onFileRecord(record, engine, result, digests);
      view->onProgress(100, path, summary.done, summary.total, summary.failed);
    }
    if (stopped) {
      summary.cancelled = true;
      break;
    }
  }
  control.done = true;
  return summary;
}

}  // namespace kestrune
