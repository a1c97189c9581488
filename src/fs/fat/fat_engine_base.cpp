/*
 * Copies file data out of a FAT volume, either into recovered files and folder trees or into a
 * preview file or buffer. Both ways run through StreamData, which walks a record's clusters and
 * hands each piece to a sink; the sink writes or copies it and reports progress. A non-zero answer
 * from the sink stops the walk and becomes the result, which is how a callback cancels. Folder
 * recovery takes its children from the scan log, not from the volume.
 */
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
#include "results/scan_job_store.h"

namespace kestrune::fat {
namespace {

constexpr size_t kMaxQueuedFolders = 1'000'000;  // a hostile log cannot make Recover endless
constexpr size_t kMaxPathBytes = 4000;

// Creates a folder with its missing parents; an existing one is fine.
int32_t MakeFolders(const std::filesystem::path& p) {
  // The parent path of a bare file name is empty; there is nothing to create then.
  if (p.empty()) return kOk;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p)) return FromErrno(ec.value());
  return kOk;
}

}  // namespace

int32_t FatEngineBase::ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst) {
  if (count == 0) return kOk;
  // Keeps the byte offset sector * bps_ from wrapping to a place near the start of the device.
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

template <typename Sink>
int32_t FatEngineBase::StreamData(const FoundFile& record, uint64_t limit, Sink&& sink) {
  const uint32_t clusterBytes = record.clusterBytes;
  // Clusters must be whole sectors and at least one of them, so spc below is never zero and the
  // buffer stays within the size limit.
  if (clusterBytes > kMaxClusterBytes || clusterBytes < bps_ || clusterBytes % bps_ != 0)
    return kBadClusterSize;
  const uint32_t spc = clusterBytes / bps_;
  const uint64_t size = record.fileSize;  // packed field: copied, never bound
  uint64_t left = std::min(size, limit);
  if (left == 0) return kOk;
  uint32_t c = record.firstUnit;
  // Cluster 0 and 1 hold no file data; reading them would hand out the root directory.
  if (c < 2) return kReadFault;
  std::vector<uint32_t> plan;
  PlannedClusters(record, plan);
  size_t planned = 0;
  // A plan replaces the record's own first cluster as well, since it lists the first one included.
  if (!plan.empty()) c = plan[0];
  std::vector<uint8_t> buf(clusterBytes);
  std::unordered_set<uint32_t> seen;
  while (left > 0) {
    uint64_t sector = record.volumeStart + record.dataAreaStart + uint64_t{c - 2} * spc;
    // The last cluster is read only as far as the file needs. With 4096-byte clusters and 512-byte
    // sectors, a file of 5000 bytes reads 8 sectors, then 2 for the 904 bytes left, of which the
    // sink gets just 904.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(spc, (left + bps_ - 1) / bps_));
    // The order matters: once sector is known not to lie past the end, volumeEnd() - sector cannot
    // wrap.
    if (sector < partStart_ || sector > volumeEnd() || n > volumeEnd() - sector)
      return kReadFault;  // the file's clusters left the volume
    int32_t r = ReadAbs(sector, n, buf.data());
    if (r != kOk) return r;
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{n} * bps_));
    left -= take;
    if (int32_t s = sink(buf.data(), take); s != 0) return s;
    if (left == 0) break;
    seen.insert(c);
    // After the last planned cluster the walk drops through to the chain rule below, starting from
    // that cluster.
    if (++planned < plan.size()) {
      c = plan[planned];
      continue;
    }
    uint32_t next = DataNextCluster(c);
    // A chain that ends (or loops) before the size is reached goes on with the clusters that
    // follow, as a contiguous file would.
    if (next < 2 || seen.count(next)) next = c + 1;
    if (next < 2) return kReadFault;  // c + 1 wrapped
    c = next;
  }
  return kOk;
}

int32_t FatEngineBase::CopyToFile(const FoundFile& record, const std::string& destination) {
  // O_EXCL makes an existing destination an error, so recovery does not overwrite a file that is
  // already there.
  UniqueFd fd = UniqueFd::Open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return FromErrno(errno);
  auto report = [&](int32_t percent, int32_t error) {
    return fileProgress_ ? fileProgress_(user_, percent, 100, error, destination.c_str()) : 0;
  };
  int32_t result = kOk;
  if (record.clusterBytes > kMaxClusterBytes) {
    result = kBadClusterSize;
  } else if (record.fileSize == 0) {
    result = report(100, 0);
  } else {
    uint64_t written = 0;
    result = StreamData(record, record.fileSize, [&](const uint8_t* p, size_t n) -> int32_t {
      if (int32_t w = WriteAll(fd.get(), p, n); w != kOk) return w;
      written += n;
      // The division is by a non-zero size, because empty files took the branch above.
      return report(static_cast<int32_t>(written * 100 / record.fileSize), 0);
    });
  }
  if (result > 0) report(100, result);
  // Times go on after the last write, since a later write would set the modification time anew.
  ApplyRecordTimes(fd.get(), record);
  fd.reset();
  return result;
}

