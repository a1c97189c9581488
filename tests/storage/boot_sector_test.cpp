// SPDX-License-Identifier: GPL-3.0-or-later
// Boot-sector tests on volumes made by mkfs.fat, mkntfs and mkfs.ext4, and on sectors built
// here where no tool makes them (BitLocker, broken layouts).
#include "storage/boot_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/le.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Checks how volumes are told apart by their first bytes. The tests load the start of a fixture
// through Probe, damage single fields in copies of it and expect the matching predicate to turn
// the copy down. Probe cuts its buffer to the bytes it could read and gives an empty one when the
// fixture was not made, so callers test for empty before they index or slice. The boot sector is
// the first 512 bytes, the ext superblock the 1,024 bytes from offset 1024.
std::vector<uint8_t> Probe(const std::string& fixture) {
  auto path = test::Fixture(fixture);
  if (path.empty()) return {};
  std::vector<uint8_t> bytes(kBootProbeBytes);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

struct RealVolume {
  const char* fixture;
  FsKind kind;
};

// An MBR ends in 0x55 0xAA like a boot sector, so the partitioned disk shows that the signature
// alone does not make a volume.
TEST(BootSector, ClassifiesVolumesMadeByRealTools) {
  const RealVolume cases[] = {
      {"storage_fat12.img", FsKind::kFat},
      {"storage_fat16.img", FsKind::kFat},
      {"storage_fat32.img", FsKind::kFat},
      {"storage_fat32_16m.img", FsKind::kFat},
      {"storage_ntfs.img", FsKind::kNtfs},
      {"storage_ext4_1k.img", FsKind::kExt},
      {"storage_ext4_4k.img", FsKind::kExt},
      {"storage_mbr_disk.img", FsKind::kUnknown},  // a partition table is no volume
  };
  for (const RealVolume& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto probe = Probe(c.fixture);
    if (probe.empty()) GTEST_SKIP() << "fixture " << c.fixture << " not made (run make_storage.sh)";
    // The slices below reach up to byte 2047, so a fixture cut short has to stop the test here and
    // not at a slice past its end.
    ASSERT_EQ(probe.size(), kBootProbeBytes);
    EXPECT_EQ(ClassifyVolume(probe), c.kind);
    Bytes boot(probe.data(), 512);
    // Each test accepts only its own file system.
    EXPECT_EQ(IsNtfsBoot(boot), c.kind == FsKind::kNtfs);
    EXPECT_EQ(IsFatBoot(boot), c.kind == FsKind::kFat);
    EXPECT_EQ(IsExtSuperblock(Bytes(probe).subspan(1024, 1024)), c.kind == FsKind::kExt);
    EXPECT_FALSE(IsBitLocker(boot));
  }
}

TEST(BootSector, NtfsWith128SectorsPerClusterPasses) {
  auto probe = Probe("storage_ntfs.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_ntfs.img not made";
  // 128 is 0x80, the largest power of two a byte holds and negative when read as signed, so this
  // fixture catches a check that treats the field as a signed number.
  ASSERT_EQ(probe[0x0D], 128) << "mkntfs -c 65536 gives 128 sectors per cluster";
  EXPECT_TRUE(IsNtfsBoot(Bytes(probe).first(512)));
}

TEST(BootSector, NtfsFieldChecks) {
  auto probe = Probe("storage_ntfs.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_ntfs.img not made";
  struct Mutation {
    size_t offset;
    uint8_t value;
  };
  // Each row overwrites one byte in a fresh copy, so a sector wrongly accepted points to one
  // field. Fields are little-endian: 0x01 at 0x0B turns 0x0200 into 0x0201.
  const Mutation cases[] = {
      {0x03, 'X'},   // OEM name
      {0x0B, 0x01},  // bytes per sector 0x201: not a multiple of 512
      {0x0D, 3},     // sectors per cluster not a power of two
      {0x0D, 0},     // sectors per cluster 0
      {0x0E, 1},     // reserved sectors
      {0x10, 2},     // FAT count (must be 0)
      {0x13, 1},     // 16-bit total sectors
      {0x16, 1},     // sectors per FAT
      {0x20, 1},     // 32-bit total sectors
      {0x1FE, 0},    // signature
  };
  for (const Mutation& m : cases) {
    SCOPED_TRACE(m.offset);
    auto b = probe;
    b[m.offset] = m.value;
    EXPECT_FALSE(IsNtfsBoot(Bytes(b).first(512)));
  }
  // The 64-bit total is zero only when all eight bytes are, which a one-byte row cannot promise.
  auto zeroTotal = probe;
  put64(zeroTotal.data() + 0x28, 0);
  EXPECT_FALSE(IsNtfsBoot(Bytes(zeroTotal).first(512)));
}

TEST(BootSector, BitLockerIsNeverFat) {
  auto probe = Probe("storage_fat32.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_fat32.img not made";
  // Proves that the untouched sector passes, so the refusals below come from the BitLocker marks
  // alone.
  ASSERT_TRUE(IsFatBoot(Bytes(probe).first(512)));

  auto fve = probe;  // BitLocker volume: its OEM name
  std::memcpy(fve.data() + 3, "-FVE-FS-", 8);
  EXPECT_TRUE(IsBitLocker(Bytes(fve).first(512)));
  EXPECT_FALSE(IsFatBoot(Bytes(fve).first(512)));
  EXPECT_EQ(ClassifyVolume(fve), FsKind::kUnknown);

  auto togo = probe;  // BitLocker To Go: a FAT32-looking sector with the marker at 0x1E0
  // The marker takes 8 + 19 + 3 = 30 bytes, from 480 to 509. It ends right before the 0x55 0xAA at
  // 510, which therefore stays intact.
  uint8_t* m = togo.data() + 0x1E0;
  std::memset(m, 'x', 8);
  std::memset(m + 8, 0xFF, 19);
  m[27] = 0x00, m[28] = 0x1F, m[29] = 0x2C;
  EXPECT_TRUE(IsBitLocker(Bytes(togo).first(512)));
  EXPECT_FALSE(IsFatBoot(Bytes(togo).first(512)));
  // The last byte counts too: with 0x2D for 0x2C the marker no longer matches.
  m[29] = 0x2D;
  EXPECT_FALSE(IsBitLocker(Bytes(togo).first(512)));
}

TEST(BootSector, FatLayoutsThatDoNotAddUp) {
  auto probe = Probe("storage_fat16.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_fat16.img not made";
  auto fatsBiggerThanVolume = probe;  // tables larger than the volume wrap to a huge count
  put16(fatsBiggerThanVolume.data() + 0x16, 0xFFFF);
  EXPECT_FALSE(IsFatBoot(Bytes(fatsBiggerThanVolume).first(512)));
  auto noFats = probe;
  noFats[0x10] = 0;
  EXPECT_FALSE(IsFatBoot(Bytes(noFats).first(512)));
  auto oddCluster = probe;
  // 6 is even but no power of two, so a test for odd values alone would let it through.
  oddCluster[0x0D] = 6;
  EXPECT_FALSE(IsFatBoot(Bytes(oddCluster).first(512)));
  auto zeroBps = probe;
  // Sizes in sectors come from dividing by this field, so a zero has to be turned down, not
  // computed with.
  put16(zeroBps.data() + 0x0B, 0);
  EXPECT_FALSE(IsFatBoot(Bytes(zeroBps).first(512)));
  auto noSignature = probe;
  // Clears the second signature byte, 0xAA; the NTFS rows clear the first.
  noSignature[0x1FF] = 0;
  EXPECT_FALSE(IsFatBoot(Bytes(noSignature).first(512)));
}

TEST(BootSector, SmallFat32KeepsItsTotalInThe16BitField) {
  auto probe = Probe("storage_fat32_16m.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_fat32_16m.img not made";
  ASSERT_EQ(le32(Bytes(probe), 0x20), 0u);
  // 32,768 sectors of 512 bytes are 16 MiB, which fits the 16-bit field (up to 65,535). A check
  // that looked only at the 32-bit field would take this volume for empty.
  ASSERT_EQ(le16(Bytes(probe), 0x13), 32768u);
  EXPECT_TRUE(IsFatBoot(Bytes(probe).first(512)));
  put16(probe.data() + 0x13, 0);  // no total at all
  EXPECT_FALSE(IsFatBoot(Bytes(probe).first(512)));
}

TEST(BootSector, Fat32NeedsItsTypeName) {
  auto probe = Probe("storage_fat32.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_fat32.img not made";
  auto b = probe;
  // The name is padded with spaces to eight bytes. The layout fields still describe FAT32, so only
  // the name can cause the refusal.
  std::memcpy(b.data() + 0x52, "FAT16   ", 8);
  EXPECT_FALSE(IsFatBoot(Bytes(b).first(512)));
}

TEST(BootSector, ExtSuperblockChecks) {
  for (const char* fixture : {"storage_ext4_1k.img", "storage_ext4_4k.img"}) {
    SCOPED_TRACE(fixture);
    auto probe = Probe(fixture);
    if (probe.empty()) GTEST_SKIP() << "fixture " << fixture << " not made";
    // Points into probe itself, not into a copy. The write through it comes last because each case
    // before it copies probe and needs it whole.
    uint8_t* sb = probe.data() + 1024;
    const uint32_t log = le32(Bytes(probe), 1024 + 0x18);
    // The block size is 1024 << log. With 1 KiB blocks the superblock at byte 1024 is block 1;
    // with 4 KiB blocks (log 2) it lies inside block 0.
    EXPECT_EQ(le32(Bytes(probe), 1024 + 0x14), log == 0 ? 1u : 0u);

    auto wrongFirstBlock = probe;
    put32(wrongFirstBlock.data() + 1024 + 0x14, log == 0 ? 0 : 1);
    EXPECT_FALSE(IsExtSuperblock(Bytes(wrongFirstBlock).subspan(1024, 1024)));
    auto groupsDisagree = probe;
    // A quarter of the inodes per group, with the totals unchanged, makes the inode count ask for
    // four times as many groups as before, while the block count still gives the old number.
    put32(groupsDisagree.data() + 1024 + 0x28, le32(Bytes(probe), 1024 + 0x28) / 4);
    EXPECT_FALSE(IsExtSuperblock(Bytes(groupsDisagree).subspan(1024, 1024)));
    auto lowFirstInode = probe;
    // Inode 2 is the root directory, so it cannot be the first inode free for ordinary files.
    put32(lowFirstInode.data() + 1024 + 0x54, 2);
    EXPECT_FALSE(IsExtSuperblock(Bytes(lowFirstInode).subspan(1024, 1024)));
    auto noBlocksPerGroup = probe;
    put32(noBlocksPerGroup.data() + 1024 + 0x20, 0);
    EXPECT_FALSE(IsExtSuperblock(Bytes(noBlocksPerGroup).subspan(1024, 1024)));
    sb[0x38] = 0;  // magic
    EXPECT_FALSE(IsExtSuperblock(Bytes(probe).subspan(1024, 1024)));
  }
}

TEST(BootSector, ShortOrEmptyBuffersAreUnknown) {
  auto probe = Probe("storage_fat32.img");
  if (probe.empty()) GTEST_SKIP() << "fixture storage_fat32.img not made";
  // One byte short of a sector cuts off the last signature byte, so even a good FAT32 volume stays
  // unknown.
  EXPECT_EQ(ClassifyVolume(Bytes(probe).first(511)), FsKind::kUnknown);
  EXPECT_EQ(ClassifyVolume(Bytes()), FsKind::kUnknown);
  EXPECT_FALSE(IsExtSuperblock(Bytes(probe).first(100)));
  std::vector<uint8_t> zeros(kBootProbeBytes, 0);
  EXPECT_EQ(ClassifyVolume(zeros), FsKind::kUnknown);
  // A probe that ends inside the superblock still classifies the boot sector.
  EXPECT_EQ(ClassifyVolume(Bytes(probe).first(1500)), FsKind::kFat);
}

TEST(BootSector, KindNames) {
  // EXPECT_STREQ compares the text, not the pointers, and upper and lower case count.
  EXPECT_STREQ(FsKindName(FsKind::kNtfs), "NTFS");
  EXPECT_STREQ(FsKindName(FsKind::kFat), "FAT");
  EXPECT_STREQ(FsKindName(FsKind::kExt), "ext");
  EXPECT_STREQ(FsKindName(FsKind::kUnknown), "unknown");
}

}  // namespace
}  // namespace kestrune
