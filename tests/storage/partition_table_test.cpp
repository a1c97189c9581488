// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/le.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

TEST(Gaps, CylinderRule) {
  // 16,065 sectors per cylinder, running end from sector 63.
  const uint64_t disk = 1000000;
  EXPECT_TRUE(UnallocatedGaps({{8192, disk - 8192}}, disk).empty())
      << "8129 sectors from 63 are less than a cylinder";
  auto gaps = UnallocatedGaps({{20000, disk - 20000}}, disk);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].start, 63u);
  EXPECT_EQ(gaps[0].length, 19937u);

  // Exactly one cylinder is no gap; one sector more is.
  EXPECT_TRUE(UnallocatedGaps({{63 + 16065, 100}}, 63 + 16065 + 100).empty());
  EXPECT_EQ(UnallocatedGaps({{63 + 16066, 100}}, 63 + 16066 + 100).size(), 1u);

  // Between and after, given out of order; a nested partition never pulls the end back.
  gaps = UnallocatedGaps({{100000, 1000}, {2048, 50000}, {3000, 10}}, 200000);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].start, 52048u);
  EXPECT_EQ(gaps[0].length, 100000u - 52048u);
  EXPECT_EQ(gaps[1].start, 101000u);
  EXPECT_EQ(gaps[1].length, 99000u);

  // Nothing listed: the whole disk after sector 63.
  gaps = UnallocatedGaps({}, 50000);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].start, 63u);
  EXPECT_TRUE(UnallocatedGaps({}, 100).empty());
  // An entry running past the end of the address space must not wrap.
  EXPECT_TRUE(UnallocatedGaps({{0, UINT64_MAX}}, 50000).empty());
}

int32_t ReadTableOf(const std::vector<uint8_t>& disk, PartitionTable* t) {
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(disk), disk.size() / 512);
  return ReadPartitionTable(r, 512, t);
}

TEST(PartitionTable, MbrMadeBySfdisk) {
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  SectorReader r;
  ASSERT_EQ(r.OpenImageReader(image.string()), kOk);
  PartitionTable t;
  ASSERT_EQ(ReadPartitionTable(r, 512, &t), kOk);
  EXPECT_EQ(t.scheme, TableScheme::kMbr);
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[0].number, 1u);
  EXPECT_EQ(t.partitions[0].start, 2048u);
  EXPECT_EQ(t.partitions[0].length, 32768u);
  EXPECT_EQ(t.partitions[0].mbrType, 0x0C);
  EXPECT_EQ(t.partitions[1].number, 2u);
  EXPECT_EQ(t.partitions[1].start, 65536u);
  EXPECT_EQ(t.partitions[1].mbrType, 0x07);

  std::vector<Extent> used;
  for (const auto& p : t.partitions) used.push_back({p.start, p.length});
  auto gaps = UnallocatedGaps(used, r.totalSectors());
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].start, 34816u);
  EXPECT_EQ(gaps[0].length, 65536u - 34816u);
  EXPECT_EQ(gaps[1].start, 98304u);
  EXPECT_EQ(gaps[1].length, 131072u - 98304u);
}

