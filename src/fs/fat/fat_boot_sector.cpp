// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/fat_boot_sector.h"

namespace kestrune::fat {

// Turns a volume's first sector into checked FAT fields and works out the layout from them.
// ParseBootSector fills and validates the structure, and the layout methods build on one another:
// the root directory's size gives the data start, which gives the cluster count.
uint32_t BootSector::rootDirSectors() const {
  if (fat32 || bytesPerSector == 0) return 0;
  return static_cast<uint32_t>((uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector);
}

uint64_t BootSector::clusterCount() const {
  uint64_t data = dataStart();
  if (sectorsPerCluster == 0 || totalSectors <= data) return 0;
  return (totalSectors - data) / sectorsPerCluster;
}

bool ParseBootSector(Bytes s, BootSector& b) {
  if (!Fits(s, 0, 512)) return false;
  b = BootSector{};
  b.bytesPerSector = le16(s, bpb::kBytesPerSector);
  b.sectorsPerCluster = le8(s, bpb::kSectorsPerCluster);
  b.reservedSectors = le16(s, bpb::kReservedSectors);
  b.numberOfFats = le8(s, bpb::kFatCount);
  b.rootEntries = le16(s, bpb::kRootEntries);
  uint32_t total16 = le16(s, bpb::kTotalSectors16);
  uint32_t total32 = le32(s, bpb::kTotalSectors32);
  b.totalSectors = total32 != 0 ? total32 : total16;
  // The type name is settled first because it selects which field gives the table length and
  // whether a root cluster is read.
  b.fat32 = BytesEqual(s, bpb::kFat32TypeName, "FAT32   ");
  b.sectorsPerFat = b.fat32 ? le32(s, bpb::kSectorsPerFat32) : le16(s, bpb::kSectorsPerFat16);
  if (b.fat32) b.rootCluster = le32(s, bpb::kFat32RootCluster);
  const uint32_t bps = b.bytesPerSector, spc = b.sectorsPerCluster;
  // x & (x - 1) is 0 for a power of two: 1024 passes, while 1536 leaves 1024 and is refused.
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0) return false;
  if (spc == 0 || (spc & (spc - 1)) != 0) return false;
  if (b.reservedSectors == 0 || b.numberOfFats == 0 || b.sectorsPerFat == 0) return false;
  if (b.fat32) {
    b.fatBits = 32;
    // Data clusters are numbered from 2, so a smaller root cluster names none.
    if (b.rootCluster < 2) b.rootCluster = 2;
  } else {
    // The FAT standard tells FAT12 from FAT16 by the number of clusters alone.
    b.fatBits = b.clusterCount() < 4085 ? 12 : 16;
  }
  return true;
}

uint64_t DataStartAssumingRoot32(const BootSector& b) {
  return b.rootDirStart() + (b.fat32 ? 0 : kAssumedRootSectors);
}

}  // namespace kestrune::fat
