// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An inode of the inode table: s_inode_size bytes, the first 128 of the classic layout, then
// i_extra_isize bytes of the large inode (nanoseconds and epoch bits of the times, creation
// time, the high half of the checksum), then in-inode extended attributes.
#include <array>
#include <cstdint>

#include "core/le.h"
#include "fs/ext/superblock.h"

namespace kestrune::ext {

constexpr size_t kInMode = 0x00, kInSizeLo = 0x04, kInAtime = 0x08, kInCtime = 0x0C;
constexpr size_t kInMtime = 0x10, kInDtime = 0x14, kInLinks = 0x1A, kInBlocksLo = 0x1C;
constexpr size_t kInFlags = 0x20, kInBlock = 0x28, kInGeneration = 0x64, kInFileAclLo = 0x68;
constexpr size_t kInSizeHi = 0x6C, kInBlocksHi = 0x74, kInFileAclHi = 0x76;
constexpr size_t kInChecksumLo = 0x7C, kInExtraIsize = 0x80, kInChecksumHi = 0x82;
constexpr size_t kInCtimeExtra = 0x84, kInMtimeExtra = 0x88, kInAtimeExtra = 0x8C;
constexpr size_t kInCrtime = 0x90, kInCrtimeExtra = 0x94;
constexpr size_t kGoodOldInodeBytes = 128;
constexpr size_t kBlockMapBytes = 60;  // i_block: 15 block numbers, an extent root or inline data

constexpr uint16_t kModeTypeMask = 0xF000, kModeRegular = 0x8000, kModeDirectory = 0x4000;
constexpr uint16_t kModeSymlink = 0xA000;
constexpr uint32_t kFlagIndex = 0x1000, kFlagExtents = 0x80000, kFlagHugeFile = 0x40000;
constexpr uint32_t kFlagEncrypt = 0x800, kFlagInlineData = 0x10000000;

struct Inode {
  uint16_t mode = 0;
  uint64_t size = 0;
  uint32_t dtime = 0;
  uint16_t links = 0;
  uint32_t flags = 0;
  uint32_t generation = 0;
  uint64_t fileAcl = 0;
  uint16_t extraIsize = 0;
  // FILETIME values, 0 when the inode does not keep that time.
  uint64_t accessed = 0, modified = 0, changed = 0, created = 0;
  std::array<uint8_t, kBlockMapBytes> blockMap{};
  bool checksumOk = true;  // true when the volume keeps no inode checksums

  bool isRegular() const { return (mode & kModeTypeMask) == kModeRegular; }
  bool isDirectory() const { return (mode & kModeTypeMask) == kModeDirectory; }
  bool usesExtents() const { return flags & kFlagExtents; }
  bool hasInlineData() const { return flags & kFlagInlineData; }
  bool encrypted() const { return flags & kFlagEncrypt; }
  // In use by the inode's own word: linked, never deleted.
  bool live() const { return links != 0 && dtime == 0 && mode != 0; }
};

enum class InodeStatus { kOk, kShort, kBadExtraSize, kBadChecksum, kEmpty };

// Parses inode `number` (1-based) from its `sb.inodeSize` bytes. An inode whose checksum fails
// is still returned whole with kBadChecksum: the caller decides whether a damaged copy helps.
InodeStatus ParseInode(Bytes raw, const Superblock& sb, uint32_t number, Inode& out);

// A FILETIME from an inode's 32-bit seconds and its extra word (2 epoch bits, 30 bits of
// nanoseconds): times before 1970 and after 2038 both come out right.
uint64_t InodeTime(uint32_t seconds, uint32_t extra, bool hasExtra);

}  // namespace kestrune::ext
