// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sector source: an opened disk, partition device or image file, read in whole sectors at
// 64-bit sector positions. Always opened read-only; nothing ever writes through it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/unique_fd.h"
#include "storage/bad_sector_map.h"
#include <string>
#include <vector>

namespace kestrune {

// One positioned read primitive. Real devices and files, memory buffers in tests and fuzzers,
// and fault-injecting sources all sit behind it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most len bytes at offset: the bytes read (0 at the end or when nothing came),
  // or a negative errno value for a failed call.
  virtual int64_t ReadAt(void* dst, size_t len, uint64_t offset) = 0;
  // What the source reads, for sharing its map of unreadable sectors between the readers
  // of one device ("" = a source of its own).
  virtual std::string identity() const { return {}; }
};

// A file descriptor opened by the reader (owned, closed on destruction).
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(UniqueFd fd) : fd_(std::move(fd)) {}
  explicit FdByteSource(int fd) : fd_(fd) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Bytes in memory (shared, so that several readers can look at one fixture).
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  explicit MemoryByteSource(std::vector<uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override;
  size_t size() const { return bytes_->size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

class SectorReader {
 public:
  static constexpr size_t kDefaultCallBytes = 65536;

  SectorReader() = default;
  SectorReader(SectorReader&&) noexcept = default;
  SectorReader& operator=(SectorReader&&) noexcept = default;
  SectorReader(const SectorReader&) = delete;
  SectorReader& operator=(const SectorReader&) = delete;

  // A whole disk by its disk number (see disk_registry.h). totalSectors counts the device's
  // logical sectors.
  int32_t OpenDiskReader(uint32_t diskNumber);
  // An image file (totalSectors = size / 512), or a block device given as an image path
  // (sized by the kernel, not by its file size).
  int32_t OpenImageReader(const std::string& path);
  // Any block device path (whole disk or partition), sized in its logical sectors.
  int32_t OpenDevicePath(const std::string& devicePath);
  // A descriptor opened elsewhere (handed out by UDisks2, inherited), read-only or not; the
  // reader owns it from now on and sizes it like the opens above: a block device by the
  // kernel, in its logical sectors when sizeInDeviceSectors, else in 512-byte units.
  int32_t OpenDescriptor(UniqueFd fd, bool sizeInDeviceSectors);
  // Tests and fuzzers: read from `source`, `totalSectors` units long (sharing the map of
  // unreadable sectors of every source with the same identity).
  void Attach(std::unique_ptr<ByteSource> source, uint64_t totalSectors,
              uint32_t deviceSectorSize = 512);

  // Reads `count` sectors of `sectorSize` bytes from sector `first` into dst
  // (count * sectorSize bytes). 0, 87 (beyond the end: nothing read, *sectorsRead untouched),
  // or 30 (a call failed or returned nothing; *sectorsRead = whole sectors read so far).
  //
  // Unreadable sectors: a call that fails with a media error is read again once, sector by
  // sector, and the sectors that fail then are put in the device's map; the readable ones are
  // kept aside, so that the caller's next reads around the bad spot cost nothing. A sector
  // in the map is never asked of the device again: a read reaching it stops there with 30.
  // While a DamageScope is open on the thread, such sectors are filled with zeros instead (the
  // scope is told) and the read goes on. A device that is gone fails at once, as before.
  int32_t ReadSectors(uint32_t count, void* dst, uint64_t first, uint32_t sectorSize,
                      uint64_t* sectorsRead);
  // The same over a byte range, for callers that are not sector-shaped (bounded like above).
  int32_t ReadBytes(void* dst, size_t len, uint64_t offset, size_t* bytesRead);

  uint64_t totalSectors() const { return totalSectors_; }
  uint32_t deviceSectorSize() const { return deviceSectorSize_; }
  bool isOpen() const { return source_ != nullptr; }
  // Largest single read call; 64 KiB by default, larger for the sequential sweep.
  void setMaxCallBytes(size_t bytes) { maxCall_ = bytes ? bytes : kDefaultCallBytes; }
  void Close();

  // The map of unreadable sectors this reader shares with the other readers of its device.
  const std::shared_ptr<BadSectorMap>& badSectors() const { return bad_; }
  void setBadSectors(std::shared_ptr<BadSectorMap> map);
  const std::string& badSectorKey() const { return badKey_; }
  // Calls that this reader made to the device and that failed.
  uint64_t failedCalls() const { return failedCalls_; }
  // With skip-ahead on, a run of this many bad sectors makes the first pass leave the rest of
  // the failed stretch for the end (ReadDeferred), the way ddrescue's first pass does: what is
  // easy is read first. Off by default: a reader whose caller does not come back for the
  // deferred sectors must not leave readable ones behind (the sweep classifies each sector
  // as it passes).
  static constexpr uint32_t kSkipAfterBadSectors = 8;
  void setSkipAhead(bool on) { skipAhead_ = on; }
  // The last pass over what the first one skipped: every sector of the map's deferred ranges
  // is asked for once. goOn(done, total) (bytes) is asked before each piece; false stops
  // (kCancelled), what is left stays deferred. kOk, or 30 when the device is gone.
  int32_t ReadDeferred(const std::function<bool(uint64_t done, uint64_t total)>& goOn);
  // Bytes [offset, offset + len) once more, sector by sector, for a caller that comes back to
  // a stretch it skipped: a sector the map knows to be unreadable is not asked for, what fails
  // now goes into the map, what was left for later is no longer, and what is read is kept
  // aside, so that the reads of the stretch that follow cost nothing. kOk, or 30 when the
  // device is gone.
  int32_t ReadAgain(uint64_t offset, uint64_t len) { return Scrape(offset, len, false); }

 private:
  // A copy shorter than the volume in it: see the .cpp.
  void CoverCutVolume(uint32_t tableSectorSize);
  // The end (in bytes) the volume whose boot sector lies at `offset` claims, 0 when none.
  uint64_t DeclaredEnd(uint64_t offset);
  int32_t OpenFd(const std::string& path, bool sizeInDeviceSectors, bool deviceOnly);
  // Bytes [offset, offset + len) into out; done = bytes delivered before the first that could
  // not be (all of them when unreadable sectors are filled).
  int32_t ReadRange(uint8_t* out, uint64_t offset, uint64_t len, uint64_t& done);
  // Reads a failed stretch again unit by unit: the unreadable units go into the map, the
  // readable ones into the kept-aside block; with skipAhead, a run of bad units leaves the
  // rest of the stretch deferred. kOk, or 30 for a device that is gone.
  int32_t Scrape(uint64_t offset, uint64_t len, bool skipAhead);

  std::unique_ptr<ByteSource> source_;
  std::shared_ptr<BadSectorMap> bad_ = std::make_shared<BadSectorMap>();
  std::string badKey_;
  uint64_t failedCalls_ = 0;
  bool skipAhead_ = false;
  // The last stretch read again after a failure (its readable units).
  uint64_t keptStart_ = 0, keptEnd_ = 0;
  std::vector<uint8_t> kept_;
  uint64_t totalSectors_ = 0;
  uint32_t deviceSectorSize_ = 512;
  size_t maxCall_ = kDefaultCallBytes;
};

// Supplies descriptors of devices this process may not open itself: the desktop program,
// running as the user, gets read-only ones from UDisks2 (polkit asks once). A disk or device
// open that fails with EACCES or EPERM asks the opener; an image open asks it only for a path
// that is a block device. It returns an invalid UniqueFd when it has nothing for the path, must
// not block for long (it is called from scan threads and the user interface alike), and may be
// called from any thread. Set it once at start-up; an empty function removes it.
using DeviceOpener = std::function<UniqueFd(const std::string& path)>;
void SetDeviceOpener(DeviceOpener opener);

// Opens `path` read-only; when that fails with EACCES or EPERM, the path is asked of the device
// opener (only when it is a block device if `devicesOnly`). Invalid when neither gives a
// descriptor, with errno as the first open left it. What probes a device for its file system
// opens it here, so that it sees what a scan would see.
UniqueFd OpenForReading(const std::string& path, bool devicesOnly);

// Flushes the kernel's buffers of a block device (failures ignored), so that what a mounted
// file system still holds reaches the device before it is read raw.
void FlushDevice(const std::string& devicePath);

}  // namespace kestrune
