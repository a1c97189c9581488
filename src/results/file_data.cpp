// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/file_data.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include "core/file_io.h"
#include "core/read_damage.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "results/categories.h"

namespace kestrune {
namespace {

constexpr size_t kMaxQueuedFolders = 1'000'000;  // a hostile log cannot make a folder endless
constexpr size_t kMaxPathBytes = 4000;           // well inside PATH_MAX, with room for "(n)"

int32_t Percent(uint64_t done, uint64_t of) {
  return of == 0 ? 100 : static_cast<int32_t>(std::min<uint64_t>(done, of) * 100 / of);
}

// Bytes put into the buffer that no read filled: what a DamageScope noted there before goes.
void Overwritten(const uint8_t* p, size_t n) {
  if (DamageScope* d = DamageScope::current()) d->forget(p, n);
}

// The first `size` bytes of the runs written to `fd`, progress told as they go and once more
// with the error of a copy that failed.
template <typename Tell>
int32_t WriteRuns(SectorReader& reader, const std::vector<FileExtent>& runs, uint64_t size, int fd,
                  Tell& tell) {
  int32_t result = kOk;
  if (size == 0) {
    result = tell(100, kOk);
  } else {
    uint64_t written = 0;
    result = ReadRuns(reader, runs, size, [&](const uint8_t* p, size_t n) -> int32_t {
      if (const int32_t w = WriteAll(fd, p, n); w != kOk) return w;
      written += n;
      return tell(Percent(written, size), kOk);
    });
  }
  if (result > 0) tell(100, result);
  return result;
}

}  // namespace

uint64_t RunsLength(const std::vector<FileExtent>& runs) {
  uint64_t n = 0;
  for (const FileExtent& r : runs) n += r.length;
  return n;
}

int32_t ReadRuns(SectorReader& reader, const std::vector<FileExtent>& runs, uint64_t limit,
                 const DataSink& sink) {
  uint64_t expected = 0;
  for (const FileExtent& r : runs) {
    if (r.fileOffset != expected || r.length > UINT64_MAX - expected) return kInvalidParameter;
    if (r.kind == FileExtent::kResident && r.resident.size() < r.length) return kInvalidParameter;
    expected += r.length;
  }
  // Placed bytes are read in whole sectors, as a device wants them: the last sector of a file
  // is read whole and only the file's part of it handed on.
  const uint64_t ss = std::max<uint32_t>(1, reader.deviceSectorSize());
  std::vector<uint8_t> buf;
  uint64_t done = 0;
  for (const FileExtent& r : runs) {
    for (uint64_t at = 0; at < r.length && done < limit;) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>({r.length - at, limit - done, kDataPieceBytes}));
      size_t want = n;
      if (r.kind == FileExtent::kPlaced && (r.imageOffset + at) % ss == 0)
        want = static_cast<size_t>((n + ss - 1) / ss * ss);
      if (buf.size() < want) buf.resize(std::max<size_t>(want, 65536));
      size_t got = n;
      int32_t failed = kOk;
      if (r.kind == FileExtent::kPlaced) {
        if (r.imageOffset > UINT64_MAX - at) return kReadFault;
        size_t read = 0;
        if (reader.ReadBytes(buf.data(), want, r.imageOffset + at, &read) != kOk || read < want) {
          // Whole sectors only: a sector read in part is no sector read.
          read = read / ss * ss;
          failed = kReadFault;
        }
        got = std::min(read, n);
      } else if (r.kind == FileExtent::kSparse) {
        Overwritten(buf.data(), n);
        std::memset(buf.data(), 0, n);
      } else {
        Overwritten(buf.data(), n);
        std::memcpy(buf.data(), r.resident.data() + at, n);
      }
      if (got > 0) {
        if (const int32_t answer = sink(buf.data(), got); answer != 0) return answer;
      }
      if (failed != kOk) return failed;
      at += n;
      done += n;
    }
  }
  return kOk;
}

std::string PartialFileName() {
  static std::atomic<uint64_t> next{0};
  return std::string(kPartialFilePrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(next.fetch_add(1)) + kPartialFileSuffix;
}

int32_t PlaceWholeFile(const std::string& temp, const std::string& destination) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
    return kOk;
  if (errno != EINVAL && errno != ENOSYS) return FromErrno(errno);
  // A file system without the no-replace rename (FAT through some drivers, network ones): a
  // hard link never replaces either, and where there are none, a name that is free is taken.
  if (::link(temp.c_str(), destination.c_str()) == 0) {
    ::unlink(temp.c_str());
    return kOk;
  }
  if (errno == EEXIST) return kFileExists;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) return kFileExists;
  return ::rename(temp.c_str(), destination.c_str()) == 0 ? kOk : FromErrno(errno);
}

