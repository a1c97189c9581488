/*
 * Copies a run of sectors into an image file, where byte k of the image stands for byte k of the
 * run. The entry points by disk number and by path end in CopyReaderToImage, which resumes from a
 * mapfile that fits, copies block by block and, when filling is on, goes back for the sectors the
 * reader put off. Losses are tracked twice: in the reader's BadSectorMap as device bytes, and in
 * the report as sectors counted from the start of the copy.
 */
#include "storage/image_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int32_t CopyReaderToImage(SectorReader& source, const std::string& sourcePath,
                          uint64_t startSector, uint64_t sectorCount, const std::string& imagePath,
                          const ImageCopyOptions& options, ImageProgressCallback progress,
                          void* user, ImageCopyReport* report) {
  int32_t rc = kOk;
  const uint32_t bps = source.deviceSectorSize();
  const uint64_t total = source.totalSectors();
  // Checked first so that total - startSector cannot wrap. A count of 0 means up to the end of the
  // source, and is refused when nothing is left there.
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
  rep.bytesPerSector = bps;

  // An interrupted copy with its map goes on where it stopped.
  uint64_t doneSectors = 0;
  if (!options.mapPath.empty()) {
    RescueMap before;
    struct stat img {};
    // The map is used when it describes this same run, was not finished, and the image holds at
    // least the bytes it claims; otherwise the copy starts from the beginning.
    if (ReadRescueMap(options.mapPath, startSector * bps, before) == kOk && !before.finished &&
        before.size == sectorCount * bps && before.copiedUpTo % bps == 0 &&
        ::stat(imagePath.c_str(), &img) == 0 && S_ISREG(img.st_mode) &&
        static_cast<uint64_t>(img.st_size) >= before.copiedUpTo) {
      doneSectors = before.copiedUpTo / bps;
      rep.resumedAt = doneSectors;
      // The map counts from the start of the copy and the reader from the start of the device, so
      // the start is added back for the reader. The report keeps the map's count.
      for (const ByteRange& r : before.bad) {
        source.badSectors()->add(startSector * bps + r.offset, r.length);
        for (uint64_t s = r.offset / bps; s * bps < r.end(); ++s) AddBadSector(rep.unreadable, s);
      }
      for (const ByteRange& r : before.deferred)
        source.badSectors()->defer(startSector * bps + r.offset, r.length);
    }
  }
  // An existing file is truncated (an old tail would later be scanned as part of the disk),
  // unless the copy goes on in it.
  UniqueFd fd = UniqueFd::Open(imagePath, O_WRONLY | O_CREAT | (doneSectors ? 0 : O_TRUNC), 0644);
  if (!fd) return FromErrno(errno);
  if (doneSectors) {
    // Bytes written after the last saved map are cut off and copied again. The seek is needed
    // because the main loop writes at the file position.
    if (::ftruncate(fd.get(), static_cast<off_t>(doneSectors * bps)) != 0 ||
        ::lseek(fd.get(), static_cast<off_t>(doneSectors * bps), SEEK_SET) < 0)
      return FromErrno(errno);
  }
  const uint64_t copyFrom = startSector * bps, copyTo = (startSector + sectorCount) * bps;
  auto saveMap = [&](bool finished) {
    if (options.mapPath.empty()) return;
    RescueMap m = MapOf(rep, startSector, sectorCount, doneSectors, finished);
    m.deferred = InCopy(source.badSectors()->deferredRanges(), copyFrom, copyTo);
    WriteRescueMap(options.mapPath, m);
  };
  // The first pass skips ahead over runs of bad sectors; the last one comes back for them.
  source.setSkipAhead(options.fillUnreadable);
  // Saved before the first block, so that a map left by an earlier copy does not go on describing
  // an image that was just truncated.
  saveMap(false);

  const uint64_t totalBytes = sectorCount * bps;
  std::vector<uint8_t> buffer(kImageCopyBlock);
  const uint32_t perBlock = static_cast<uint32_t>(kImageCopyBlock / bps);
  const uint64_t firstSector = doneSectors;
  int32_t remaining = -1;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto lastEstimate = started, lastMap = started;
  int32_t result = kOk;

  while (doneSectors < sectorCount) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perBlock, sectorCount - doneSectors));
    uint64_t got = 0;
    rc = source.ReadSectors(n, buffer.data(), startSector + doneSectors, bps, &got);
    const bool metBad = rc != kOk;
    if (rc != kOk) {
      if (!options.fillUnreadable) {
        // Keep what was read of this block, then stop.
        if (got) WriteAll(fd.get(), buffer.data(), got * bps);
        doneSectors += got;
        result = rc == kInvalidParameter ? rc : kReadFault;
        break;
      }
      // Without this test, a device that was pulled out would fill the rest of the image with
      // zeros. The block is not counted as done, so a resumed copy starts with it.
      struct stat now {};
      if (!sourcePath.empty() && ::stat(sourcePath.c_str(), &now) != 0) {  // the device went away
        result = kNotReady;
        break;
      }
      // Read the block again sector by sector; what cannot be read becomes zeros. (The reader
      // has already read it so once and keeps it: this asks the device for nothing again.)
      // Sectors the reader left for the last pass stay zeros until then.
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t one = 0;
        uint8_t* p = buffer.data() + static_cast<size_t>(i) * bps;
        const uint64_t at = (startSector + doneSectors + i) * bps;
        if (source.ReadSectors(1, p, startSector + doneSectors + i, bps, &one) == kOk) continue;
        std::fill(p, p + bps, 0);
        ByteRange known;
        bool deferred = false;
        // A deferred sector is not listed yet: the report's list goes into the mapfile as bad, and
        // this sector still has a try to come.
        if (!(source.badSectors()->firstBad(at, bps, known, &deferred) && deferred))
          AddBadSector(rep.unreadable, doneSectors + i);
      }
    }
    rc = WriteAll(fd.get(), buffer.data(), static_cast<size_t>(n) * bps);
    if (rc != kOk) {
      result = rc;
      break;
    }
    doneSectors += n;
    const auto now = Clock::now();
    if (metBad || now - lastMap >= std::chrono::milliseconds(1000)) {
      lastMap = now;
      saveMap(false);
    }
    if (now - lastEstimate >= std::chrono::milliseconds(5000)) {
      lastEstimate = now;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
      // The speed comes from this run's sectors alone: resumed at 1,000,000 and at 1,200,000 after
      // 10 seconds, 512-byte sectors give 10,240,000 bytes per second.
      uint64_t speed =
          (doneSectors - firstSector) * bps / static_cast<uint64_t>(secs > 0 ? secs : 1);
      remaining = static_cast<int32_t>((totalBytes - doneSectors * bps) / (speed ? speed : 1));
    }
    if (progress) {
      int32_t answer = progress(user, static_cast<int32_t>(doneSectors * 100 / sectorCount),
                                doneSectors, sectorCount, remaining);
      if (answer != 0) {
        result = answer;
        break;
      }
    }
  }
  // The last pass: every sector the first one skipped is read once; what comes is written at
  // its place in the image, what does not stays zeros and is listed.
  if (result == kOk && options.fillUnreadable) {
    // Noted before ReadDeferred tries these sectors, as the loop below needs their places even
    // when they are no longer deferred.
    const std::vector<ByteRange> left =
        InCopy(source.badSectors()->deferredRanges(), copyFrom, copyTo);
    if (!left.empty()) {
      saveMap(false);
      const int32_t rc2 = source.ReadDeferred([&](uint64_t, uint64_t) {
        if (!progress) return true;
        const int32_t answer = progress(user, 100, doneSectors, sectorCount, -1);
        if (answer != 0) result = answer;
        return answer == 0;
      });
      // kCancelled is passed over because the callback's own answer already stands in result.
      if (rc2 != kOk && rc2 != kCancelled) result = rc2;
      std::vector<uint8_t> one(bps);
      for (const ByteRange& r : left) {
        for (uint64_t at = r.offset; at < r.end() && result != kReadFault; at += bps) {
          uint64_t got = 0;
          if (source.ReadSectors(1, one.data(), (copyFrom + at) / bps, bps, &got) != kOk) continue;
          // The offset counts from the start of the copy: with copyFrom 1,048,576, at 4,096 and
          // 512-byte sectors, source sector 2,056 goes to image byte 4,096.
          if (::pwrite(fd.get(), one.data(), bps, static_cast<off_t>(at)) !=
              static_cast<ssize_t>(bps)) {
            result = FromErrno(errno);
            break;
          }
        }
      }
      // The list is rebuilt, not appended to, since sectors found bad in the last pass may lie
      // between ones already listed. A sector touched in part counts whole: bytes [700, 1800) at
      // 512 bytes per sector list sectors 1 to 3.
      rep.unreadable.clear();
      for (const ByteRange& r : InCopy(source.badSectors()->ranges(), copyFrom, copyTo))
        for (uint64_t k = r.offset / bps; k * bps < r.end(); ++k) AddBadSector(rep.unreadable, k);
    }
  }
  rep.sectorsCopied = doneSectors;
  // A failed close can be the first sign of a lost write, so it comes before the map is marked
  // finished. An earlier error is kept.
  if (!fd.close() && result == kOk) result = FromErrno(errno);
  saveMap(result == kOk);
  return result;
}

int32_t CopyDiskToImage(uint32_t diskNumber, uint64_t startSector, uint64_t sectorCount,
                        const std::string& imagePath, const ImageCopyOptions& options,
                        ImageProgressCallback progress, void* user, ImageCopyReport* report) {
  std::string path = DiskDevicePath(diskNumber);
  if (path.empty()) return kFileNotFound;
  return CopyToImage(path, startSector, sectorCount, imagePath, options, progress, user, report);
}

}  // namespace kestrune
