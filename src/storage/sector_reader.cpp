// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/sector_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/read_damage.h"
#include "core/result_codes.h"
#include "storage/boot_sector.h"
#include "storage/disk_registry.h"
#include "storage/ewf_source.h"
#include "storage/partition_table.h"

namespace kestrune {
namespace {

// Errors of the medium under a readable device (a sector that cannot be read), as opposed to
// a device that is gone or a call that went wrong.
bool IsMediaError(int64_t n) {
  return n == -EIO || n == -EILSEQ || n == -ENODATA || n == -EBADMSG || n == -EREMOTEIO;
}

std::mutex& OpenerLock() {
  static std::mutex lock;
  return lock;
}

DeviceOpener& Opener() {
  static DeviceOpener opener;
  return opener;
}

UniqueFd OpenThroughOpener(const std::string& path) {
  DeviceOpener opener;
  {
    std::lock_guard<std::mutex> hold(OpenerLock());
    opener = Opener();
  }
  return opener ? opener(path) : UniqueFd();
}

}  // namespace

void SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard<std::mutex> hold(OpenerLock());
  Opener() = std::move(opener);
}

UniqueFd OpenForReading(const std::string& path, bool devicesOnly) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY);
  if (fd) return fd;
  const int err = errno;
  if (err != EACCES && err != EPERM) return fd;
  struct stat st {};
  if (!devicesOnly || (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)))
    fd = OpenThroughOpener(path);
  errno = err;
  return fd;
}

int64_t FdByteSource::ReadAt(void* dst, size_t len, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), dst, len, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t MemoryByteSource::ReadAt(void* dst, size_t len, uint64_t offset) {
  if (offset >= bytes_->size()) return 0;
  size_t n = std::min<uint64_t>(len, bytes_->size() - offset);
  std::memcpy(dst, bytes_->data() + offset, n);
  return static_cast<int64_t>(n);
}

void SectorReader::Attach(std::unique_ptr<ByteSource> source, uint64_t totalSectors,
                          uint32_t deviceSectorSize) {
  source_ = std::move(source);
  totalSectors_ = totalSectors;
  deviceSectorSize_ = deviceSectorSize ? deviceSectorSize : 512;
  badKey_ = source_ ? source_->identity() : std::string();
  bad_ = SharedBadSectorMap(badKey_);
  keptStart_ = keptEnd_ = 0;
  kept_.clear();
}

void SectorReader::Close() {
  source_.reset();
  totalSectors_ = 0;
  badKey_.clear();
  bad_ = std::make_shared<BadSectorMap>();
  keptStart_ = keptEnd_ = 0;
  kept_.clear();
}

void SectorReader::setBadSectors(std::shared_ptr<BadSectorMap> map) {
  bad_ = map ? std::move(map) : std::make_shared<BadSectorMap>();
}

int32_t SectorReader::OpenFd(const std::string& path, bool sizeInDeviceSectors,
                             bool deviceOnly) {
  Close();
  UniqueFd fd = OpenForReading(path, deviceOnly);
  if (!fd) return FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
  if (S_ISREG(st.st_mode)) {
    // An EnCase image is read through libewf: its media bytes, not the segment file's.
    uint8_t head[8] = {};
    if (::pread(fd.get(), head, sizeof head, 0) == sizeof head &&
        HasEwfSignature(head, sizeof head)) {
      std::unique_ptr<EwfByteSource> ewf;
      if (int32_t rc = EwfByteSource::Open(path, ewf); rc != kOk) return rc;
      deviceSectorSize_ = 512;
      totalSectors_ = ewf->mediaSize() / deviceSectorSize_;
      badKey_ = BadSectorKeyForFd(fd.get());
      bad_ = SharedBadSectorMap(badKey_);
      keptStart_ = keptEnd_ = 0;
      kept_.clear();
      source_ = std::move(ewf);
      return kOk;
    }
  }
  return OpenDescriptor(std::move(fd), sizeInDeviceSectors);
}

