// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exFAT boot region: the main boot sector with its parameters, the eleven sectors its
// checksum covers, and the backup region twelve sectors later that stands in when the main
// one is damaged.
#include <cstdint>

#include "core/le.h"

namespace kestrune::exfat {

constexpr size_t kBootFileSystemName = 3;  // "EXFAT   "
constexpr size_t kBootMustBeZero = 11;     // 53 bytes, zero on exFAT (a FAT BPB lives here)
constexpr size_t kBootMustBeZeroBytes = 53;
constexpr size_t kBootPartitionOffset = 64;
constexpr size_t kBootVolumeLength = 72;
constexpr size_t kBootFatOffset = 80;
constexpr size_t kBootFatLength = 84;
constexpr size_t kBootClusterHeapOffset = 88;
constexpr size_t kBootClusterCount = 92;
constexpr size_t kBootRootCluster = 96;
constexpr size_t kBootSerialNumber = 100;
constexpr size_t kBootRevision = 104;
constexpr size_t kBootVolumeFlags = 106;
constexpr size_t kBootBytesPerSectorShift = 108;
constexpr size_t kBootSectorsPerClusterShift = 109;
constexpr size_t kBootNumberOfFats = 110;
constexpr size_t kBootPercentInUse = 112;
constexpr size_t kBootSignature = 510;  // 0x55 0xAA

constexpr uint16_t kVolumeFlagActiveFat = 0x0001;  // the second FAT is the active one
constexpr uint16_t kVolumeFlagDirty = 0x0002;

// Sectors of one boot region: boot sector, 8 extended boot sectors, OEM parameters, a
// reserved sector, and the checksum sector.
constexpr uint32_t kBootRegionSectors = 12;
constexpr uint32_t kChecksummedSectors = 11;
constexpr uint32_t kBackupRegionStart = 12;
// The first clusters hold the allocation bitmap and the up-case table: valid numbers start
// at 2, as on FAT.
constexpr uint32_t kFirstCluster = 2;
// The largest cluster the format allows (32 MiB); larger shifts mean a damaged sector.
constexpr uint32_t kMaxClusterShift = 25;

struct BootSector {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t volumeLength = 0;  // sectors
  uint32_t fatOffset = 0;     // sectors from the volume start
  uint32_t fatLength = 0;     // sectors of one FAT
  uint32_t clusterHeapOffset = 0;
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;
  uint32_t serialNumber = 0;
  uint16_t volumeFlags = 0;
  uint32_t numberOfFats = 0;

  uint32_t clusterBytes() const { return bytesPerSector * sectorsPerCluster; }
  // The sector of the FAT in use (the second one when the active-FAT flag says so).
  uint64_t activeFatStart() const {
    return fatOffset +
           ((volumeFlags & kVolumeFlagActiveFat) && numberOfFats > 1 ? uint64_t{fatLength} : 0);
  }
  // One past the highest cluster number.
  uint64_t clusterLimit() const { return uint64_t{clusterCount} + kFirstCluster; }
  uint64_t clusterSector(uint32_t c) const {
    return clusterHeapOffset + uint64_t{c - kFirstCluster} * sectorsPerCluster;
  }
};

// True when the sector names itself an exFAT boot sector ("EXFAT   " and an all-zero
// FAT parameter block), whatever its other fields hold.
bool LooksLikeExFatBoot(Bytes sector);

// Parses the main (or backup) boot sector. False when its fields cannot describe a volume:
// wrong name, sector size outside 512..4096, a cluster above 32 MiB, no FAT, a FAT, heap or
// root directory that does not fit the layout.
bool ParseBootSector(Bytes sector, BootSector& out);

// The checksum of a boot region (`region` holds at least 11 sectors of `bytesPerSector`):
// every byte of the first eleven sectors except the volume flags and the percent-in-use
// byte, which change while the volume is mounted.
uint32_t BootRegionChecksum(Bytes region, uint32_t bytesPerSector);

// True when the checksum sector (sector 11 of the region) repeats the computed checksum in
// every one of its 32-bit words.
bool BootRegionChecksumOk(Bytes region, uint32_t bytesPerSector);

enum class BootSource { kNone, kMain, kBackup };

// Chooses the boot sector to trust from the first 24 sectors of a volume (at least the
// bytes given): the main region when it parses and its checksum holds, else the backup
// region when it does, else whichever of the two parses (main first). `checksumOk` tells
// whether the chosen region's checksum held. The sector size is taken from each region's
// own boot sector.
BootSource ChooseBootSector(Bytes first24Sectors, BootSector& out, bool* checksumOk = nullptr);

}  // namespace kestrune::exfat
