// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/group_descriptor.h"

#include <vector>

#include "fs/ext/crc32c.h"

namespace kestrune::ext {

uint16_t Crc16(uint16_t crc, Bytes data) {
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

GroupDescriptor ParseGroupDescriptor(Bytes b, const Superblock& sb, uint32_t group) {
  GroupDescriptor d;
  const bool wide = sb.has64Bit() && sb.descSize >= 64 && Fits(b, 0, 64);
  d.blockBitmap = le32(b, kGdBlockBitmapLo);
  d.inodeBitmap = le32(b, kGdInodeBitmapLo);
  d.inodeTable = le32(b, kGdInodeTableLo);
  d.flags = le16(b, kGdFlags);
  d.itableUnused = le16(b, kGdItableUnusedLo);
  d.blockBitmapCsum = le16(b, kGdBlockBitmapCsumLo);
  d.inodeBitmapCsum = le16(b, kGdInodeBitmapCsumLo);
  if (wide) {
    d.blockBitmap |= uint64_t{le32(b, kGdBlockBitmapHi)} << 32;
    d.inodeBitmap |= uint64_t{le32(b, kGdInodeBitmapHi)} << 32;
    d.inodeTable |= uint64_t{le32(b, kGdInodeTableHi)} << 32;
    d.itableUnused |= uint32_t{le16(b, kGdItableUnusedHi)} << 16;
    d.blockBitmapCsum |= uint32_t{le16(b, kGdBlockBitmapCsumHi)} << 16;
    d.inodeBitmapCsum |= uint32_t{le16(b, kGdInodeBitmapCsumHi)} << 16;
  }
  const size_t size = wide ? sb.descSize : 32;
  if (!Fits(b, 0, size)) {
    d.checksumOk = false;
    return d;
  }
  uint8_t groupLe[4];
  put32(groupLe, group);
  if (sb.metadataCsum()) {
    std::vector<uint8_t> copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
    copy[kGdChecksum] = copy[kGdChecksum + 1] = 0;
    uint32_t c = Crc32c(sb.checksumSeed, Bytes(groupLe, 4));
    c = Crc32c(c, copy);
    d.checksumOk = (c & 0xFFFF) == le16(b, kGdChecksum);
  } else if (sb.gdtCsum()) {
    uint16_t c = Crc16(0xFFFF, Bytes(sb.uuid, 16));
    c = Crc16(c, Bytes(groupLe, 4));
    c = Crc16(c, b.first(kGdChecksum));
    if (size > kGdChecksum + 2) c = Crc16(c, b.subspan(kGdChecksum + 2, size - kGdChecksum - 2));
    d.checksumOk = c == le16(b, kGdChecksum);
  }
  return d;
}

uint64_t DescriptorBlock(const Superblock& sb, uint64_t group) {
  const uint64_t perBlock = sb.blockSize / (sb.has64Bit() ? sb.descSize : 32);
  const uint64_t index = group / perBlock;
  // The table follows the block that holds the superblock (block 1 of a 1 KiB volume, even
  // with bigalloc, where the first data block is 0).
  if (!(sb.incompat & kIncompatMetaBg) || index < sb.firstMetaBg)
    return kSuperblockOffset / sb.blockSize + 1 + index;
  // meta_bg: each meta group of `perBlock` groups keeps its one descriptor block in its first
  // group, after that group's superblock copy when it has one.
  const uint64_t first = index * perBlock;
  return sb.firstDataBlock + first * sb.blocksPerGroup + (sb.groupHasSuper(first) ? 1 : 0);
}

}  // namespace kestrune::ext