int32_t SectorReader::OpenDescriptor(UniqueFd fd, bool sizeInDeviceSectors) {
  Close();
  if (!fd) return kInvalidParameter;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return FromErrno(errno);
  }
  uint64_t bytes = 0;
  uint32_t sectorSize = 512;
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
      // A device that does not answer the length query is sized by seeking to its end.
      off_t end = ::lseek(fd.get(), 0, SEEK_END);
      if (end < 0) {
        return FromErrno(errno);
      }
      bytes = static_cast<uint64_t>(end);
    }
    int ss = 0;
    if (::ioctl(fd.get(), BLKSSZGET, &ss) == 0 && ss >= 512 && (ss % 512) == 0)
      sectorSize = static_cast<uint32_t>(ss);
  } else {
    bytes = static_cast<uint64_t>(st.st_size);
  }
  badKey_ = BadSectorKeyForFd(fd.get());
  bad_ = SharedBadSectorMap(badKey_);
  keptStart_ = keptEnd_ = 0;
  kept_.clear();
  source_ = std::make_unique<FdByteSource>(std::move(fd));
  deviceSectorSize_ = sizeInDeviceSectors ? sectorSize : 512;
  totalSectors_ = bytes / deviceSectorSize_;
  // A partition table of an image file is read in 512-byte sectors, a device's in its own.
  CoverCutVolume(S_ISBLK(st.st_mode) ? sectorSize : 512);
  return kOk;
}

uint64_t SectorReader::DeclaredEnd(uint64_t offset) {
  const uint64_t whole = totalSectors_ * deviceSectorSize_;
  if (offset >= whole || whole - offset < 512) return 0;
  // Read as every other read is, so that a boot sector that fails on a failing card is asked
  // for once, not at every open.
  std::vector<uint8_t> head(std::min<uint64_t>(kBootProbeBytes, whole - offset));
  size_t got = 0;
  const int32_t rc = ReadBytes(head.data(), head.size(), offset, &got);
  // A recovery may open a reader inside its damage scope: this buffer is not the file's.
  if (DamageScope* damage = DamageScope::current()) damage->forget(head.data(), head.size());
  if (rc != kOk || got < 512) return 0;
  const uint64_t declared = DeclaredVolumeBytes(Bytes(head.data(), got));
  // A length past any card or disk made is a damaged field, not a cut copy.
  constexpr uint64_t kMaxVolumeBytes = 1ull << 50;
  return declared == 0 || declared > kMaxVolumeBytes ? 0 : offset + declared;
}

void SectorReader::CoverCutVolume(uint32_t tableSectorSize) {
  // A copy cut short (a full disk, an interrupted download or dd) holds less than its volume
  // says, and so does a device over such a copy (a loop device) or the last partition of a
  // disk image cut inside it. The reader spans the whole volume, and what the copy lacks is
  // unreadable, as a bad region is: the engines go on past it, files that reach into it are
  // recovered with zeros there, and the scan tells how much is missing.
  const uint64_t whole = totalSectors_ * deviceSectorSize_;
  uint64_t end = DeclaredEnd(0);
  // Only a partition that reaches the end can have lost its tail there: the table cuts its
  // length at the end (one that ends before it and whose file system claims more was made
  // too small, and what follows it is not its own).
  PartitionTable table;
  if (end == 0 && ReadPartitionTable(*this, tableSectorSize, &table) == kOk) {
    const uint64_t lastSector = whole / tableSectorSize;
    for (const PartitionEntry& p : table.partitions)
      if (p.start + p.length == lastSector && !IsExtendedMbrType(p.mbrType))
        end = std::max(end, DeclaredEnd(p.start * tableSectorSize));
  }
  if (end <= whole) return;
  totalSectors_ = (end + deviceSectorSize_ - 1) / deviceSectorSize_;
  bad_->setMissingTail(whole, totalSectors_ * deviceSectorSize_ - whole);
}

