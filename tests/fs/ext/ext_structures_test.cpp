// SPDX-License-Identifier: GPL-3.0-or-later
// The ext structure modules on real mke2fs volumes and on hand-made nodes: superblock and
// descriptor checksums, inode times, extent trees and indirect blocks (cycles, depth, counts),
// directory slack, and a jbd2 ring built here block by block.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "core/file_time.h"
#include "fs/ext/bitmap.h"
#include "fs/ext/block_map.h"
#include "fs/ext/crc32c.h"
#include "fs/ext/directory.h"
#include "fs/ext/group_descriptor.h"
#include "fs/ext/inline_data.h"
#include "fs/ext/inode.h"
#include "fs/ext/journal.h"
#include "fs/ext/superblock.h"
#include "support/test_support.h"

namespace kestrune::ext {
namespace {

std::vector<uint8_t> Head(const char* image, size_t bytes) {
  const auto path = test::Fixture(image);
  if (path.empty()) return {};
  auto all = test::ReadWholeFile(path);
  all.resize(std::min(all.size(), bytes));
  return all;
}

TEST(ExtSuperblock, RealVolumesParseWithTheirFeatures) {
  struct Case {
    const char* image;
    const char* kind;
    uint32_t blockSize;
    bool journal, csum, wide;
  } cases[] = {
      {"ext2_1k.img", "ext2", 1024, false, false, false},
      {"ext4_64bit_nj.img", "ext4", 4096, false, true, true},
      {"ext4_later.img", "ext4", 4096, true, true, true},
      {"ext3_later.img", "ext3", 1024, true, false, false},
      {"ext4_bigalloc.img", "ext4", 1024, true, true, true},
  };
  int seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto head = Head(c.image, 1 << 20);
    if (head.empty()) continue;
    ++seen;
    Superblock sb;
    ASSERT_EQ(ParseSuperblock(Bytes(head).subspan(1024, 1024), sb), SuperStatus::kOk);
    EXPECT_STREQ(sb.kindName(), c.kind);
    EXPECT_EQ(sb.blockSize, c.blockSize);
    EXPECT_EQ(sb.hasJournal(), c.journal);
    EXPECT_EQ(sb.metadataCsum(), c.csum);
    EXPECT_EQ(sb.has64Bit(), c.wide);
    EXPECT_EQ(sb.uuidText(), "4d3c2b1a-0f0e-4d0c-8b0a-090807060504");
    EXPECT_TRUE(sb.unsupportedFeatures().empty());
    // Every descriptor of the volume passes its checksum.
    for (uint64_t g = 0; g < sb.groupCount(); ++g) {
      const uint32_t size = sb.has64Bit() ? sb.descSize : 32;
      const uint64_t at = DescriptorBlock(sb, g) * sb.blockSize + (g * size) % sb.blockSize;
      ASSERT_LE(at + size, head.size());
      const GroupDescriptor d =
          ParseGroupDescriptor(Bytes(head).subspan(at, size), sb, static_cast<uint32_t>(g));
      EXPECT_TRUE(d.checksumOk) << "group " << g;
      EXPECT_NE(d.inodeTable, 0u);
    }
    // A flipped byte fails the superblock's checksum where it has one, and a descriptor's.
    auto bad = head;
    bad[1024 + kSbVolumeName] ^= 1;
    EXPECT_EQ(ParseSuperblock(Bytes(bad).subspan(1024, 1024), sb),
              c.csum ? SuperStatus::kBadChecksum : SuperStatus::kOk);
    if (sb.metadataCsum() || sb.gdtCsum()) {
      const uint64_t at = DescriptorBlock(sb, 0) * sb.blockSize;
      bad[at + kGdInodeTableLo] ^= 1;
      EXPECT_FALSE(ParseGroupDescriptor(Bytes(bad).subspan(at, sb.descSize), sb, 0).checksumOk);
    }
  }
  if (!seen) GTEST_SKIP() << "ext fixtures not made";
}

TEST(ExtSuperblock, GeometryThatDescribesNoVolumeIsRefused) {
  auto head = Head("ext2_1k.img", 4096);
  if (head.empty()) GTEST_SKIP() << "ext fixtures not made";
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    SuperStatus want;
  } cases[] = {
      {"magic", kSbMagic, 0x1234, SuperStatus::kBadMagic},
      {"block size 128 KiB", kSbLogBlockSize, 7, SuperStatus::kBadGeometry},
      {"no inodes per group", kSbInodesPerGroup, 0, SuperStatus::kBadGeometry},
      {"more blocks a group than a bitmap holds", kSbBlocksPerGroup, 8193,
       SuperStatus::kBadGeometry},
      {"inode size not a power of two", kSbInodeSize, 200, SuperStatus::kBadGeometry},
      {"first data block of a 4 KiB layout", kSbFirstDataBlock, 0, SuperStatus::kBadGeometry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = head;
    if (c.offset == kSbMagic || c.offset == kSbInodeSize)
      put16(&b[1024 + c.offset], static_cast<uint16_t>(c.value));
    else
      put32(&b[1024 + c.offset], c.value);
    Superblock sb;
    EXPECT_EQ(ParseSuperblock(Bytes(b).subspan(1024, 1024), sb), c.want);
  }
  Superblock sb;
  EXPECT_EQ(ParseSuperblock(Bytes(head).subspan(1024, 100), sb), SuperStatus::kShort);
  // Features this engine cannot read are named.
  auto enc = head;
  put32(&enc[1024 + kSbFeatureIncompat],
        le32(Bytes(enc), 1024 + kSbFeatureIncompat) | kIncompatEncrypt);
  ASSERT_EQ(ParseSuperblock(Bytes(enc).subspan(1024, 1024), sb), SuperStatus::kOk);
  EXPECT_EQ(sb.unsupportedFeatures(), std::vector<std::string>{"encrypt"});
}

TEST(ExtCrc, KnownValues) {
  // The CRC-32C check value of "123456789", and CRC-16/ARC's.
  const char* text = "123456789";
  const Bytes b(reinterpret_cast<const uint8_t*>(text), 9);
  EXPECT_EQ(~Crc32c(~0u, b), 0xE3069283u);
  EXPECT_EQ(Crc16(0, b), 0xBB3D);
}

TEST(ExtInode, TimesCarryNanosecondsAndEpochBits) {
  struct Case {
    uint32_t seconds, extra;
    bool hasExtra;
    int64_t unixSeconds;
    uint32_t ns;
  } cases[] = {
      {1457947613, 0, false, 1457947613, 0},
      {1457947613, 123456789u << 2, true, 1457947613, 123456789},
      {0x80000000u, 0, true, -2147483648LL, 0},  // before 1970
      {0x80000000u, 1, true, 2147483648LL, 0},   // 2038 and after: epoch bit 1
      {0x00000010u, 2 | (5u << 2), true, (2LL << 32) + 16, 5},
  };
  for (const Case& c : cases) {
    const uint64_t ft = InodeTime(c.seconds, c.extra, c.hasExtra);
    uint32_t ns = 0;
    EXPECT_EQ(FileTimeToUnix(ft, &ns), c.unixSeconds);
    EXPECT_EQ(ns / 100, c.ns / 100);  // FILETIME keeps 100 ns
  }
  EXPECT_EQ(InodeTime(0, 0, true), 0u);
}

// Extent nodes built in memory: header, then entries.
std::vector<uint8_t> Node(size_t bytes, uint16_t depth, uint16_t max,
                          const std::vector<std::array<uint64_t, 3>>& entries) {
  std::vector<uint8_t> n(bytes, 0);
  put16(&n[0], kExtentMagic);
  put16(&n[2], static_cast<uint16_t>(entries.size()));
  put16(&n[4], max);
  put16(&n[6], depth);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &n[12 + i * 12];
    put32(e, static_cast<uint32_t>(entries[i][0]));
    if (depth == 0) {  // logical, length, physical
      put16(e + 4, static_cast<uint16_t>(entries[i][1]));
      put16(e + 6, static_cast<uint16_t>(entries[i][2] >> 32));
      put32(e + 8, static_cast<uint32_t>(entries[i][2]));
    } else {  // logical, child
      put32(e + 4, static_cast<uint32_t>(entries[i][1]));
      put16(e + 8, static_cast<uint16_t>(entries[i][1] >> 32));
    }
  }
  return n;
}

