// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/inode.h"

#include <algorithm>
#include <vector>

#include "core/file_time.h"
#include "fs/ext/crc32c.h"

namespace kestrune::ext {

// Turns the raw bytes of one inode into an Inode, with its times as FILETIME values. ParseInode
// reads the classic 128 bytes, then works out how far the large part reaches; that limit decides
// which extra time words InodeTime gets and whether the checksum is 16 or 32 bits wide. The empty
// and checksum tests come last, when the fields are already filled. A time whose words are all
// zero gives 0, meaning not kept.
uint64_t InodeTime(uint32_t seconds, uint32_t extra, bool hasExtra) {
  if (seconds == 0 && (!hasExtra || extra == 0)) return 0;
  int64_t s = static_cast<int32_t>(seconds);
  uint32_t ns = 0;
  if (hasExtra) {
    // The seconds are signed and the epoch bits add multiples of 2^32: 0x80000000 with epoch 1
    // gives -2147483648 + 4294967296 = 2147483648, in January 2038.
    s += static_cast<int64_t>(extra & 3) << 32;
    // Thirty bits can hold up to 1073741823, so a damaged value is held below one full second.
    ns = std::min<uint32_t>(extra >> 2, 999'999'999);
  }
  return UnixToFileTime(s, ns);
}

InodeStatus ParseInode(Bytes b, const Superblock& sb, uint32_t number, Inode& in) {
  in = Inode{};
  const size_t size = sb.inodeSize;
  if (!Fits(b, 0, size) || size < kGoodOldInodeBytes) return InodeStatus::kShort;
  in.mode = le16(b, kInMode);
  in.size = le32(b, kInSizeLo) | (uint64_t{le32(b, kInSizeHi)} << 32);
  in.dtime = le32(b, kInDtime);
  in.links = le16(b, kInLinks);
  in.flags = le32(b, kInFlags);
  in.generation = le32(b, kInGeneration);
  in.fileAcl = le32(b, kInFileAclLo) | (uint64_t{le16(b, kInFileAclHi)} << 32);
  std::copy_n(b.begin() + kInBlock, kBlockMapBytes, in.blockMap.begin());
  InodeStatus status = InodeStatus::kOk;
  if (size > kGoodOldInodeBytes) {
    in.extraIsize = le16(b, kInExtraIsize);
    if (in.extraIsize > size - kGoodOldInodeBytes || (in.extraIsize & 3)) {
      in.extraIsize = 0;  // the large part cannot be trusted; the classic one still reads
      status = InodeStatus::kBadExtraSize;
    }
  }
  const size_t used = kGoodOldInodeBytes + in.extraIsize;
  auto extra = [&](size_t off, uint32_t& v) {
    // A field counts when it ends inside the used part: with extraIsize 4 that part ends at 132,
    // so the ctime word at 132 to 135 is absent.
    if (off + 4 > used) return false;
    v = le32(b, off);
    return true;
  };
  uint32_t x = 0;
  bool has = extra(kInAtimeExtra, x);
  in.accessed = InodeTime(le32(b, kInAtime), x, has);
  x = 0;
  has = extra(kInMtimeExtra, x);
  in.modified = InodeTime(le32(b, kInMtime), x, has);
  x = 0;
  has = extra(kInCtimeExtra, x);
  in.changed = InodeTime(le32(b, kInCtime), x, has);
  uint32_t cr = 0;
  if (extra(kInCrtime, cr)) {
    x = 0;
    has = extra(kInCrtimeExtra, x);
    in.created = InodeTime(cr, x, has);
  }
  bool allZero = std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size),
                             [](uint8_t v) { return v == 0; });
  if (allZero) return InodeStatus::kEmpty;
  if (sb.metadataCsum()) {
    // crc32c over the inode number, the generation and the inode with its checksum fields
    // zeroed; only the low 16 bits are kept when the large part has no room for the rest.
    std::vector<uint8_t> copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
    copy[kInChecksumLo] = copy[kInChecksumLo + 1] = 0;
    const bool hi = in.extraIsize >= 4;
    if (hi) copy[kInChecksumHi] = copy[kInChecksumHi + 1] = 0;
    uint8_t le[4];
    // Number and generation go in ahead of the bytes, so an inode copied to another slot does not
    // match.
    put32(le, number);
    uint32_t c = Crc32c(sb.checksumSeed, Bytes(le, 4));
    put32(le, in.generation);
    c = Crc32c(c, Bytes(le, 4));
    c = Crc32c(c, copy);
    uint32_t stored = le16(b, kInChecksumLo);
    if (hi)
      stored |= uint32_t{le16(b, kInChecksumHi)} << 16;
    else
      c &= 0xFFFF;
    in.checksumOk = c == stored;
    // A bad extra size found earlier keeps its status; checksumOk still tells of the mismatch.
    if (!in.checksumOk && status == InodeStatus::kOk) status = InodeStatus::kBadChecksum;
  }
  return status;
}

}  // namespace kestrune::ext
