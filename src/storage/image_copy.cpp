// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/image_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "core/file_io.h"
#include "core/read_damage.h"
#include "core/unique_fd.h"
#include "core/result_codes.h"
#include "storage/bad_sector_map.h"
#include "storage/disk_registry.h"
#include "storage/sector_reader.h"

namespace kestrune {
namespace {

// Sectors must come in ascending order, because only the last range can grow: 7, 8 and 10 become
// {7, 2} and {10, 1}.
void AddBadSector(std::vector<SectorRange>& ranges, uint64_t sector) {
  if (!ranges.empty() && ranges.back().first + ranges.back().count == sector)
    ++ranges.back().count;
  else
    ranges.push_back({sector, 1});
}

// The mapfile of the copy as far as it went.
RescueMap MapOf(const ImageCopyReport& rep, uint64_t startSector, uint64_t sectorCount,
                uint64_t doneSectors, bool finished) {
  const uint64_t bps = rep.bytesPerSector;
  RescueMap m;
  m.origin = startSector * bps;
  m.size = sectorCount * bps;
  m.copiedUpTo = doneSectors * bps;
  for (const SectorRange& r : rep.unreadable) AddRange(m.bad, {r.first * bps, r.count * bps});
  m.finished = finished;
  return m;
}

// The ranges of `list` (device bytes) inside the copy, relative to its start.
std::vector<ByteRange> InCopy(const std::vector<ByteRange>& list, uint64_t from, uint64_t to) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : list) {
    const uint64_t a = std::max(r.offset, from), b = std::min(r.end(), to);
    if (a < b) out.push_back({a - from, b - a});
  }
  return out;
}

}  // namespace

int32_t CopyToImage(const std::string& sourcePath, uint64_t startSector, uint64_t sectorCount,
                    const std::string& imagePath, const ImageCopyOptions& options,
                    ImageProgressCallback progress, void* user, ImageCopyReport* report) {
  SectorReader source;
  struct stat srcStat {};
  if (::stat(sourcePath.c_str(), &srcStat) != 0) return FromErrno(errno);
  int32_t rc = S_ISBLK(srcStat.st_mode) ? source.OpenDevicePath(sourcePath)
                                        : source.OpenImageReader(sourcePath);
  if (rc != kOk) return rc;
  // Never write over the source itself.
  struct stat dst {};
  // Comparing device and inode also catches a link to the source under another path. The test must
  // come before the image is opened, which may truncate it.
  if (::stat(imagePath.c_str(), &dst) == 0 && dst.st_dev == srcStat.st_dev &&
      dst.st_ino == srcStat.st_ino)
    return kInvalidParameter;
  return CopyReaderToImage(source, sourcePath, startSector, sectorCount, imagePath, options,
                           progress, user, report);
}

namespace {

using Clock = std::chrono::steady_clock;

// The remaining time of a copy from its speed since it started (what an interrupted copy had
// done before is not counted), worked out every 5 s; -1 until the first time.
class RemainingTime {
 public:
  RemainingTime(uint64_t firstByte, Clock::time_point started)
      : firstByte_(firstByte), started_(started), last_(started) {}
  int32_t update(Clock::time_point now, uint64_t doneBytes, uint64_t totalBytes) {
    if (now - last_ >= std::chrono::milliseconds(5000)) {
      last_ = now;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
      uint64_t speed = (doneBytes - firstByte_) / static_cast<uint64_t>(secs > 0 ? secs : 1);
      seconds_ = static_cast<int32_t>((totalBytes - doneBytes) / (speed ? speed : 1));
    }
    return seconds_;
  }

 private:
  uint64_t firstByte_;
  Clock::time_point started_, last_;
  int32_t seconds_ = -1;
};

// One copy of sectors [start, start + count) of a reader into an image file, in its steps.
class ImageCopy {
 public:
  ImageCopy(SectorReader& source, const std::string& sourcePath, uint64_t startSector,
            uint64_t sectorCount, const ImageCopyOptions& options, ImageProgressCallback progress,
            void* user, ImageCopyReport& rep)
      : source_(source),
        sourcePath_(sourcePath),
        options_(options),
        progress_(progress),
        user_(user),
        rep_(rep),
        bps_(source.deviceSectorSize()),
        start_(startSector),
        count_(sectorCount),
        copyFrom_(startSector * bps_),
        copyTo_((startSector + sectorCount) * bps_) {}