TEST(ExtExtents, TreesAreWalkedAndHostileOnesRefused) {
  std::map<uint64_t, std::vector<uint8_t>> disk;
  BlockReader read = [&](uint64_t b, std::vector<uint8_t>& out) {
    auto it = disk.find(b);
    if (it == disk.end()) return false;
    out = it->second;
    return true;
  };
  std::vector<Mapping> runs;
  // A leaf in the inode; an unwritten extent (length above 32768) reads as zeros.
  auto root = Node(60, 0, 4, {{0, 2, 100}, {2, 32768 + 3, 200}});
  ASSERT_EQ(WalkExtents(root, 1000, 10, read, runs), MapStatus::kOk);
  EXPECT_EQ(runs, (std::vector<Mapping>{{0, 100, 2, false}, {2, 200, 3, true}}));
  // Two levels: the root's index leads to a leaf block.
  disk[50] = Node(4096, 0, 340, {{0, 8, 300}, {8, 8, 400}});
  root = Node(60, 1, 4, {{0, 50, 0}});
  ASSERT_EQ(WalkExtents(root, 1000, 16, read, runs), MapStatus::kOk);
  EXPECT_EQ(runs.size(), 2u);

  struct Case {
    const char* what;
    std::vector<uint8_t> root;
    MapStatus want;
  } cases[] = {
      {"an index that points at itself", {}, MapStatus::kCycle},
      {"depth beyond the format's", Node(60, 6, 4, {}), MapStatus::kBadHeader},
      {"more entries than the node holds", Node(60, 0, 40, {}), MapStatus::kBadHeader},
      {"runs out of order", Node(60, 0, 4, {{5, 2, 100}, {0, 2, 300}}), MapStatus::kTooMany},
      {"a run past the volume", Node(60, 0, 4, {{0, 2, 999}}), MapStatus::kOutOfVolume},
      {"a child whose depth is not one less", Node(60, 2, 4, {{0, 50, 0}}), MapStatus::kBadHeader},
      {"a child that cannot be read", Node(60, 1, 4, {{0, 77, 0}}), MapStatus::kUnreadable},
  };
  disk[60] = Node(4096, 1, 340, {{0, 60, 0}});  // 60 → 60
  cases[0].root = Node(60, 2, 4, {{0, 60, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WalkExtents(c.root, 1000, 100, read, runs), c.want);
  }
  // Two index entries that lead to the same node: met twice, refused.
  EXPECT_EQ(WalkExtents(Node(60, 1, 4, {{0, 50, 0}, {8, 50, 0}}), 1000, 100, read, runs),
            MapStatus::kCycle);
  // A huge count in a header is refused before anything is read.
  auto huge = Node(60, 0, 4, {});
  put16(&huge[2], 0xFFFF);
  put16(&huge[4], 0xFFFF);
  EXPECT_EQ(WalkExtents(huge, 1000, 100, read, runs), MapStatus::kBadHeader);
}

TEST(ExtIndirect, PointersHolesAndCycles) {
  const uint32_t bs = 1024;
  std::map<uint64_t, std::vector<uint8_t>> disk;
  BlockReader read = [&](uint64_t b, std::vector<uint8_t>& out) {
    auto it = disk.find(b);
    if (it == disk.end()) return false;
    out = it->second;
    return true;
  };
  std::vector<uint8_t> map(60, 0);
  for (int i = 0; i < 12; ++i) put32(&map[i * 4], i == 5 ? 0 : 100 + i);  // a hole at 5
  put32(&map[48], 500);                                                   // single indirect
  disk[500].assign(bs, 0);
  for (int i = 0; i < 4; ++i) put32(&disk[500][i * 4], 600 + i);
  std::vector<Mapping> runs;
  ASSERT_EQ(WalkIndirect(map, bs, 10000, 16, read, runs), MapStatus::kOk);
  uint64_t mapped = 0;
  for (const Mapping& m : runs) mapped += m.count;
  EXPECT_EQ(mapped, 15u);  // 16 blocks, one a hole
  EXPECT_EQ(runs.back().physical + runs.back().count, 604u);
  // A double indirect block that names itself is a cycle, not an endless walk.
  put32(&map[52], 700);
  disk[700].assign(bs, 0);
  put32(&disk[700][0], 700);
  EXPECT_EQ(WalkIndirect(map, bs, 10000, 12 + 256 + 10, read, runs), MapStatus::kCycle);
  put32(&map[0], 20000);
  EXPECT_EQ(WalkIndirect(map, bs, 10000, 4, read, runs), MapStatus::kOutOfVolume);
}

// One directory record.
void Record(std::vector<uint8_t>& b, size_t at, uint32_t ino, uint16_t rec, const std::string& name,
            uint8_t type = 1) {
  put32(&b[at], ino);
  put16(&b[at + 4], rec);
  b[at + 6] = static_cast<uint8_t>(name.size());
  b[at + 7] = type;
  std::memcpy(&b[at + 8], name.data(), name.size());
}

TEST(ExtDirectory, DeletedEntriesHiddenInRecordLengthsAreFound) {
  std::vector<uint8_t> b(1024, 0);
  Record(b, 0, 2, 12, ".", 2);
  Record(b, 12, 2, 12, "..", 2);
  // "keep.jpg" was followed by "gone.jpg" and "also.txt": deleting them grew its record over
  // both (deleted one after the other, each joined to the record before).
  Record(b, 24, 12, 1000, "keep.jpg");
  Record(b, 40, 13, 20, "gone.jpg");
  Record(b, 60, 14, 964, "also.txt");
  DirParseOptions o{1024, 100, true, false};
  auto entries = ParseDirectoryBlock(b, o);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].live);
  EXPECT_EQ(entries[0].name, "keep.jpg");
  EXPECT_FALSE(entries[1].live);
  EXPECT_EQ(entries[1].name, "gone.jpg");
  EXPECT_EQ(entries[1].inode, 13u);
  EXPECT_EQ(entries[2].name, "also.txt");
  // A wiped record (what newer kernels leave) gives nothing; an inode past the count neither.
  std::fill(b.begin() + 40, b.begin() + 80, 0);
  Record(b, 60, 5000, 964, "toobig.txt");
  EXPECT_EQ(ParseDirectoryBlock(b, o).size(), 1u);
  // The block's first entry deleted: its inode is cleared, its name may still stand.
  std::vector<uint8_t> first(1024, 0);
  Record(first, 0, 0, 1024, "first.txt");
  entries = ParseDirectoryBlock(first, o);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].inode, 0u);
  EXPECT_EQ(entries[0].name, "first.txt");
  // A name holding "/" or NUL is no entry; an htree interior node is recognised.
  std::vector<uint8_t> node(1024, 0);
  put16(&node[4], 1024);
  EXPECT_TRUE(IsHtreeNode(node, 1024));
  EXPECT_FALSE(IsHtreeNode(b, 1024));
}

