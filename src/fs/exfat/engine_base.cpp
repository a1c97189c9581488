// Browsing of the scan log and the data of found exFAT files: recovery of files and whole
// folders, preview reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>

#include "core/file_io.h"
#include "core/result_codes.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "fs/exfat/engine_base.h"
#include "fs/exfat/entry_set.h"
#include "fs/exfat/boot_sector.h"
#include "results/categories.h"

namespace kestrune::exfat {

namespace {

constexpr size_t kMaxQueuedFolders = 1'000'000;  // a hostile log cannot make Recover endless
constexpr size_t kMaxPathBytes = 4000;
constexpr uint64_t kMaxRunBytes = 1u << 20;  // contiguous clusters are read up to 1 MiB at once

// A folder that already exists counts as success, even when create_directories reports an error
// for it.
int32_t MakeFolders(const std::filesystem::path& p) {
  if (p.empty()) return kOk;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p)) return FromErrno(ec.value());
  return kOk;
}

}  // namespace

int32_t ExFatEngineBase::ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst) {
  if (count == 0) return kOk;
  // Keeps the byte offset sector * bps_ from wrapping round to a low address.
  if (sector > UINT64_MAX / bps_) return kInvalidParameter;
  size_t got = 0;
  return reader_.ReadBytes(dst, size_t{count} * bps_, sector * bps_, &got);
}

void ExFatEngineBase::PlanClusters(const FoundFile&, uint64_t, std::vector<uint32_t>&) {}

RelationKey ExFatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  // A first cluster of 0 stands for the root folder here, so such a record gets the root's key.
  return MakeRelationKey(folder.firstUnit ? folder.firstUnit : RootFolderKey(), depth);
}

bool ExFatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderKey());
}

// Looks up the valid data length on the volume itself, since the record carries only the full
// size. Whenever the entry set cannot be read or matched, the full size is returned, so that
// StreamData blanks nothing it is unsure of.
uint64_t ExFatEngineBase::ValidLengthOf(const FoundFile& record) {
  const uint64_t size = record.fileSize;
  // The set is read again where the scan met it: the first sector holds its File entry.
  const uint32_t count = static_cast<uint32_t>((bps_ + kMaxSetBytes + bps_ - 1) / bps_);
  const uint64_t at = record.locationSector;
  // The order matters: at must be known to lie below volumeEnd() before it is subtracted from it.
  if (at < partStart_ || at >= volumeEnd() || count > volumeEnd() - at) return size;
  std::vector<uint8_t> buf(size_t{count} * bps_);
  if (ReadAbs(at, count, buf.data()) != kOk) return size;
  const Bytes b(buf);
  // The set must start in the first sector but may run on into the following ones, which is why
  // the subspan is not cut at bps_.
  for (size_t off = 0; off < bps_; off += kEntryBytes) {
    if (LiveType(EntryType(b.subspan(off))) != kTypeFile) continue;
    EntrySet set;
    SetStatus st = ParseEntrySet(b.subspan(off), set);
    if (st != SetStatus::kOk) continue;
    // Several sets can start in one sector; first cluster and length together pick the one this
    // record came from.
    if (set.firstCluster == record.firstUnit && set.dataLength == size)
      return std::min(set.validDataLength, size);
  }
  return size;
}

// Checks the record's geometry and works out which clusters hold its first `bytes` bytes.
// StreamData relies on these checks for its divisions and sector arithmetic.
int32_t ExFatEngineBase::PlanData(const FoundFile& record, uint64_t bytes, DataPlan& plan) {
  plan.clusterBytes = record.clusterBytes;
  if (plan.clusterBytes > kMaxClusterBytes || plan.clusterBytes < bps_ ||
      plan.clusterBytes % bps_ != 0)
    return kBadClusterSize;
  plan.spc = plan.clusterBytes / bps_;
  plan.base = record.volumeStart + record.dataAreaStart;
  plan.first = record.firstUnit;
  // Leaves before the first-cluster check: an empty file may have no cluster at all.
  if (bytes == 0) return kOk;
  // Clusters 0 and 1 hold no file data.
  if (plan.first < kFirstCluster) return kReadFault;
  const uint32_t flags = record.isDeleted;
  plan.valid = (flags & kRecordShortValid) ? ValidLengthOf(record) : uint64_t{record.fileSize};
  // Rounded up: 5000 bytes in 4096-byte clusters need 2.
  plan.needed = (bytes + plan.clusterBytes - 1) / plan.clusterBytes;
  // A chain that ends before the size is reached goes on with the clusters that follow, as a
  // contiguous file would.
  if (!(flags & kRecordNoFatChain)) PlanClusters(record, plan.needed, plan.chain);
  return kOk;
}