int32_t SectorReader::OpenDiskReader(uint32_t diskNumber) {
  std::string path = DiskDevicePath(diskNumber);
  if (path.empty()) return kFileNotFound;
  return OpenFd(path, true, false);
}

int32_t SectorReader::OpenImageReader(const std::string& path) {
  // An image file is always counted in 512-byte units; a block device given as an image is
  // counted the same way, but sized by the kernel.
  return OpenFd(path, false, true);
}

int32_t SectorReader::OpenDevicePath(const std::string& devicePath) {
  return OpenFd(devicePath, true, false);
}

int32_t SectorReader::ReadSectors(uint32_t count, void* dst, uint64_t first, uint32_t sectorSize,
                                  uint64_t* sectorsRead) {
  if (!source_ || sectorSize == 0) return kInvalidParameter;
  if (count > totalSectors_ || first > totalSectors_ - count) return kInvalidParameter;
  const uint64_t wanted = static_cast<uint64_t>(count) * sectorSize;
  // The bound above is in the reader's own units; a caller naming a larger sector size can
  // still ask for a byte offset past what a 64-bit offset (or off_t) holds.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (first > kMaxOffset / sectorSize || wanted > kMaxOffset - first * sectorSize)
    return kInvalidParameter;
  uint64_t done = 0;
  const int32_t result = ReadRange(static_cast<uint8_t*>(dst), first * sectorSize, wanted, done);
  if (sectorsRead) *sectorsRead = done / sectorSize;
  return result;
}

int32_t SectorReader::ReadBytes(void* dst, size_t len, uint64_t offset, size_t* bytesRead) {
  if (!source_) return kInvalidParameter;
  const uint64_t limit = totalSectors_ * deviceSectorSize_;
  if (len > limit || offset > limit - len) return kInvalidParameter;
  uint64_t done = 0;
  const int32_t result = ReadRange(static_cast<uint8_t*>(dst), offset, len, done);
  if (bytesRead) *bytesRead = static_cast<size_t>(done);
  return result;
}

int32_t SectorReader::ReadRange(uint8_t* out, uint64_t offset, uint64_t len, uint64_t& done) {
  done = 0;
  DamageScope* damage = DamageScope::current();
  if (damage) damage->forget(out, len);
  // Only a reader told so skips ahead over runs of bad sectors (an image copy, which comes
  // back for them at its end); a recovery wants each sector now.
  const bool skipAhead = skipAhead_ && !damage;
  uint64_t pos = offset;
  const uint64_t end = offset + len;
  while (pos < end) {
    uint8_t* dst = out + (pos - offset);
    uint64_t stop = end;
    ByteRange bad;
    bool deferred = false;
    if (bad_->firstBad(pos, end - pos, bad, &deferred)) {
      if (bad.offset <= pos) {
        const uint64_t badEnd = std::min(bad.end(), end);
        if (deferred && damage) {
          // A recovery needs every readable byte: what the first pass left for later is
          // read now (once, sector by sector).
          if (Scrape(pos, badEnd - pos, false) != kOk) {
            done = pos - offset;
            return kReadFault;
          }
          continue;
        }
        // Known to be unreadable (or left for later): the device is not asked now.
        if (!damage) {
          done = pos - offset;
          return kReadFault;
        }
        std::memset(dst, 0, badEnd - pos);
        damage->noteFilled(dst, badEnd - pos);
        pos = badEnd;
        continue;
      }
      stop = bad.offset;
    }
    if (pos >= keptStart_ && pos < keptEnd_) {
      const uint64_t n = std::min(stop, keptEnd_) - pos;
      std::memcpy(dst, kept_.data() + (pos - keptStart_), n);
      pos += n;
      continue;
    }
    if (keptEnd_ > keptStart_ && keptStart_ > pos) stop = std::min(stop, keptStart_);
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(maxCall_, stop - pos));
    const int64_t n = source_->ReadAt(dst, ask, pos);
    if (n > 0 && static_cast<uint64_t>(n) >= ask) {
      pos += ask;
      continue;
    }
    if (n > 0) {
      // A short read: the device (or the kernel, which splits large calls) may already have
      // failed on what follows. Read it again once more only, sector by sector, so that no
      // sector is asked for a third time.
      pos += static_cast<uint64_t>(n);
      if (Scrape(pos, ask - static_cast<size_t>(n), skipAhead) != kOk) {
        if (keptStart_ <= pos && keptEnd_ > pos) {
          const uint64_t upTo = std::min(keptEnd_, end);
          std::memcpy(out + (pos - offset), kept_.data() + (pos - keptStart_), upTo - pos);
          pos = upTo;
        }
        done = pos - offset;
        return kReadFault;
      }
      continue;
    }
    ++failedCalls_;
    bad_->countFailedRead();
    if (n == 0 || !IsMediaError(n) || Scrape(pos, ask, skipAhead) != kOk) {
      done = pos - offset;
      return kReadFault;
    }
    // The map and the kept-aside block now answer for [pos, pos + ask).
  }
  done = len;
  return kOk;
}