TEST(ExtInlineData, TheBlockMapThenTheSystemDataAttribute) {
  // A 256-byte inode with 32 bytes of large part: i_block holds 60 bytes, the in-inode
  // attribute "system.data" the next 30.
  std::vector<uint8_t> in(256, 0);
  const size_t base = kGoodOldInodeBytes + 32;
  put32(&in[base], kXattrMagic);
  uint8_t* e = &in[base + 4];
  e[0] = 4;                  // name length
  e[1] = kXattrIndexSystem;  // "system."
  put16(e + 2, 40);          // value offset from the first entry
  put32(e + 8, 30);          // value size
  std::memcpy(e + 16, "data", 4);
  auto pieces = InlineDataPieces(in, 32, 90);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, kInBlock);
  EXPECT_EQ(pieces[0].length, 60u);
  EXPECT_EQ(pieces[1].offset, base + 4 + 40);
  EXPECT_EQ(pieces[1].length, 30u);
  // A value placed past the inode is left out: fewer bytes than the size, never a read outside.
  put16(e + 2, 250);
  EXPECT_EQ(InlineDataPieces(in, 32, 90).size(), 1u);
  EXPECT_EQ(InlineDataPieces(in, 32, 20).at(0).length, 20u);
}

// A jbd2 ring in memory: block 0 the superblock, then the transactions written by the test.
struct Ring {
  uint32_t bs = 1024;
  std::vector<std::vector<uint8_t>> blocks;
  JournalSuper js;
  explicit Ring(uint32_t incompat, uint32_t len = 32) {
    blocks.assign(len, std::vector<uint8_t>(bs, 0));
    auto& s = blocks[0];
    auto be = [&](size_t at, uint32_t v) {
      s[at] = uint8_t(v >> 24), s[at + 1] = uint8_t(v >> 16), s[at + 2] = uint8_t(v >> 8),
      s[at + 3] = uint8_t(v);
    };
    be(0, kJbd2Magic);
    be(4, kJbdSuperV2);
    be(kJsBlockSize, bs);
    be(kJsMaxLen, len);
    be(kJsFirst, 1);
    be(kJsSequence, 10);
    be(kJsIncompat, incompat);
    for (int i = 0; i < 16; ++i) s[kJsUuid + i] = uint8_t(i + 1);
    if (incompat & (kJIncompatCsumV2 | kJIncompatCsumV3)) {
      const uint32_t c = Crc32c(~0u, Bytes(s.data(), 1024));
      be(kJsChecksum, c);
    }
  }
  static void Be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8),
    b[at + 3] = uint8_t(v);
  }
  // A descriptor at `at` with one tag per (fs block, its contents), then a commit block.
  void Transaction(uint32_t at, uint32_t seq,
                   const std::vector<std::pair<uint64_t, uint8_t>>& tags) {
    auto& d = blocks[at];
    Be32(d, 0, kJbd2Magic);
    Be32(d, 4, kJbdDescriptor);
    Be32(d, 8, seq);
    const size_t tagBytes = js.tagBytes();
    size_t off = 12;
    for (size_t i = 0; i < tags.size(); ++i) {
      auto& data = blocks[at + 1 + i];
      std::fill(data.begin(), data.end(), tags[i].second);
      Be32(d, off, static_cast<uint32_t>(tags[i].first));
      uint32_t flags = kTagSameUuid | (i + 1 == tags.size() ? kTagLast : 0);
      if (js.csumV3()) {
        Be32(d, off + 4, flags);
        uint8_t s[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
        Be32(d, off + 12, Crc32c(Crc32c(js.checksumSeed, Bytes(s, 4)), data));
      } else {
        d[off + 6] = uint8_t(flags >> 8), d[off + 7] = uint8_t(flags);
      }
      off += tagBytes;
    }
    if (js.csum())
      Be32(d, bs - 4, Crc32c(js.checksumSeed, [&] {
             auto copy = d;
             std::fill(copy.end() - 4, copy.end(), 0);
             return copy;
           }()));
    auto& c = blocks[at + 1 + tags.size()];
    Be32(c, 0, kJbd2Magic);
    Be32(c, 4, kJbdCommit);
    Be32(c, 8, seq);
  }
  JournalReader Reader() {
    return [this](uint32_t j, std::vector<uint8_t>& out) {
      if (j >= blocks.size()) return false;
      out = blocks[j];
      return true;
    };
  }
};

