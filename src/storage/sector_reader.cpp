#include "storage/sector_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/result_codes.h"
#include "storage/disk_registry.h"

namespace kestrune {
namespace {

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
}

void SectorReader::Close() {
  source_.reset();
  totalSectors_ = 0;
}

int32_t SectorReader::OpenFd(const std::string& path, bool sizeInDeviceSectors,
                             bool deviceOnly) {
  Close();
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY);
  if (!fd) {
    const int err = errno;
    if (err != EACCES && err != EPERM) return FromErrno(err);
    struct stat st {};
    if (!deviceOnly || (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)))
      fd = OpenThroughOpener(path);
    if (!fd) return FromErrno(err);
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
  source_ = std::make_unique<FdByteSource>(std::move(fd));
  deviceSectorSize_ = sizeInDeviceSectors ? sectorSize : 512;
  totalSectors_ = bytes / deviceSectorSize_;
  return kOk;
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
  int32_t result = kOk;
  auto* out = static_cast<uint8_t*>(dst);
  const uint64_t base = first * sectorSize;
  while (done < wanted) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(maxCall_, wanted - done));
    int64_t n = source_->ReadAt(out + done, ask, base + done);
    if (n <= 0) {
      result = kReadFault;
      break;
    }
    done += std::min<uint64_t>(static_cast<uint64_t>(n), ask);
  }
  if (sectorsRead) *sectorsRead = done / sectorSize;
  return result;
}

int32_t SectorReader::ReadBytes(void* dst, size_t len, uint64_t offset, size_t* bytesRead) {
  if (!source_) return kInvalidParameter;
  const uint64_t limit = totalSectors_ * deviceSectorSize_;
  if (len > limit || offset > limit - len) return kInvalidParameter;
  size_t done = 0;
  int32_t result = kOk;
  auto* out = static_cast<uint8_t*>(dst);
  while (done < len) {
    size_t ask = std::min(maxCall_, len - done);
    int64_t n = source_->ReadAt(out + done, ask, offset + done);
    if (n <= 0) {
      result = kReadFault;
      break;
    }
    done += std::min<size_t>(static_cast<size_t>(n), ask);
  }
  if (bytesRead) *bytesRead = done;
  return result;
}

void FlushDevice(const std::string& devicePath) {
  UniqueFd fd = UniqueFd::Open(devicePath, O_RDONLY);
  if (fd) ::fsync(fd.get());
}

}  // namespace kestrune
