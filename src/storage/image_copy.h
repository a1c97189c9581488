// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Copies a disk, a partition or an image into a raw image file (no header, no trailer).
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// (user, percent 0..100, sectors done, sectors in total, remaining seconds or -1) → 0 to go
// on; a non-zero answer stops the copy and becomes its result.
using ImageProgressCallback = int32_t (*)(void* user, int32_t percent, uint64_t sectorsDone,
                                          uint64_t sectorsTotal, int32_t remainingSeconds);

struct ImageCopyOptions {
  // Off: the first unreadable sector ends the copy with a read fault. On: unreadable sectors
  // are written as zeros, the copy goes on, and their ranges are reported.
  bool fillUnreadable = false;
  // Not empty: a GNU ddrescue mapfile is kept there as the copy goes (what was copied, what
  // could not be read, what is left), so that ddrescue can go on from it. When the file already
  // holds the map of an unfinished copy of the same range and the image is there, the copy goes
  // on where it stopped (its unreadable sectors are not asked for again).
  std::string mapPath;
};

struct SectorRange {
  uint64_t first = 0;  // relative to the copied start
  uint64_t count = 0;
};

struct ImageCopyReport {
  uint64_t sectorsCopied = 0;
  uint32_t bytesPerSector = 512;
  std::vector<SectorRange> unreadable;  // filled with zeros (fillUnreadable only)
  uint64_t resumedAt = 0;               // sectors taken over from an interrupted copy
};

constexpr size_t kImageCopyBlock = 65536;

// source: a block device or an image file, read-only. sectorCount 0 = to the end of the source.
// The destination is created or truncated; it may not be a block device, nor the source itself.
int32_t CopyToImage(const std::string& sourcePath, uint64_t startSector, uint64_t sectorCount,
                    const std::string& imagePath, const ImageCopyOptions& options,
                    ImageProgressCallback progress, void* user, ImageCopyReport* report);
// The copy itself, from an open reader (sourcePath, when not empty, is checked for a device
// that went away).
class SectorReader;
int32_t CopyReaderToImage(SectorReader& source, const std::string& sourcePath,
                          uint64_t startSector, uint64_t sectorCount, const std::string& imagePath,
                          const ImageCopyOptions& options, ImageProgressCallback progress,
                          void* user, ImageCopyReport* report);
// The same for a disk by its number.
int32_t CopyDiskToImage(uint32_t diskNumber, uint64_t startSector, uint64_t sectorCount,
                        const std::string& imagePath, const ImageCopyOptions& options,
                        ImageProgressCallback progress, void* user, ImageCopyReport* report);

}  // namespace kestrune