TEST(ExtJournal, CopiesAreFoundByTheirDescriptors) {
  for (uint32_t incompat : {0u, kJIncompatCsumV3 | kJIncompat64Bit}) {
    SCOPED_TRACE(incompat);
    Ring r(incompat);
    ASSERT_EQ(ParseJournalSuper(r.blocks[0], r.blocks.size(), r.js), JournalStatus::kOk);
    r.Transaction(1, 10, {{500, 0xAA}, {501, 0xBB}});
    r.Transaction(5, 11, {{500, 0xCC}});
    JournalScan scan;
    ScanJournal(r.js, r.Reader(), scan);
    ASSERT_EQ(scan.copies.size(), 3u);
    EXPECT_EQ(scan.copies[0].fsBlock, 500u);
    EXPECT_EQ(scan.copies[0].journalBlock, 2u);
    EXPECT_EQ(scan.copies[2].sequence, 11u);
    EXPECT_TRUE(scan.copies[2].committed);
    EXPECT_TRUE(NewerTransaction(11, 10));
    EXPECT_TRUE(NewerTransaction(0, 0xFFFFFFFFu));  // around the wrap
    if (r.js.csum()) {
      // A copy overwritten since (its checksum fails) is left out.
      r.blocks[3][100] ^= 1;
      ScanJournal(r.js, r.Reader(), scan);
      EXPECT_EQ(scan.copies.size(), 2u);
      EXPECT_EQ(scan.badCopies, 1u);
      // So is a damaged descriptor, with all its tags.
      r.blocks[5][20] ^= 1;
      ScanJournal(r.js, r.Reader(), scan);
      EXPECT_EQ(scan.badDescriptors, 1u);
      EXPECT_EQ(scan.copies.size(), 1u);
    }
  }
}