int32_t SectorReader::Scrape(uint64_t offset, uint64_t len, bool skipAhead) {
  const uint64_t unit = deviceSectorSize_;
  const uint64_t limit = totalSectors_ * deviceSectorSize_;
  const uint64_t first = offset / unit * unit;
  const uint64_t last = std::min(limit, (offset + len + unit - 1) / unit * unit);
  std::vector<uint8_t> block(last - first, 0);
  uint32_t badRun = 0;
  for (uint64_t u = first; u < last; u += unit) {
    ByteRange known;
    bool deferred = false;
    if (bad_->firstBad(u, unit, known, &deferred) && !deferred) continue;
    const uint64_t want = std::min(unit, last - u);
    if (deferred) bad_->undefer(u, want);
    uint64_t got = 0;
    int64_t n = 0;
    const auto asked = std::chrono::steady_clock::now();
    while (got < want) {
      n = source_->ReadAt(block.data() + (u - first) + got, want - got, u + got);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (got == want) {
      badRun = 0;
      continue;
    }
    ++failedCalls_;
    bad_->countFailedRead();
    bad_->timeFailedSector(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - asked)
                                  .count()));
    if (n == 0 || !IsMediaError(n)) {
      // The device is gone (or ends early): what was read up to here still counts.
      block.resize(u - first);
      kept_ = std::move(block);
      keptStart_ = first;
      keptEnd_ = u;
      return kReadFault;
    }
    std::memset(block.data() + (u - first), 0, want);
    bad_->add(u, want);
    // A run of bad sectors: skip ahead, as ddrescue's first pass does. The rest of the
    // stretch is left for the end (ReadDeferred), so that everything easy is read first.
    if (skipAhead && ++badRun >= kSkipAfterBadSectors && u + unit < last) {
      bad_->defer(u + unit, last - (u + unit));
      break;
    }
  }
  kept_ = std::move(block);
  keptStart_ = first;
  keptEnd_ = last;
  return kOk;
}

int32_t SectorReader::ReadDeferred(const std::function<bool(uint64_t, uint64_t)>& goOn) {
  if (!source_) return kInvalidParameter;
  const std::vector<ByteRange> left = bad_->deferredRanges();
  uint64_t total = 0, done = 0;
  for (const ByteRange& r : left) total += r.length;
  const uint64_t step = uint64_t{64} * deviceSectorSize_;
  for (const ByteRange& r : left) {
    for (uint64_t pos = r.offset; pos < r.end(); pos += step) {
      if (goOn && !goOn(done, total)) return kCancelled;
      const uint64_t n = std::min(step, r.end() - pos);
      if (Scrape(pos, n, false) != kOk) return kReadFault;
      done += n;
    }
  }
  if (goOn) goOn(total, total);
  return kOk;
}

void FlushDevice(const std::string& devicePath) {
  UniqueFd fd = UniqueFd::Open(devicePath, O_RDONLY);
  if (fd) ::fsync(fd.get());
}

}  // namespace kestrune
