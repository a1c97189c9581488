// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FAT boot sector (BIOS parameter block): the fields both FAT engines read, and the
// volume layout derived from them.
#include <cstdint>

#include "core/le.h"
#include "storage/boot_sector.h"

namespace kestrune::fat {

// A geometry that no boot sector tells (inferred in the formatted scan) takes the root
// directory of FAT12/16 to be 32 sectors long.
constexpr uint32_t kAssumedRootSectors = 32;

struct BootSector {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t numberOfFats = 0;
  uint32_t rootEntries = 0;
  uint32_t sectorsPerFat = 0;
  uint64_t totalSectors = 0;  // the 32-bit field, or the 16-bit one when that is 0
  uint32_t rootCluster = 0;   // FAT32 only
  bool fat32 = false;
  int fatBits = 16;  // 12, 16 or 32

  uint32_t rootDirSectors() const;  // FAT12/16: root entries x 32 bytes in whole sectors
  uint64_t fatStart() const { return reservedSectors; }
  uint64_t rootDirStart() const { return reservedSectors + uint64_t{numberOfFats} * sectorsPerFat; }
  uint64_t dataStart() const { return rootDirStart() + rootDirSectors(); }
  // Data clusters (clusters 2 .. clusterCount + 1).
  uint64_t clusterCount() const;
};

// Parses the first sector of a FAT volume. False when the fields cannot describe a volume
// (sector size not 512..4096, cluster size not a power of two, no FAT, …): a hostile or
// damaged boot sector gives no engine state rather than divisions by zero later.
bool ParseBootSector(Bytes sector, BootSector& out);

// The layout the formatted scan takes from a boot sector, with a root directory of 32
// sectors on FAT12/16 as the inferred geometries have.
uint64_t DataStartAssumingRoot32(const BootSector& b);

}  // namespace kestrune::fat