TEST(ExtJournal, HostileRingsStayBounded) {
  Ring r(kJIncompat64Bit, 8);
  // A ring longer than the journal inode maps is refused.
  EXPECT_EQ(ParseJournalSuper(r.blocks[0], 4, r.js), JournalStatus::kBadGeometry);
  ASSERT_EQ(ParseJournalSuper(r.blocks[0], 8, r.js), JournalStatus::kOk);
  // A descriptor whose tags never end (no LAST flag) and wrap round the ring: each tag
  // takes the next block, and the walk stops after one turn of the ring.
  auto& d = r.blocks[1];
  Ring::Be32(d, 0, kJbd2Magic);
  Ring::Be32(d, 4, kJbdDescriptor);
  Ring::Be32(d, 8, 3);
  for (size_t off = 12; off + 12 <= r.bs; off += 12) {
    Ring::Be32(d, off, 77);
    d[off + 7] = kTagSameUuid;
  }
  JournalScan scan;
  size_t reads = 0;
  ScanJournal(
      r.js,
      [&](uint32_t j, std::vector<uint8_t>& out) {
        ++reads;
        out = r.blocks[j];
        return true;
      },
      scan);
  EXPECT_LE(scan.copies.size(), 7u);
  EXPECT_LT(reads, 64u);
  // A bad superblock checksum refuses the journal.
  Ring v3(kJIncompatCsumV3);
  v3.blocks[0][kJsFirst + 3] = 2;
  EXPECT_EQ(ParseJournalSuper(v3.blocks[0], 32, v3.js), JournalStatus::kBadChecksum);
}

TEST(ExtBitmap, RunsAndCounts) {
  Bitmap b;
  b.Reset(200, false);
  b.SetRange(10, 70, true);
  EXPECT_EQ(b.NextSet(0), 10u);
  EXPECT_EQ(b.NextClear(10), 80u);
  EXPECT_EQ(b.CountSet(), 70u);
  EXPECT_TRUE(b.Test(500));  // past the end: in use
  const uint8_t raw[2] = {0x81, 0x01};
  b.Assign(100, Bytes(raw, 2), 9);
  EXPECT_TRUE(b.Test(100) && b.Test(107) && b.Test(108) && !b.Test(101));
}

}  // namespace
}  // namespace kestrune::ext
