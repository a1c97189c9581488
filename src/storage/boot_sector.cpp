// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/boot_sector.h"

#include <algorithm>

namespace kestrune {
namespace {

using namespace bpb;
constexpr size_t kBitLockerMarker = 0x1E0;

// ext superblock fields (offsets inside the 1024-byte superblock).
constexpr size_t kExtInodeCount = 0x00;
constexpr size_t kExtBlockCount = 0x04;
constexpr size_t kExtFirstDataBlock = 0x14;
constexpr size_t kExtLogBlockSize = 0x18;
constexpr size_t kExtBlocksPerGroup = 0x20;
constexpr size_t kExtInodesPerGroup = 0x28;
constexpr size_t kExtMagic = 0x38;
constexpr size_t kExtFirstInode = 0x54;
constexpr uint16_t kExtMagicValue = 0xEF53;

// Cluster counts that decide which FAT check is tried first.
constexpr uint64_t kFat32MinClusters = 65525;
constexpr uint64_t kFatMaxClusters = 0x0FFFFFF0;

bool HasBootSignature(Bytes b) {
  return le8(b, kSignature) == 0x55 && le8(b, kSignature + 1) == 0xAA;
}

bool IsPowerOfTwoUpTo128(uint8_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

bool Fat1216Check(Bytes b) {
  return le8(b, kFatCount) != 0 &&
         (le16(b, kTotalSectors16) != 0 || le32(b, kTotalSectors32) != 0) &&
         IsPowerOfTwoUpTo128(le8(b, kSectorsPerCluster)) && le16(b, kSectorsPerFat16) >= 1 &&
         HasBootSignature(b);
}

// The total may sit in either field: mkfs.fat writes a FAT32 volume below 32 MiB with its
// total in the 16-bit field and 0 in the 32-bit one, and such a volume is still FAT32.
bool Fat32Check(Bytes b) {
  return BytesEqual(b, kFat32TypeName, "FAT32   ") && le8(b, kFatCount) != 0 &&
         (le32(b, kTotalSectors32) != 0 || le16(b, kTotalSectors16) != 0) &&
         IsPowerOfTwoUpTo128(le8(b, kSectorsPerCluster)) && le32(b, kSectorsPerFat32) != 0 &&
         HasBootSignature(b);
}

// The smallest sectors-per-cluster byte that stands for a power of two instead of a count:
// Windows formats NTFS with clusters up to 2 MiB, 4096 sectors of 512 bytes (0xF4).
constexpr uint8_t kNtfsClusterShiftFirst = 0xF4;

}  // namespace

uint32_t NtfsSectorsPerCluster(uint8_t v) {
  if (v >= kNtfsClusterShiftFirst) return 1u << (256 - v);
  return v <= 128 && IsPowerOfTwoUpTo128(v) ? v : 0;
}

uint32_t NtfsSectorsPerCluster(Bytes b) { return NtfsSectorsPerCluster(le8(b, kSectorsPerCluster)); }

bool IsNtfsBoot(Bytes b) {
  if (!Fits(b, 0, 512)) return false;
  if (!BytesEqual(b, kOemName, "NTFS    ")) return false;
  const uint16_t bps = le16(b, kBytesPerSector);
  if (bps == 0 || bps % 512 != 0) return false;
  if (le16(b, kReservedSectors) != 0) return false;
  if (NtfsSectorsPerCluster(b) == 0) return false;
  if (le64(b, kNtfsTotalSectors) == 0) return false;
  // Fields that NTFS leaves zero where FAT keeps its tables: FAT count, root entries,
  // 16-bit totals, sectors per FAT, 32-bit totals.
  for (size_t off = 0x10; off <= 0x14; ++off)
    if (b[off] != 0) return false;
  if (b[0x16] != 0 || b[0x17] != 0) return false;
  for (size_t off = 0x20; off <= 0x23; ++off)
    if (b[off] != 0) return false;
  return HasBootSignature(b);
}

bool IsBitLocker(Bytes b) {
  if (BytesEqual(b, kOemName, "-FVE-FS-")) return true;
  // BitLocker To Go keeps a marker near the end of its boot sector instead.
  if (!Fits(b, kBitLockerMarker, 30)) return false;
  for (size_t i = 0; i < 8; ++i)
    if (b[kBitLockerMarker + i] != 'x') return false;
  for (size_t i = 8; i < 27; ++i)
    if (b[kBitLockerMarker + i] != 0xFF) return false;
  return b[kBitLockerMarker + 27] == 0x00 && b[kBitLockerMarker + 28] == 0x1F &&
         b[kBitLockerMarker + 29] == 0x2C;
}

bool IsFatBoot(Bytes b) {
  if (!Fits(b, 0, 512)) return false;
  if (IsBitLocker(b)) return false;
  uint64_t sectorsPerFat = le16(b, kSectorsPerFat16);
  if (sectorsPerFat == 0) sectorsPerFat = le32(b, kSectorsPerFat32);
  uint64_t totalSectors = le32(b, kTotalSectors32);
  if (totalSectors == 0) totalSectors = le16(b, kTotalSectors16);
  const uint16_t bps = le16(b, kBytesPerSector);
  const uint8_t spc = le8(b, kSectorsPerCluster);
  if (bps == 0 || bps % 512 != 0 || spc == 0) return false;

  // 64-bit unsigned arithmetic: a layout whose tables do not fit in the volume wraps to a
  // huge count and is refused below.
  const uint64_t rootSectors = uint64_t{le16(b, kRootEntries)} * 32 / bps;
  const uint64_t clusters =
      (totalSectors - rootSectors - uint64_t{le8(b, kFatCount)} * sectorsPerFat -
       le16(b, kReservedSectors)) /
      spc;
  if (clusters < kFat32MinClusters) return Fat1216Check(b) || Fat32Check(b);
  if (clusters < kFatMaxClusters) return Fat32Check(b) || Fat1216Check(b);
  return false;
}

bool IsExtSuperblock(Bytes sb) {
  if (!Fits(sb, 0, 1024)) return false;
  if (le16(sb, kExtMagic) != kExtMagicValue) return false;
  const uint64_t inodes = le32(sb, kExtInodeCount);
  const uint64_t blocks = le32(sb, kExtBlockCount);
  const uint64_t blocksPerGroup = le32(sb, kExtBlocksPerGroup);
  const uint64_t inodesPerGroup = le32(sb, kExtInodesPerGroup);
  const uint64_t firstInode = le32(sb, kExtFirstInode);
  const uint64_t firstDataBlock = le32(sb, kExtFirstDataBlock);
  if (inodes == 0 || blocks == 0 || blocksPerGroup == 0 || inodesPerGroup == 0) return false;
  if (firstInode <= 2 || inodes <= firstInode) return false;
  // Block size 1024 (log 0) puts the superblock in block 1; every larger size in block 0, and
  // so does bigalloc (ro_compat 0x200, at 0x64), which counts in clusters from block 0.
  constexpr size_t kExtRoCompat = 0x64;
  constexpr uint32_t kExtBigalloc = 0x200;
  const bool bigalloc = (le32(sb, kExtRoCompat) & kExtBigalloc) != 0;
  const uint64_t expectedFirst = le32(sb, kExtLogBlockSize) == 0 && !bigalloc ? 1 : 0;
  if (firstDataBlock != expectedFirst) return false;
  if (blocks <= firstDataBlock) return false;
  // The block groups counted from blocks and from inodes must agree.
  return (blocks - firstDataBlock - 1) / blocksPerGroup + 1 == (inodes - 1) / inodesPerGroup + 1;
}

bool IsExFatBoot(Bytes b) {
  constexpr size_t kName = 3, kZeroFrom = 11, kZeroBytes = 53;
  constexpr size_t kBpsShift = 108, kSpcShift = 109, kFats = 110;
  if (!BytesEqual(b, kName, "EXFAT   ") || !Fits(b, 0, 512)) return false;
  for (size_t i = kZeroFrom; i < kZeroFrom + kZeroBytes; ++i)
    if (b[i] != 0) return false;
  if (le16(b, 0x1FE) != 0xAA55) return false;
  const uint32_t bps = le8(b, kBpsShift), spc = le8(b, kSpcShift), fats = le8(b, kFats);
  return bps >= 9 && bps <= 12 && spc <= 25 - bps && (fats == 1 || fats == 2);
}

FsKind ClassifyVolume(Bytes first16k) {
  const Bytes boot = first16k.first(std::min<size_t>(first16k.size(), 512));
  if (IsNtfsBoot(boot)) return FsKind::kNtfs;
  if (IsFatBoot(boot)) return FsKind::kFat;
  // exFAT keeps a copy of its boot region 12 sectors on, for when the first is damaged.
  constexpr size_t kExFatBackup = 12 * 512;
  if (IsExFatBoot(boot) ||
      (Fits(first16k, kExFatBackup, 512) && IsExFatBoot(first16k.subspan(kExFatBackup, 512))))
    return FsKind::kExFat;
  if (Fits(first16k, 1024, 1024) && IsExtSuperblock(first16k.subspan(1024, 1024)))
    return FsKind::kExt;
  return FsKind::kUnknown;
}

uint64_t DeclaredVolumeBytes(Bytes first16k) {
  if (first16k.size() < 512) return 0;
  const Bytes boot = first16k.first(512);
  switch (ClassifyVolume(first16k)) {
    case FsKind::kNtfs:
      // The backup boot sector lies in the sector after the last one the volume counts.
      return (le64(boot, bpb::kNtfsTotalSectors) + 1) * le16(boot, bpb::kBytesPerSector);
    case FsKind::kFat: {
      const uint32_t sectors = le16(boot, bpb::kTotalSectors16) != 0
                                   ? le16(boot, bpb::kTotalSectors16)
                                   : le32(boot, bpb::kTotalSectors32);
      return static_cast<uint64_t>(sectors) * le16(boot, bpb::kBytesPerSector);
    }
    case FsKind::kExFat: {
      constexpr size_t kVolumeLength = 0x48, kSectorShift = 0x6C;
      if (!IsExFatBoot(boot)) return 0;  // read from the backup region: not trusted for this
      const uint8_t shift = boot[kSectorShift];
      const uint64_t sectors = le64(boot, kVolumeLength);
      if (shift < 9 || shift > 12 || sectors > (UINT64_MAX >> shift)) return 0;
      return sectors << shift;
    }
    case FsKind::kExt: {
      constexpr size_t kBlocksCount = 1024 + 4, kLogBlockSize = 1024 + 24;
      const uint32_t log = le32(first16k, kLogBlockSize);
      if (log > 6) return 0;
      return static_cast<uint64_t>(le32(first16k, kBlocksCount)) * (1024ull << log);
    }
    case FsKind::kUnknown: break;
  }
  return 0;
}

const char* FsKindName(FsKind kind) {
  switch (kind) {
    case FsKind::kNtfs:
      return "NTFS";
    case FsKind::kFat:
      return "FAT";
    case FsKind::kExt:
      return "ext";
    case FsKind::kExFat:
      return "exFAT";
    case FsKind::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace kestrune