TEST(PartitionTable, GptMadeBySfdisk) {
  auto image = test::Fixture("storage_gpt_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_gpt_disk.img not made";
  SectorReader r;
  ASSERT_EQ(r.OpenImageReader(image.string()), kOk);
  PartitionTable t;
  ASSERT_EQ(ReadPartitionTable(r, 512, &t), kOk);
  EXPECT_EQ(t.scheme, TableScheme::kGpt);
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[0].start, 2048u);
  EXPECT_EQ(t.partitions[0].length, 16384u);
  EXPECT_EQ(t.partitions[0].mbrType, 0xEE);
  EXPECT_EQ(t.partitions[0].gptType, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(t.partitions[1].start, 34816u);
  EXPECT_EQ(t.partitions[1].gptType, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
}

TEST(PartitionTable, VolumesAndBlankDisksHaveNoTable) {
  for (const char* f :
       {"storage_fat16.img", "storage_fat32.img", "storage_ntfs.img", "storage_ext4_4k.img"}) {
    SCOPED_TRACE(f);
    auto image = test::Fixture(f);
    if (image.empty()) GTEST_SKIP() << "fixture " << f << " not made";
    SectorReader r;
    ASSERT_EQ(r.OpenImageReader(image.string()), kOk);
    PartitionTable t;
    EXPECT_EQ(ReadPartitionTable(r, 512, &t), kOk);
    EXPECT_EQ(t.scheme, TableScheme::kNone);
    EXPECT_TRUE(t.partitions.empty());
  }
  PartitionTable t;
  EXPECT_EQ(ReadTableOf(std::vector<uint8_t>(8192, 0), &t), kOk);
  EXPECT_EQ(t.scheme, TableScheme::kNone);
  EXPECT_EQ(ReadTableOf({}, &t), kInvalidParameter) << "an empty disk has no sector 0";
}

// MBR entry i of a hand-built sector.
void PutEntry(std::vector<uint8_t>& d, size_t sectorOffset, int i, uint8_t type, uint32_t start,
              uint32_t count) {
  uint8_t* e = d.data() + sectorOffset + 0x1BE + 16 * i;
  e[0] = 0;
  e[4] = type;
  put32(e + 8, start);
  put32(e + 12, count);
  d[sectorOffset + 0x1FE] = 0x55;
  d[sectorOffset + 0x1FF] = 0xAA;
}

TEST(PartitionTable, HostileTablesStayBounded) {
  const size_t sectors = 4096;
  std::vector<uint8_t> d(sectors * 512, 0);
  // An extended partition whose logical chain loops back to itself, a primary that starts
  // past the end, and one that runs past it.
  PutEntry(d, 0, 0, 0x05, 100, 1000);
  PutEntry(d, 0, 1, 0x83, 100000, 10);
  PutEntry(d, 0, 2, 0x83, 2000, 100000);
  PutEntry(d, 100 * 512, 0, 0x83, 10, 50);  // logical 5 at 110
  PutEntry(d, 100 * 512, 1, 0x05, 0, 50);   // next EBR: relative 0 = itself
  PartitionTable t;
  ASSERT_EQ(ReadTableOf(d, &t), kOk);
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[0].number, 5u);
  EXPECT_EQ(t.partitions[0].start, 110u);
  EXPECT_EQ(t.partitions[1].start, 2000u);
  EXPECT_EQ(t.partitions[1].length, sectors - 2000) << "cut at the end of the disk";

  // A chain that loops through two EBRs ends too.
  std::vector<uint8_t> loop(sectors * 512, 0);
  PutEntry(loop, 0, 0, 0x0F, 100, 1000);
  PutEntry(loop, 100 * 512, 0, 0x83, 1, 5);
  PutEntry(loop, 100 * 512, 1, 0x05, 200, 5);
  PutEntry(loop, 300 * 512, 0, 0x83, 1, 5);
  PutEntry(loop, 300 * 512, 1, 0x05, 0, 5);  // back to the first EBR
  ASSERT_EQ(ReadTableOf(loop, &t), kOk);
  EXPECT_EQ(t.partitions.size(), 2u);

  // A GPT header that claims millions of huge entries is capped, not allocated.
  std::vector<uint8_t> gpt(sectors * 512, 0);
  PutEntry(gpt, 0, 0, 0xEE, 1, sectors - 1);
  std::memcpy(gpt.data() + 512, "EFI PART", 8);
  put64(gpt.data() + 512 + 0x48, 2);
  put32(gpt.data() + 512 + 0x50, 0xFFFFFFFF);
  put32(gpt.data() + 512 + 0x54, 0x80000000);
  ASSERT_EQ(ReadTableOf(gpt, &t), kOk);
  // The GPT is refused; what is left is the protective MBR entry over the disk.
  EXPECT_EQ(t.scheme, TableScheme::kMbr);
  ASSERT_EQ(t.partitions.size(), 1u);
  EXPECT_EQ(t.partitions[0].mbrType, 0xEE);
  put32(gpt.data() + 512 + 0x54, 128);  // entries of sane size: 1024 of them fit on the disk
  ASSERT_EQ(ReadTableOf(gpt, &t), kOk);
  EXPECT_EQ(t.scheme, TableScheme::kGpt);
  EXPECT_TRUE(t.partitions.empty());
}

// The partition starts `mmls` gives for an image, when The Sleuth Kit is installed.
std::set<uint64_t> MmlsStarts(const std::filesystem::path& image, bool* ran) {
  std::set<uint64_t> starts;
  *ran = false;
  const std::string cmd = "mmls -t dos '" + image.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return starts;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    // "002:  000:001   0000002048   0000004095   0000002048   Linux (0x83)"
    int table = 0, slot = 0, described = 0;
    unsigned long long start = 0, end = 0, length = 0;
    if (std::sscanf(line, "%*d: %d:%d %llu %llu %llu %n", &table, &slot, &start, &end, &length,
                    &described) == 5 &&
        std::string(line + described).find("Extended") == std::string::npos)
      starts.insert(start);
  }
  *ran = ::pclose(p) == 0;
  return starts;
}

TEST(PartitionTable, LogicalPartitionsWhereverTheLinkSits) {
  // Extended container at 1000; its first record holds two logical partitions (slots 0 and 1)
  // and the link in slot 2; the second record is laid out the usual way; a primary follows.
  const size_t sectors = 60000;
  std::vector<uint8_t> d(sectors * 512, 0);
  PutEntry(d, 0, 0, 0x0F, 1000, 9000);
  PutEntry(d, 0, 1, 0x0C, 12000, 4000);
  PutEntry(d, 1000 * 512, 0, 0x83, 63, 1000);    // logical at 1063
  PutEntry(d, 1000 * 512, 1, 0x07, 1100, 1500);  // logical at 2100
  PutEntry(d, 1000 * 512, 2, 0x05, 4000, 3000);  // link to the record at 5000
  PutEntry(d, 5000 * 512, 0, 0x0B, 63, 2000);    // logical at 5063
  PartitionTable t;
  ASSERT_EQ(ReadTableOf(d, &t), kOk);
  std::vector<uint64_t> starts;
  for (const PartitionEntry& p : t.partitions) starts.push_back(p.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{1063, 2100, 5063, 12000}));

  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(d), sectors);
  DiskLayout layout;
  ASSERT_EQ(ReadDiskLayout(r, 512, &layout), kOk);
  std::set<uint64_t> partitions;
  size_t gaps = 0;
  for (const LayoutEntry& e : layout.entries) {
    if (e.kind == LayoutKind::kPartition) partitions.insert(e.partition.start);
    gaps += e.kind == LayoutKind::kGap;
    EXPECT_NE(e.partition.mbrType, 0x0F) << "the container is no scan target";
  }
  EXPECT_EQ(partitions, (std::set<uint64_t>{1063, 2100, 5063, 12000}));
  EXPECT_EQ(gaps, 1u) << "the end of the disk after the last primary";

  test::ScratchDir dir("mbr-link");
  const auto image = dir.path() / "disk.img";
  test::WriteWholeFile(image, d);
  bool ran = false;
  const std::set<uint64_t> mmls = MmlsStarts(image, &ran);
  if (!ran) GTEST_SKIP() << "mmls (sleuthkit) is not installed";
  EXPECT_EQ(partitions, mmls) << "the same logical partitions as mmls lists";
}

}  // namespace
}  // namespace kestrune