  // An interrupted copy with its map goes on where it stopped: the map must be one of an
  // unfinished copy of this range, and the image must hold what it says was copied. Its bad
  // and deferred sectors are known to the reader from then on, so none is asked for again.
  void resumeFromMap(const std::string& imagePath) {
    if (options_.mapPath.empty()) return;
    RescueMap before;
    struct stat img {};
    if (ReadRescueMap(options_.mapPath, copyFrom_, before) != kOk || before.finished ||
        before.size != count_ * bps_ || before.copiedUpTo % bps_ != 0 ||
        ::stat(imagePath.c_str(), &img) != 0 || !S_ISREG(img.st_mode) ||
        static_cast<uint64_t>(img.st_size) < before.copiedUpTo)
      return;
    done_ = before.copiedUpTo / bps_;
    rep_.resumedAt = done_;
    for (const ByteRange& r : before.bad) {
      source_.badSectors()->add(copyFrom_ + r.offset, r.length);
      for (uint64_t s = r.offset / bps_; s * bps_ < r.end(); ++s) AddBadSector(rep_.unreadable, s);
    }
    for (const ByteRange& r : before.deferred)
      source_.badSectors()->defer(copyFrom_ + r.offset, r.length);
  }

  // An existing file is truncated (an old tail would later be scanned as part of the disk),
  // unless the copy goes on in it.
  int32_t openImage(const std::string& imagePath) {
    fd_ = UniqueFd::Open(imagePath, O_WRONLY | O_CREAT | (done_ ? 0 : O_TRUNC), 0644);
    if (!fd_) return FromErrno(errno);
    if (done_) {
      if (::ftruncate(fd_.get(), static_cast<off_t>(done_ * bps_)) != 0 ||
          ::lseek(fd_.get(), static_cast<off_t>(done_ * bps_), SEEK_SET) < 0)
        return FromErrno(errno);
    }
    return kOk;
  }

  // The first pass: block by block in order, skipping ahead over runs of bad sectors when
  // unreadable ones are filled (the last pass comes back for them).
  int32_t firstPass() {
    source_.setSkipAhead(options_.fillUnreadable);
    saveMap(false);
    std::vector<uint8_t> buffer(kImageCopyBlock);
    const uint32_t perBlock = static_cast<uint32_t>(kImageCopyBlock / bps_);
    const auto started = Clock::now();
    RemainingTime remaining(done_ * bps_, started);
    auto lastMap = started;
    while (done_ < count_) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perBlock, count_ - done_));
      uint64_t got = 0;
      int32_t rc = source_.ReadSectors(n, buffer.data(), start_ + done_, bps_, &got);
      const bool metBad = rc != kOk;
      if (metBad) {
        if (!options_.fillUnreadable) {
          // Keep what was read of this block, then stop.
          if (got) WriteAll(fd_.get(), buffer.data(), got * bps_);
          done_ += got;
          return rc == kInvalidParameter ? rc : kReadFault;
        }
        if (sourceWentAway()) return kNotReady;
        zeroUnreadable(buffer.data(), n);
      }
      rc = WriteAll(fd_.get(), buffer.data(), static_cast<size_t>(n) * bps_);
      if (rc != kOk) return rc;
      done_ += n;
      const auto now = Clock::now();
      if (metBad || now - lastMap >= std::chrono::milliseconds(1000)) {
        lastMap = now;
        saveMap(false);
      }
      const int32_t seconds = remaining.update(now, done_ * bps_, count_ * bps_);
      if (progress_) {
        const int32_t answer =
            progress_(user_, static_cast<int32_t>(done_ * 100 / count_), done_, count_, seconds);
        if (answer != 0) return answer;
      }
    }
    return kOk;
  }

  // The last pass: every sector the first one skipped is read once; what comes is written at
  // its place in the image, what does not stays zeros and is listed. `result` is the copy's
  // result so far, which a cancel or a failed write here replaces.
  int32_t lastPass(int32_t result) {
    const std::vector<ByteRange> left =
        InCopy(source_.badSectors()->deferredRanges(), copyFrom_, copyTo_);
    if (left.empty()) return result;
    saveMap(false);
    const int32_t rc = source_.ReadDeferred([&](uint64_t, uint64_t) {
      if (!progress_) return true;
      const int32_t answer = progress_(user_, 100, done_, count_, -1);
      if (answer != 0) result = answer;
      return answer == 0;
    });
    if (rc != kOk && rc != kCancelled) result = rc;
    std::vector<uint8_t> one(bps_);
    for (const ByteRange& r : left) {
      for (uint64_t at = r.offset; at < r.end() && result != kReadFault; at += bps_) {
        uint64_t got = 0;
        if (source_.ReadSectors(1, one.data(), (copyFrom_ + at) / bps_, bps_, &got) != kOk)
          continue;
        if (::pwrite(fd_.get(), one.data(), bps_, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(bps_)) {
          result = FromErrno(errno);
          break;
        }
      }
    }
    rep_.unreadable.clear();
    for (const ByteRange& r : InCopy(source_.badSectors()->ranges(), copyFrom_, copyTo_))
      for (uint64_t k = r.offset / bps_; k * bps_ < r.end(); ++k) AddBadSector(rep_.unreadable, k);
    return result;
  }

  // Closes the image (a failed close is the copy's failure) and leaves the final map.
  int32_t finish(int32_t result) {
    rep_.sectorsCopied = done_;
    if (!fd_.close() && result == kOk) result = FromErrno(errno);
    saveMap(result == kOk);
    return result;
  }

 private:
  void saveMap(bool finished) {
    if (options_.mapPath.empty()) return;
    RescueMap m = MapOf(rep_, start_, count_, done_, finished);
    m.deferred = InCopy(source_.badSectors()->deferredRanges(), copyFrom_, copyTo_);
    WriteRescueMap(options_.mapPath, m);
  }

  bool sourceWentAway() const {
    struct stat now {};
    return !sourcePath_.empty() && ::stat(sourcePath_.c_str(), &now) != 0;
  }

  // Reads the block at done_ again sector by sector; what cannot be read becomes zeros and is
  // listed. (The reader has already read it so once and keeps it: this asks the device for
  // nothing again.) Sectors the reader left for the last pass stay zeros until then.
  void zeroUnreadable(uint8_t* block, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t one = 0;
      uint8_t* p = block + static_cast<size_t>(i) * bps_;
      const uint64_t at = (start_ + done_ + i) * bps_;
      if (source_.ReadSectors(1, p, start_ + done_ + i, bps_, &one) == kOk) continue;
      std::fill(p, p + bps_, 0);
      ByteRange known;
      bool deferred = false;
      if (!(source_.badSectors()->firstBad(at, bps_, known, &deferred) && deferred))
        AddBadSector(rep_.unreadable, done_ + i);
    }
  }

  SectorReader& source_;
  const std::string& sourcePath_;
  const ImageCopyOptions& options_;
  ImageProgressCallback progress_;
  void* user_;
  ImageCopyReport& rep_;
  const uint32_t bps_;
  const uint64_t start_, count_;
  const uint64_t copyFrom_, copyTo_;  // the copied bytes of the source
  uint64_t done_ = 0;                 // sectors copied (or tried), from start_
  UniqueFd fd_;
};

}  // namespace