// Hands the first min(size, limit) bytes to the sink in order, one contiguous run at a time. A
// nonzero value from the sink stops the stream and is returned unchanged, which is how write
// errors and a callback's wish to stop reach the caller.
template <typename Sink>
int32_t ExFatEngineBase::StreamData(const FoundFile& record, uint64_t limit, Sink&& sink) {
  const uint64_t size = record.fileSize;  // packed fields: copied, never bound
  uint64_t left = std::min(size, limit);
  DataPlan plan;
  if (int32_t r = PlanData(record, left, plan); r != kOk || left == 0) return r;
  const uint32_t clusterBytes = plan.clusterBytes, spc = plan.spc;
  const uint64_t base = plan.base, valid = plan.valid, needed = plan.needed;
  auto clusterAt = [&plan](uint64_t i) { return plan.clusterAt(i); };
  // With 4 KiB clusters a run is at most 256 clusters; clusters above 1 MiB would give 0, so at
  // least one is read.
  const uint64_t maxRun = std::max<uint64_t>(kMaxRunBytes / clusterBytes, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(maxRun, needed) * clusterBytes));
  uint64_t done = 0;
  for (uint64_t i = 0; left > 0;) {
    const uint64_t c = clusterAt(i);
    uint64_t run = 1;
    while (run < maxRun && i + run < needed && clusterAt(i + run) == c + run) ++run;
    const uint64_t sector = base + (c - kFirstCluster) * spc;
    // The last run is cut to the sectors still needed: 5000 bytes left in two 4096-byte clusters
    // take 10 sectors of 512 bytes, not 16.
    const uint64_t n = std::min<uint64_t>(run * spc, (left + bps_ - 1) / bps_);
    if (sector < partStart_ || sector > volumeEnd() || n > volumeEnd() - sector)
      return kReadFault;  // the file's clusters left the volume
    if (int32_t r = ReadAbs(sector, static_cast<uint32_t>(n), buf.data()); r != kOk) return r;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n * bps_));
    // Past the valid data length a file reads as zeros, whatever the clusters still hold.
    if (done + take > valid) {
      // With 4096 bytes done and 5000 valid, zeroing starts at byte 904 of this block; once done
      // has passed valid, the whole block is zeroed.
      const size_t from = valid > done ? static_cast<size_t>(valid - done) : 0;
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(from),
                buf.begin() + static_cast<std::ptrdiff_t>(take), 0);
    }
    left -= take;
    done += take;
    if (int32_t s = sink(buf.data(), take); s != 0) return s;
    i += run;
  }
  return kOk;
}

// Never overwrites: O_EXCL makes an existing destination an error. A copy that stops midway stays
// on disk with what was written.
int32_t ExFatEngineBase::CopyToFile(const FoundFile& record, const std::string& destination) {
  UniqueFd fd = UniqueFd::Open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return FromErrno(errno);
  auto report = [&](int32_t percent, int32_t error) {
    return fileProgress_ ? fileProgress_(user_, percent, 100, error, destination.c_str()) : 0;
  };
  int32_t result = kOk;
  const uint64_t size = record.fileSize;
  // Tested before the size, because an empty file never reaches the same check in PlanData.
  if (record.clusterBytes > kMaxClusterBytes) {
    result = kBadClusterSize;
  } else if (size == 0) {
    result = report(100, 0);
  } else {
    uint64_t written = 0;
    result = StreamData(record, size, [&](const uint8_t* p, size_t n) -> int32_t {
      if (int32_t w = WriteAll(fd.get(), p, n); w != kOk) return w;
      written += n;
      // The callback's answer becomes the sink's result, so any nonzero value ends the copy.
      return report(static_cast<int32_t>(written * 100 / size), 0);
    });
  }
  // The callback hears of positive results only, and its answer no longer matters.
  if (result > 0) report(100, result);
  // Set after the last write, which would otherwise move the modification time again.
  ApplyRecordTimes(fd.get(), record);
  return result;
}

int32_t ExFatEngineBase::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  // An engine that is already open keeps its reader; the new path is not looked at.
  if (open_) return kOk;
  SectorReader r;
  if (int32_t e = r.OpenImageReader(imagePath); e != kOk) return e;
  return OpenReader(std::move(r), 0, 0, driveLetter);
}

int32_t ExFatEngineBase::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                       uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  SectorReader r;
  // The reader is opened as a local and moved on only when that worked, so a failure here leaves
  // the engine as it was.
  if (int32_t e = r.OpenDiskReader(diskNumber); e != kOk) return e;
  return OpenReader(std::move(r), firstSector, sectorCount, driveLetter);
}