int32_t FatEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                               uint32_t baseDepth) {
  namespace fs = std::filesystem;
  if (!record.isFolder) {
    if (int32_t r = MakeFolders(fs::path(destinationPath).parent_path()); r != kOk) return r;
    return CopyToFile(record, destinationPath);
  }
  if (int32_t r = MakeFolders(destinationPath); r != kOk) return r;
  // storedPath is the folder that holds this one; the folder's own name is added when it leaves
  // the queue. Only the first item, the requested folder, uses its path as it is.
  struct Queued {
    FoundFile folder;
    std::string storedPath;
  };
  std::deque<Queued> queue;
  queue.push_back({record, destinationPath});
  std::string current = destinationPath;
  bool first = true;
  size_t queuedTotal = 1;
  int32_t result = kOk;
  while (!queue.empty()) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    if (!first) {
      current = q.storedPath + "/" +
                SanitizeFileName(std::string_view(q.folder.name, strnlen(q.folder.name, 260)));
    }
    first = false;
    uint32_t separators = 0;
    // The last character is left out so that a trailing slash does not count as a level. With
    // baseDepth 2, "/out/a/b" has 3 separators and gives depth 1, the depth under which the log
    // files the children.
    for (size_t i = 0; i + 1 < current.size(); ++i)
      if (current[i] == '/' || current[i] == '\\') ++separators;
    uint32_t depth = separators >= baseDepth ? separators - baseDepth : 0;
    std::vector<FoundFile> children;
    result = ListChildren(&q.folder, depth, children);
    for (const FoundFile& child : children) {
      std::string dest =
          current + "/" + SanitizeFileName(std::string_view(child.name, strnlen(child.name, 260)));
      // A path that is too long skips this child, and for a folder everything below it too.
      if (dest.size() > kMaxPathBytes) continue;
      if (child.isFolder) {
        MakeFolders(dest);
        if (queuedTotal < kMaxQueuedFolders) {
          queue.push_back({child, current});
          ++queuedTotal;
        }
      } else {
        result = CopyToFile(child, dest);
        if (result == kCancelled) return result;
      }
    }
  }
  return result;
}

// An extension or name for which PreviewTempName gives a name goes to a temporary file; an empty
// answer selects the caller's buffer. On return tempPath is non-empty only when the whole copy
// succeeded.
int32_t FatEngineBase::ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                                    uint32_t& byteCount, DataProgressCallback progress,
                                    void* user) {
  if (!record) return kInvalidParameter;
  const std::string name(record->name, strnlen(record->name, sizeof record->name));
  const std::string tempName = PreviewTempName(name);
  auto report = [&](int32_t percent, int32_t error) {
    return progress ? progress(user, percent, error) : 0;
  };
  UniqueFd fd;
  tempPath.clear();
  if (!tempName.empty()) {
    std::string folder =
        TempFolder();
    if (int32_t r = MakeFolders(folder); r != kOk) return r;
    std::string path = folder + "/" + tempName;
    if (path.size() > kMaxPathBytes) return kInvalidParameter;
    ::unlink(path.c_str());
    // Preview copies may hold private data: readable by the user only.
    fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return FromErrno(errno);
    tempPath = path;
  }
  int32_t result = kOk;
  uint32_t placed = 0;
  const uint64_t fileSize = record->fileSize;
  if (record->clusterBytes > kMaxClusterBytes) {
    result = kBadClusterSize;
  } else {
    // In buffer mode byteCount is the capacity on entry and caps the amount, which keeps the
    // memcpy below within the buffer; a null buffer counts as capacity 0.
    const uint64_t amount =
        fd.valid() ? fileSize : std::min<uint64_t>(fileSize, buffer ? byteCount : 0);
    if (amount == 0) {
      result = report(100, 0);
    } else {
      uint64_t done = 0;
      result = StreamData(*record, amount, [&](const uint8_t* p, size_t n) -> int32_t {
        if (fd.valid()) {
          if (int32_t w = WriteAll(fd.get(), p, n); w != kOk) return w;
        } else {
          std::memcpy(buffer + done, p, n);
          placed += static_cast<uint32_t>(n);
        }
        done += n;
        return report(static_cast<int32_t>(done * 100 / amount), 0);
      });
    }
  }
  if (result > 0) report(100, result);
  // Remembered now because resetting the descriptor below makes it invalid, and byteCount still
  // depends on the mode.
  const bool toFile = fd.valid();
  if (toFile) {
    fd.reset();
    if (result != kOk) {
      ::unlink(tempPath.c_str());
      tempPath.clear();
    }
  }
  byteCount = toFile ? 0 : placed;
  return result;
}

}  // namespace kestrune::fat
