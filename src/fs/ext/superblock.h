// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ext2/3/4 superblock: 1024 bytes at byte 1024 of the volume, with copies at the start of
// block groups 1, 3, 5, 7, 9, 25, 27, … (every group without sparse_super). Read from a span:
// every field is a named offset, every value the engine relies on is checked here once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

constexpr uint64_t kSuperblockOffset = 1024;
constexpr size_t kSuperblockBytes = 1024;
constexpr uint16_t kSuperMagic = 0xEF53;
constexpr uint32_t kRootInode = 2;
constexpr uint32_t kJournalInode = 8;

// Field offsets.
constexpr size_t kSbInodesCount = 0x00, kSbBlocksCountLo = 0x04, kSbFreeBlocksLo = 0x0C;
constexpr size_t kSbFirstDataBlock = 0x14, kSbLogBlockSize = 0x18, kSbLogClusterSize = 0x1C;
constexpr size_t kSbBlocksPerGroup = 0x20, kSbClustersPerGroup = 0x24;
constexpr size_t kSbInodesPerGroup = 0x28, kSbMagic = 0x38, kSbState = 0x3A;
constexpr size_t kSbRevLevel = 0x4C, kSbFirstIno = 0x54, kSbInodeSize = 0x58;
constexpr size_t kSbFeatureCompat = 0x5C, kSbFeatureIncompat = 0x60, kSbFeatureRoCompat = 0x64;
constexpr size_t kSbUuid = 0x68, kSbVolumeName = 0x78, kSbJournalInum = 0xE0;
constexpr size_t kSbHashSeed = 0xEC, kSbDefHashVersion = 0xFC, kSbDescSize = 0xFE;
constexpr size_t kSbFirstMetaBg = 0x104, kSbBlocksCountHi = 0x150, kSbFreeBlocksHi = 0x158;
constexpr size_t kSbChecksumType = 0x175, kSbChecksumSeed = 0x270, kSbChecksum = 0x3FC;

// Features (only those the engine looks at or names).
constexpr uint32_t kCompatHasJournal = 0x4, kCompatExtAttr = 0x8, kCompatResizeInode = 0x10;
constexpr uint32_t kCompatDirIndex = 0x20, kCompatSparseSuper2 = 0x200;
constexpr uint32_t kIncompatCompression = 0x1, kIncompatFiletype = 0x2, kIncompatRecover = 0x4;
constexpr uint32_t kIncompatJournalDev = 0x8, kIncompatMetaBg = 0x10, kIncompatExtents = 0x40;
constexpr uint32_t kIncompat64Bit = 0x80, kIncompatMmp = 0x100, kIncompatFlexBg = 0x200;
constexpr uint32_t kIncompatEaInode = 0x400, kIncompatDirData = 0x1000;
constexpr uint32_t kIncompatCsumSeed = 0x2000, kIncompatLargeDir = 0x4000;
constexpr uint32_t kIncompatInlineData = 0x8000, kIncompatEncrypt = 0x10000;
constexpr uint32_t kIncompatCasefold = 0x20000;
constexpr uint32_t kRoCompatSparseSuper = 0x1, kRoCompatLargeFile = 0x2, kRoCompatHugeFile = 0x8;
constexpr uint32_t kRoCompatGdtCsum = 0x10, kRoCompatDirNlink = 0x20, kRoCompatExtraIsize = 0x40;
constexpr uint32_t kRoCompatQuota = 0x100, kRoCompatBigalloc = 0x200;
constexpr uint32_t kRoCompatMetadataCsum = 0x400, kRoCompatProject = 0x2000;
constexpr uint32_t kRoCompatVerity = 0x8000;

// Bounds on what a superblock may claim (the format's own limits).
constexpr uint32_t kMaxLogBlockSize = 6;      // 64 KiB blocks
constexpr uint32_t kMaxLogClusterRatio = 16;  // bigalloc clusters up to 2^16 blocks

enum class SuperStatus {
  kOk,
  kShort,  // the span holds less than a superblock
  kBadMagic,
  kBadGeometry,  // sizes or counts that cannot describe a volume
  kBadChecksum,  // metadata_csum is on and the superblock's checksum fails
};

struct Superblock {
  uint64_t inodesCount = 0;
  uint64_t blocksCount = 0;
  uint64_t freeBlocks = 0;
  uint32_t firstDataBlock = 0;
  uint32_t blockSize = 1024;
  uint32_t clusterRatio = 1;  // blocks a bitmap bit stands for (bigalloc)
  uint32_t blocksPerGroup = 0;
  uint32_t clustersPerGroup = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t firstInode = 11;
  uint32_t inodeSize = 128;
  uint32_t descSize = 32;
  uint32_t firstMetaBg = 0;
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  uint32_t journalInode = 0;
  uint16_t state = 0;
  uint8_t uuid[16] = {};
  std::string label;          // as stored (sanitised by the caller before it names anything)
  uint32_t checksumSeed = 0;  // crc32c of the UUID, or the stored seed (csum_seed)
  bool checksumOk = true;     // the superblock's own checksum (true when there is none)

  uint64_t groupCount() const {
    return blocksPerGroup ? (blocksCount - firstDataBlock + blocksPerGroup - 1) / blocksPerGroup
                          : 0;
  }
  bool has64Bit() const { return incompat & kIncompat64Bit; }
  bool hasExtents() const { return incompat & kIncompatExtents; }
  bool hasFiletype() const { return incompat & kIncompatFiletype; }
  bool hasJournal() const { return compat & kCompatHasJournal; }
  bool metadataCsum() const { return roCompat & kRoCompatMetadataCsum; }
  bool gdtCsum() const { return roCompat & kRoCompatGdtCsum; }
  bool bigalloc() const { return roCompat & kRoCompatBigalloc; }
  bool sparseSuper() const { return roCompat & kRoCompatSparseSuper; }
  // "ext2", "ext3" or "ext4" by the features a volume carries, as the mkfs programs make them.
  const char* kindName() const;
  // The UUID as 8-4-4-4-12 lowercase hex.
  std::string uuidText() const;
  // Every feature the superblock sets, by its mke2fs name (unknown bits as "compat:0x…").
  std::vector<std::string> featureNames() const;
  // The features whose data this engine cannot read, by name ("encrypt", "compression", …).
  std::vector<std::string> unsupportedFeatures() const;
  // Whether block group `g` holds a copy of the superblock (and of the group descriptors).
  bool groupHasSuper(uint64_t g) const;
};

// Parses the 1024 bytes of a superblock (the primary or a backup copy).
SuperStatus ParseSuperblock(Bytes raw, Superblock& out);

// Where the backups of a volume of this block size lie (byte offsets), for the groups worth
// trying when the primary is damaged: 1, 3, 5, 7, 9, the first copies every layout keeps.
std::vector<uint64_t> BackupSuperblockOffsets(uint32_t blockSize);

}  // namespace kestrune::ext
