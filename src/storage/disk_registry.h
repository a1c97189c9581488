// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Disk numbers. A whole disk gets its number the first time the program sees it and keeps it
// for the life of the process, so a device plugged in later never renumbers the others.
#include <sys/types.h>
#include <cstdint>
#include <string>

namespace kestrune {

// The number of the disk whose block device has this device number (assigned on first use).
uint32_t DiskNumberForDevice(dev_t device, const std::string& devicePath);
// The device path of a disk number; empty when the number was never given out.
std::string DiskDevicePath(uint32_t diskNumber);
// Gives a number to a plain file standing in for a disk (tests, and images treated as disks).
uint32_t RegisterDiskPath(const std::string& path);
// Gives a whole-disk image file (one with a partition table) a disk number of its own that
// depends on the file (path, size, modification time), so that a scan job saved for one of
// its partitions is found again for the same image only, in a later run too.
constexpr uint32_t kImageDiskBase = 0x40000000u;
uint32_t RegisterImageAsDisk(const std::string& path);

// Running numbers stand in for drive letters. A target (disk number + first sector) gets its
// number the first time it is listed and keeps it for the life of the process; image files
// take the next free number. Numbers start at 1 and are never 0.
uint16_t RunningNumberFor(uint32_t diskNumber, uint64_t start);
uint16_t NextRunningNumber();

}  // namespace kestrune
