// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a recovery or an image copy is about to write, seen from Linux: the disk that holds the
// destination's file system (through st_dev, and the mount's source device for FUSE mounts
// such as ntfs-3g, whose st_dev is a made-up 0:NN), that file system's type and free space.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scan/scan_driver.h"

namespace kestrune {

struct DestinationInfo {
  dev_t disk = 0;          // the whole disk under the file system; 0 when none (tmpfs, unknown)
  std::string fsName;      // "FAT32", "FAT16", "FAT12", "exFAT", "ext4", …; empty when unknown
  bool freeKnown = false;
  uint64_t freeBytes = 0;  // for an unprivileged writer (statvfs f_bavail)
};

// Looks at the nearest existing folder of `path`. mountinfo: where the mount table is read.
DestinationInfo DescribeDestination(const std::string& path,
                                    const std::string& mountinfo = "/proc/self/mountinfo");

// The whole disk of a block device (a partition's parent disk; a disk itself); 0 for anything
// that is not a block device.
dev_t WholeDiskOfDevice(const std::string& devicePath);

// True when the destination lies on a disk one of these entries reads. An entry that reads an
// image file is not a device: the disk holding the image file is not being recovered from.
bool OnScannedDevice(const DestinationInfo& destination, const std::vector<const TargetEntry*>& entries);

enum class ImageRefusal { kNone, kSourceDevice, kFat32TooLarge, kFatTooLarge, kNoSpace };
// The largest image a FAT32 volume can hold: a FAT file's size is a 32-bit field, so 4 GiB
// itself does not fit (the copy would fail at its very end).
constexpr uint64_t kFat32FileLimit = (4ull << 30) - 1;
constexpr uint64_t kFatFileLimit = 2ull << 30;  // FAT12/16 volumes, as other systems limit them
// The first check an image of imageBytes fails at this destination: the source's own disk,
// FAT32 from 4 GiB on, another FAT above 2 GiB (exFAT has no such limit), then free space not
// larger than the image. Unknown free space passes.
ImageRefusal CheckImageDestination(const DestinationInfo& destination, dev_t sourceDisk,
                                   uint64_t imageBytes);
// The message id of a refusal ("MSG0218", …); nullptr for kNone.
const char* RefusalMessage(ImageRefusal refusal);

}  // namespace kestrune