int32_t CopyRunsToFile(SectorReader& reader, const FoundFile& record,
                       const std::vector<FileExtent>& runs, const std::string& destination,
                       const CopyProgress& progress) {
  auto tell = [&](int32_t percent, int32_t error) {
    return progress ? progress(percent, error) : 0;
  };
  // Written under a name of its own in the same folder and renamed once whole: the found name
  // only ever holds a whole file (or a damaged one, zeros where sectors could not be read); a
  // copy that fails, is stopped or is killed leaves no file under it.
  const std::filesystem::path target(destination);
  struct stat there {};
  if (::lstat(destination.c_str(), &there) == 0) {
    tell(100, kFileExists);
    return kFileExists;
  }
  const std::string temp = (target.parent_path() / PartialFileName()).string();
  UniqueFd fd = UniqueFd::Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) {
    const int32_t err = FromErrno(errno);
    tell(100, err);
    return err;
  }
  const uint64_t fileSize = record.fileSize;  // a packed field: copied, never bound
  const uint64_t size = std::min(fileSize, RunsLength(runs));
  int32_t result = WriteRuns(reader, runs, size, fd.get(), tell);
  ApplyRecordTimes(fd.get(), record);
  // A full disk may show only when the last pages are written out.
  if (!fd.close() && result == kOk) {
    result = FromErrno(errno);
    tell(100, result);
  }
  if (result == kOk) {
    result = PlaceWholeFile(temp, destination);
    if (result != kOk) tell(100, result);
  }
  if (result != kOk) ::unlink(temp.c_str());
  return result;
}

int32_t RemoveStalePartialFiles(const std::string& folder) {
  std::error_code ec;
  int32_t removed = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPartialFilePrefix, 0) != 0 || name.size() < sizeof kPartialFileSuffix ||
        name.compare(name.size() - (sizeof kPartialFileSuffix - 1), std::string::npos,
                     kPartialFileSuffix) != 0)
      continue;
    // A copy of a process still running (another recovery into the same folder) is its own.
    const long pid = std::strtol(name.c_str() + sizeof kPartialFilePrefix - 1, nullptr, 10);
    if (pid == ::getpid()) continue;
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int32_t PreviewRuns(SectorReader& reader, const FoundFile& record,
                    const std::vector<FileExtent>& runs, const std::string& tempFolder,
                    std::string& tempPath, uint8_t* buffer, uint32_t& byteCount,
                    DataProgressCallback progress, void* user) {
  tempPath.clear();
  const uint32_t capacity = byteCount;
  byteCount = 0;
  auto tell = [&](int32_t percent, int32_t error) {
    return progress ? progress(user, percent, error) : 0;
  };
  const uint64_t fileSize = record.fileSize;  // a packed field: copied, never bound
  const uint64_t size = std::min(fileSize, RunsLength(runs));
  const std::string tempName = PreviewTempName(RecordName(record));
  if (tempName.empty()) {
    if (!buffer && capacity) return kInvalidParameter;
    const uint64_t amount = std::min<uint64_t>(size, buffer ? capacity : 0);
    uint32_t placed = 0;
    int32_t result = kOk;
    if (amount == 0) {
      result = tell(100, kOk);
    } else {
      // Nothing past a full buffer is read.
      result = ReadRuns(reader, runs, amount, [&](const uint8_t* p, size_t n) -> int32_t {
        std::memcpy(buffer + placed, p, n);
        placed += static_cast<uint32_t>(n);
        return tell(Percent(placed, amount), kOk);
      });
    }
    if (result > 0) tell(100, result);
    byteCount = placed;
    return result;
  }
  if (const int32_t r = MakeFolders(tempFolder); r != kOk) return r;
  std::string path = tempFolder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += tempName;
  if (path.size() > kMaxPathBytes) return kInvalidParameter;
  ::unlink(path.c_str());
  // Preview copies may hold private data: readable by the user only, and created afresh.
  UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    const int32_t err = FromErrno(errno);
    tell(100, err);
    return err;
  }
  const int32_t result = WriteRuns(reader, runs, size, fd.get(), tell);
  fd.reset();
  if (result != kOk) {
    ::unlink(path.c_str());
    return result;
  }
  tempPath = path;
  return kOk;
}

int32_t MakeFolders(const std::filesystem::path& p) {
  if (p.empty()) return kOk;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p)) return FromErrno(ec.value());
  return kOk;
}

uint32_t FolderDepthOf(const std::string& destination, uint32_t baseDepth) {
  uint32_t separators = 0;
  for (size_t i = 0; i + 1 < destination.size(); ++i)
    if (destination[i] == '/' || destination[i] == '\\') ++separators;
  return separators >= baseDepth ? separators - baseDepth : 0;
}

int32_t RecoverFolderTree(const FoundFile& folder, const std::string& destination, uint32_t depth,
                          const FolderTree& tree) {
  if (const int32_t r = MakeFolders(destination); r != kOk) return r;
  struct Queued {
    FoundFile folder;
    std::string path;
    uint32_t depth;
  };
  std::deque<Queued> queue;
  queue.push_back({folder, destination, depth});
  size_t queuedTotal = 1;
  int32_t result = kOk;
  while (!queue.empty()) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    std::vector<FoundFile> children;
    result = tree.children(q.folder, q.depth, children);
    for (const FoundFile& child : children) {
      const std::string dest = q.path + "/" + SanitizeFileName(RecordName(child));
      if (dest.size() > kMaxPathBytes) continue;
      if (child.isFolder) {
        MakeFolders(dest);
        if (queuedTotal < kMaxQueuedFolders) {
          queue.push_back({child, dest, q.depth + 1});
          ++queuedTotal;
        }
      } else {
        result = tree.copyFile(child, dest);
        if (result == kCancelled) return result;
      }
    }
  }
  return result;
}

}  // namespace kestrune