// A single file is copied to destinationPath itself. A folder is walked breadth first through a
// queue instead of by recursion, so deep nesting costs no stack.
int32_t ExFatEngineBase::Recover(const FoundFile& record, const std::string& destinationPath,
                                    uint32_t baseDepth) {
  namespace fs = std::filesystem;
  if (!record.isFolder) {
    if (int32_t r = MakeFolders(fs::path(destinationPath).parent_path()); r != kOk) return r;
    return CopyToFile(record, destinationPath);
  }
  if (int32_t r = MakeFolders(destinationPath); r != kOk) return r;
  struct Queued {
    FoundFile folder;
    // The path of the parent; the folder's own name is added when it leaves the queue.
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
    // The top folder is written under destinationPath as given, so the caller's choice of name
    // wins over the record's.
    if (!first) current = q.storedPath + "/" + SanitizeFileName(RecordName(q.folder));
    first = false;
    uint32_t separators = 0;
    // A separator at the very end does not count: "/a/b/" has 2, which with a baseDepth of 1 gives
    // depth 1.
    for (size_t i = 0; i + 1 < current.size(); ++i)
      if (current[i] == '/' || current[i] == '\\') ++separators;
    const uint32_t depth = separators >= baseDepth ? separators - baseDepth : 0;
    std::vector<FoundFile> children;
    result = ListChildren(&q.folder, depth, children);
    for (const FoundFile& child : children) {
      const std::string dest = current + "/" + SanitizeFileName(RecordName(child));
      // Skipping a folder here also skips everything below it.
      if (dest.size() > kMaxPathBytes) continue;
      if (child.isFolder) {
        // Made before the limit is tested, so a folder that is not queued still appears, though
        // empty.
        MakeFolders(dest);
        if (queuedTotal < kMaxQueuedFolders) {
          queue.push_back({child, current});
          // Counts every folder ever queued, not the queue's present length, so a log whose
          // folders contain each other still comes to an end.
          ++queuedTotal;
        }
      } else {
        result = CopyToFile(child, dest);
        // Only cancelling ends the walk; after another error the next file is tried, and result
        // then holds the later outcome.
        if (result == kCancelled) return result;
      }
    }
  }
  return result;
}

// Fills either a temporary file, when PreviewTempName yields a name, or the caller's buffer. On
// entry byteCount is the buffer's capacity; on return it is the number of bytes placed there, or 0
// when a file was written.
int32_t ExFatEngineBase::ReadFileData(const FoundFile* record, std::string& tempPath,
                                         uint8_t* buffer, uint32_t& byteCount,
                                         DataProgressCallback progress, void* user) {
  if (!record) return kInvalidParameter;
  const std::string tempName = PreviewTempName(RecordName(*record));
  auto report = [&](int32_t percent, int32_t error) {
    return progress ? progress(user, percent, error) : 0;
  };
  UniqueFd fd;
  tempPath.clear();
  if (!tempName.empty()) {
    const std::string folder = TempFolder();
    if (int32_t r = MakeFolders(folder); r != kOk) return r;
    const std::string path = folder + "/" + tempName;
    // Tested before the unlink below, which clears away an earlier preview of the same name that
    // O_EXCL would refuse.
    if (path.size() > kMaxPathBytes) return kInvalidParameter;
    ::unlink(path.c_str());
    // Preview copies may hold private data: readable by the user only.
    fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return FromErrno(errno);
    // Set only once the file is open, so the earlier returns leave the caller an empty path.
    tempPath = path;
  }
  int32_t result = kOk;
  uint32_t placed = 0;
  const uint64_t fileSize = record->fileSize;
  if (record->clusterBytes > kMaxClusterBytes) {
    result = kBadClusterSize;
  } else {
    // Without a file or a buffer the amount is 0, which counts as done at once.
    const uint64_t amount =
        fd ? fileSize : std::min<uint64_t>(fileSize, buffer ? byteCount : 0);
    if (amount == 0) {
      result = report(100, 0);
    } else {
      uint64_t done = 0;
      result = StreamData(*record, amount, [&](const uint8_t* p, size_t n) -> int32_t {
        if (fd) {
          if (int32_t w = WriteAll(fd.get(), p, n); w != kOk) return w;
        } else {
          // Stays within the buffer because StreamData delivers no more than amount, which is
          // capped at byteCount.
          std::memcpy(buffer + done, p, n);
          placed += static_cast<uint32_t>(n);
        }
        done += n;
        return report(static_cast<int32_t>(done * 100 / amount), 0);
      });
    }
  }
  if (result > 0) report(100, result);
  // Remembered now, as reset() below makes the descriptor invalid.
  const bool toFile = fd.valid();
  if (toFile) {
    fd.reset();
    // A failed or cancelled preview file is removed, while a partly filled buffer keeps its bytes
    // and their count.
    if (result != kOk) {
      ::unlink(tempPath.c_str());
      tempPath.clear();
    }
  }
  byteCount = toFile ? 0 : placed;
  return result;
}

}  // namespace kestrune::exfat
