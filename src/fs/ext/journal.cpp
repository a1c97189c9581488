// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/journal.h"

#include <algorithm>

#include "fs/ext/crc32c.h"

namespace kestrune::ext {

// Finds old copies of volume blocks in a jbd2 ring. ParseJournalSuper must succeed first: it sets
// the ring bounds, the feature bits that fix the tag layout, and the checksum seed, and
// ScanJournal relies on them. ScanJournal then walks the ring by position, not by transaction, and
// gathers commits, revocations and copies from the header blocks it meets. Whether a copy's
// transaction was committed is settled after the walk.
size_t JournalSuper::tagBytes() const {
  if (csumV3()) return 16;
  // Without csum v3 a tag is 8 bytes, 10 with csum v2, 12 with 64bit and 14 with both; the 4 taken
  // off are the high half of the block number.
  size_t n = 12;
  if (incompat & kJIncompatCsumV2) n += 2;
  return wide() ? n : n - 4;
}

JournalStatus ParseJournalSuper(Bytes b, uint64_t journalBlocks, JournalSuper& js) {
  js = JournalSuper{};
  if (!Fits(b, 0, 1024)) return JournalStatus::kShort;
  const uint32_t type = be32(b, 4);
  if (be32(b, 0) != kJbd2Magic || (type != kJbdSuperV1 && type != kJbdSuperV2))
    return JournalStatus::kBadMagic;
  js.blockSize = be32(b, kJsBlockSize);
  js.maxLen = be32(b, kJsMaxLen);
  js.first = be32(b, kJsFirst);
  js.sequence = be32(b, kJsSequence);
  js.start = be32(b, kJsStart);
  // A version 1 superblock leaves incompat at 0, so its tags are 8 bytes and carry no checksums.
  if (type == kJbdSuperV2) js.incompat = be32(b, kJsIncompat);
  for (size_t i = 0; i < 16; ++i) js.uuid[i] = b[kJsUuid + i];
  // Block 0 is the superblock, so the ring starts at 1 or later; maxLen above first keeps
  // ScanJournal's ring length from being zero or wrapping.
  if (js.blockSize < 1024 || js.blockSize > 65536 || (js.blockSize & (js.blockSize - 1)) ||
      js.first == 0 || js.maxLen <= js.first || js.maxLen > journalBlocks)
    return JournalStatus::kBadGeometry;
  js.checksumSeed = Crc32c(~0u, Bytes(js.uuid, 16));
  if (js.csum()) {
    std::vector<uint8_t> copy(b.begin(), b.begin() + 1024);
    std::fill_n(copy.begin() + kJsChecksum, 4, 0);
    if (Crc32c(~0u, copy) != be32(b, kJsChecksum)) return JournalStatus::kBadChecksum;
  }
  return JournalStatus::kOk;
}

namespace {

// The last four bytes of a descriptor or revoke block hold its checksum, computed with those bytes
// as zero.
bool TailChecksumOk(const JournalSuper& js, Bytes block) {
  if (!js.csum()) return true;
  std::vector<uint8_t> copy(block.begin(), block.end());
  const size_t tail = copy.size() - 4;
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(tail), 4, 0);
  return Crc32c(js.checksumSeed, copy) == be32(block, tail);
}

bool CopyChecksumOk(const JournalSuper& js, Bytes tag, uint32_t sequence, Bytes data,
                    bool escaped) {
  if (!js.csum()) return true;
  uint8_t seq[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8),
                    uint8_t(sequence)};
  uint32_t c = Crc32c(js.checksumSeed, Bytes(seq, 4));
  if (escaped) {
    // The checksum is over the block before escaping, so the magic goes back over its first four
    // bytes.
    std::vector<uint8_t> restored(data.begin(), data.end());
    restored[0] = 0xC0, restored[1] = 0x3B, restored[2] = 0x39, restored[3] = 0x98;
    c = Crc32c(c, restored);
  } else {
    c = Crc32c(c, data);
  }
  if (js.csumV3()) return c == be32(tag, 12);
  return (c & 0xFFFF) == be16(tag, 4);
}

}  // namespace

void ScanJournal(const JournalSuper& js, const JournalReader& read, JournalScan& out) {
  out = JournalScan{};
  const uint32_t ring = js.maxLen - js.first;
  auto next = [&](uint32_t j) { return j + 1 >= js.maxLen ? js.first : j + 1; };
  const size_t tagBytes = js.tagBytes();
  const size_t tail = js.csum() ? 4 : 0;
  std::vector<uint8_t> block, data;
  for (uint32_t j = js.first; j < js.maxLen; ++j) {
    if (!read(j, block) || block.size() < js.blockSize) continue;
    const Bytes b(block.data(), js.blockSize);
    if (be32(b, 0) != kJbd2Magic) continue;
    const uint32_t type = be32(b, 4), sequence = be32(b, 8);
    if (type == kJbdCommit) {
      out.commits.insert(sequence);
      continue;
    }
    if (type == kJbdRevoke) {
      const uint32_t count = be32(b, kRevokeCount);
      const size_t each = js.wide() ? 8 : 4;
      if (count > js.blockSize - tail || !TailChecksumOk(js, b)) continue;
      // The count takes in the 16 bytes ahead of the records: 32 means two records of 8 bytes or
      // four of 4.
      for (size_t at = 16; at + each <= count; at += each)
        out.revoked.push_back(
            {js.wide() ? (uint64_t{be32(b, at)} << 32) | be32(b, at + 4) : be32(b, at), sequence});
      continue;
    }
    if (type != kJbdDescriptor) continue;
    ++out.descriptors;
    if (!TailChecksumOk(js, b)) {
      ++out.badDescriptors;
      continue;
    }
    // The copies follow the descriptor in the ring, one per tag.
    uint32_t at = j;
    size_t off = kJbdHeaderBytes;
    uint32_t tags = 0;
    while (off + tagBytes <= js.blockSize - tail && tags < ring) {
      const Bytes tag = b.subspan(off, tagBytes);
      // Tags of csum v3 have 32-bit flags at 4; the others have room for a 16-bit checksum there
      // and 16-bit flags at 6.
      const uint32_t flags = js.csumV3() ? be32(tag, 4) : be16(tag, 6);
      uint64_t fsBlock = be32(tag, 0);
      if (js.wide()) fsBlock |= uint64_t{be32(tag, 8)} << 32;
      off += tagBytes;
      if (!(flags & kTagSameUuid)) off += 16;
      // A deleted tag still takes up a ring block, so the position moves before that flag is
      // looked at.
      at = next(at);
      ++tags;
      if (!(flags & kTagDeleted)) {
        const bool escaped = flags & kTagEscape;
        // A copy the ring has since written over with a block header of a later transaction
        // is no copy any more (a real copy that began with the magic is stored escaped).
        if (read(at, data) && data.size() >= js.blockSize &&
            (escaped || be32(Bytes(data), 0) != kJbd2Magic) &&
            CopyChecksumOk(js, tag, sequence, Bytes(data.data(), js.blockSize), escaped))
          out.copies.push_back({fsBlock, at, sequence, escaped, false});
        else
          ++out.badCopies;
      }
      if (flags & kTagLast) break;
    }
  }
  // A commit block comes after the copies it seals, so this waits until the entire ring is read.
  for (JournalCopy& c : out.copies) c.committed = out.commits.count(c.sequence) != 0;
}

}  // namespace kestrune::ext
