// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Block group descriptors: 32 bytes each, or s_desc_size (64 and more) with the 64bit feature,
// in the blocks after the superblock (or, with meta_bg, in the first block of each meta group).
// Each says where its group's bitmaps and inode table lie; with flex_bg those may lie in
// another group. Checked by crc16 (uninit_bg) or crc32c (metadata_csum).
#include <cstdint>

#include "core/le.h"
#include "fs/ext/superblock.h"

namespace kestrune::ext {

constexpr size_t kGdBlockBitmapLo = 0x00, kGdInodeBitmapLo = 0x04, kGdInodeTableLo = 0x08;
constexpr size_t kGdFreeBlocksLo = 0x0C, kGdFreeInodesLo = 0x0E, kGdFlags = 0x12;
constexpr size_t kGdBlockBitmapCsumLo = 0x18, kGdInodeBitmapCsumLo = 0x1A;
constexpr size_t kGdItableUnusedLo = 0x1C, kGdChecksum = 0x1E;
constexpr size_t kGdBlockBitmapHi = 0x20, kGdInodeBitmapHi = 0x24, kGdInodeTableHi = 0x28;
constexpr size_t kGdItableUnusedHi = 0x32, kGdBlockBitmapCsumHi = 0x38;
constexpr size_t kGdInodeBitmapCsumHi = 0x3A;

constexpr uint16_t kGroupInodeUninit = 0x1, kGroupBlockUninit = 0x2, kGroupInodeZeroed = 0x4;

struct GroupDescriptor {
  uint64_t blockBitmap = 0, inodeBitmap = 0, inodeTable = 0;
  uint16_t flags = 0;
  uint32_t itableUnused = 0;     // inodes at the table's end never used
  uint32_t blockBitmapCsum = 0;  // as stored (16 or 32 bits)
  uint32_t inodeBitmapCsum = 0;
  bool checksumOk = true;  // true when the volume keeps no descriptor checksum
};

// The descriptor of group `group` from its `sb.descSize` bytes.
GroupDescriptor ParseGroupDescriptor(Bytes raw, const Superblock& sb, uint32_t group);

// The block that holds descriptor `group` (0-based groups; descriptors per block from the
// block and descriptor sizes), meta_bg included.
uint64_t DescriptorBlock(const Superblock& sb, uint64_t group);

// CRC-16 (ANSI, reflected 0xA001), the uninit_bg descriptor checksum.
uint16_t Crc16(uint16_t crc, Bytes data);

}  // namespace kestrune::ext
