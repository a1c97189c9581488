// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// MBR and GPT partition tables read from the first sectors of a whole disk (a device or a dd
// image), and the unallocated gaps between the partitions.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {

// Geometry of the gap rule: 255 heads x 63 sectors, data from sector 63 on.
constexpr uint64_t kSectorsPerCylinder = 16065;
constexpr uint64_t kFirstUsableSector = 63;

struct Extent {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The gaps longer than one cylinder before, between and after `used` (any order; sectors),
// on a disk of `diskSectors` sectors. The running end starts at kFirstUsableSector.
std::vector<Extent> UnallocatedGaps(std::vector<Extent> used, uint64_t diskSectors,
                                    uint64_t sectorsPerCylinder = kSectorsPerCylinder);

enum class TableScheme { kNone, kMbr, kGpt };

struct PartitionEntry {
  uint32_t number = 0;  // MBR: 1-4 primary, 5... logical; GPT: slot index + 1
  uint64_t start = 0;   // in sectors of the size the table was read with
  uint64_t length = 0;
  uint8_t mbrType = 0;  // the MBR type byte; 0xEE for GPT partitions
  std::string gptType;  // GPT type GUID as text, upper case; empty for MBR
  std::string gptName;  // GPT partition name (UTF-8)
};

struct PartitionTable {
  TableScheme scheme = TableScheme::kNone;
  std::vector<PartitionEntry> partitions;  // ordered by start
};

// Reads the table of the disk behind `reader` in sectors of `sectorSize` bytes. Entries that
// start beyond the end are dropped and lengths are cut at the end; extended-partition chains
// are followed with a seen-set and a cap. 0 (also when there is no table: scheme kNone), or
// the reader's error for sector 0.
int32_t ReadPartitionTable(SectorReader& reader, uint32_t sectorSize, PartitionTable* out);

// What a whole disk offers to scan: each partition (an extended container is left out, its
// logical partitions are listed), the unallocated gaps between them (the cylinder rule of
// UnallocatedGaps), or, when the disk has no table, the whole device as one volume. Ordered
// by start. This is the one place where a disk or a whole-disk image becomes scan targets.
enum class LayoutKind { kPartition, kGap, kVolume };
struct LayoutEntry {
  LayoutKind kind = LayoutKind::kPartition;
  PartitionEntry partition;  // start and length for every kind; the rest for partitions
};
struct DiskLayout {
  TableScheme scheme = TableScheme::kNone;
  uint64_t sectors = 0;  // the disk's length in sectors of the size it was read with
  std::vector<LayoutEntry> entries;
};
DiskLayout LayoutOf(const PartitionTable& table, uint64_t diskSectors);
// ReadPartitionTable, then LayoutOf; the same results.
int32_t ReadDiskLayout(SectorReader& reader, uint32_t sectorSize, DiskLayout* out);

const char* TableSchemeName(TableScheme scheme);  // "none", "dos", "gpt" (as blkid names them)
bool IsExtendedMbrType(uint8_t type);

}  // namespace kestrune