int32_t CopyReaderToImage(SectorReader& source, const std::string& sourcePath, uint64_t startSector,
                          uint64_t sectorCount, const std::string& imagePath,
                          const ImageCopyOptions& options, ImageProgressCallback progress,
                          void* user, ImageCopyReport* report) {
  const uint64_t total = source.totalSectors();
  if (startSector > total) return kInvalidParameter;
  if (sectorCount == 0) sectorCount = total - startSector;
  if (sectorCount == 0 || sectorCount > total - startSector) return kInvalidParameter;
  // Never write to a device.
  struct stat dst {};
  if (::stat(imagePath.c_str(), &dst) == 0 && (S_ISBLK(dst.st_mode) || S_ISCHR(dst.st_mode)))
    return kAccessDenied;
  ImageCopyReport local;
  ImageCopyReport& rep = report ? *report : local;
  rep = ImageCopyReport{};
  rep.bytesPerSector = source.deviceSectorSize();

  ImageCopy copy(source, sourcePath, startSector, sectorCount, options, progress, user, rep);
  copy.resumeFromMap(imagePath);
  if (const int32_t rc = copy.openImage(imagePath); rc != kOk) return rc;
  int32_t result = copy.firstPass();
  if (result == kOk && options.fillUnreadable) result = copy.lastPass(result);
  return copy.finish(result);
}

int32_t CopyDiskToImage(uint32_t diskNumber, uint64_t startSector, uint64_t sectorCount,
                        const std::string& imagePath, const ImageCopyOptions& options,
                        ImageProgressCallback progress, void* user, ImageCopyReport* report) {
  std::string path = DiskDevicePath(diskNumber);
  if (path.empty()) return kFileNotFound;
  return CopyToImage(path, startSector, sectorCount, imagePath, options, progress, user, report);
}

}  // namespace kestrune
