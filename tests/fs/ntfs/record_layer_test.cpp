// SPDX-License-Identifier: GPL-3.0-or-later
// The record layer on hand-made bytes: fix-up, attribute walks, run lists, attribute lists,
// record mapping, resident data, and the free-extent walk.
#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "fs/ntfs/allocation_bitmap.h"
#include "fs/ntfs/attribute.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/record_reader.h"
#include "fs/ntfs/run_list.h"
#include "ntfs_builder.h"

namespace kestrune::ntfs {
namespace {

using test::RecordBuilder;

TEST(NtfsFixup, PutsBackSavedWordsAndStaysInsideShortBuffers) {
  std::vector<uint8_t> rec = RecordBuilder(40, 1).fileName(5, "a.txt").bytes();
  EXPECT_EQ(rec[510], 0x42);  // on disk the USN stands at each sector end
  // The saved words follow the two-byte USN at 0x30: 0x32-0x33 belong to bytes 510-511 and
  // 0x34-0x35 to bytes 1022-1023. One low byte and one high byte are checked, which also shows
  // that the byte order is kept.
  const uint8_t saved0 = rec[0x32], saved1 = rec[0x35];
  ApplyFixup(rec, 2, 512);
  EXPECT_EQ(rec[510], saved0);
  EXPECT_EQ(rec[1023], saved1);
  std::vector<uint8_t> shortBuf(rec.begin(), rec.begin() + 600);
  ApplyFixup(shortBuf, 2, 512);  // the second sector is not there: left alone, no overrun
  // 0x31 bytes end in the middle of the USN itself, so not even the saved words can be read. These
  // two calls pass by returning without touching memory outside their buffers.
  ApplyFixup(std::span<uint8_t>(shortBuf.data(), 0x31), 2, 512);
  SUCCEED();
}

// Each case overwrites one byte of a good record in its on-disk form, without ApplyFixup, because
// the test compares sector ends with the USN. Offsets 0x19 and 0x1D are the second bytes of
// little-endian sizes: 0x08 there makes the allocated size 0x0800, or 2048, instead of 1024.
TEST(NtfsRecordTest, SweepTestTable) {
  const std::vector<uint8_t> good = RecordBuilder(40, 1).fileName(5, "a").bytes();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    bool passes;
  } cases[] = {
      {"intact", 0, 'F', true},
      {"no FILE signature", 0, 'X', false},
      {"bytes in use above the record", 0x19, 0x08, false},
      {"allocated size not the record size", 0x1D, 0x08, false},
      {"torn first sector (USN differs)", 0x1FE, 0x00, false},
  };
  for (const auto& c : cases) {
    auto r = good;
    r[c.offset] = c.value;
    EXPECT_EQ(PassesRecordTest(r, 1024, 512), c.passes) << c.what;
  }
}

// Gives the record as it stands in memory after the fix-up, which the attribute functions expect.
// Both sizes are 0 because these tests look at the run list alone.
std::vector<uint8_t> NonResident(const std::vector<uint8_t>& runs, size_t padTo = 0) {
  auto rec = RecordBuilder(40, 1).nonResidentData(runs, 0, 0, padTo).bytes();
  ApplyFixup(rec, 2, 512);
  return rec;
}

// Runs hold what the list encodes; the extents compared by the tests carry absolute first
// clusters. A record without a non-resident data attribute gives an empty list.
std::vector<Extent> ExtentsOf(const std::vector<uint8_t>& rec) {
  Attribute a;
  if (!FindNonResident(rec, 1024, kAttrData, a)) return {};
  std::vector<Run> runs;
  DecodeRunList(a, runs);
  return ToExtents(runs);
}

// In a run's header byte the low nibble is the width of the length field and the high nibble that
// of the signed offset, which counts from the previous run's start. 0x21 0x10 0x00 0x01 is thus 16
// clusters at 0x0100 = 256. In the backwards case 0xF800 is -2048, so 4096 becomes 2048. Header
// 0x01 has no offset field: the run is sparse, the start stays 32, and the next offset of 4 leads
// to 36.
TEST(NtfsRunList, DecodeTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> runs;
    std::vector<Extent> expected;
  } cases[] = {
      {"one run", {0x21, 0x10, 0x00, 0x01}, {{256, 16, false}}},
      {"second run backwards",
       {0x21, 0x04, 0x00, 0x10, 0x21, 0x02, 0x00, 0xF8},
       {{4096, 4, false}, {2048, 2, false}}},
      {"sparse run keeps the start and is marked",
       {0x11, 0x04, 0x20, 0x01, 0x08, 0x11, 0x02, 0x04},
       {{32, 4, false}, {32, 8, true}, {36, 2, false}}},
      {"length field wider than 7 bytes ends the list",
       {0x11, 0x04, 0x20, 0x08, 0, 0, 0, 0, 0, 0, 0, 0},
       {{32, 4, false}}},
      {"zero-length field ends the list", {0x11, 0x04, 0x20, 0x10, 0x05}, {{32, 4, false}}},
  };
  for (const auto& c : cases) {
    const auto got = ExtentsOf(NonResident(c.runs));
    // The sizes must agree before the loop below indexes expected; a mismatch ends the whole test
    // here.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].firstCluster, c.expected[i].firstCluster) << c.what << " run " << i;
      EXPECT_EQ(got[i].length, c.expected[i].length) << c.what << " run " << i;
      EXPECT_EQ(got[i].sparse, c.expected[i].sparse) << c.what << " run " << i;
    }
  }
}

TEST(NtfsRunList, LongAttributeStillGetsItsRunsAndNeverReadsPastIt) {
  // A fragmented file's data attribute of 600 bytes: bounded by its own length, not the
  // sector size.
  std::vector<uint8_t> runs;
  // Each entry is one cluster, two clusters after the previous start, so the hundredth starts at
  // 100 * 2 = 200. The 300 run bytes fit in the 600-byte attribute.
  for (int i = 0; i < 100; ++i) runs.insert(runs.end(), {0x11, 0x01, 0x02});
  const auto got = ExtentsOf(NonResident(runs, 600));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back().firstCluster, 200);
  // An entry that would run past the attribute's end is not decoded.
  auto rec = NonResident({0x11, 0x01, 0x02});
  Attribute a;
  ASSERT_TRUE(FindNonResident(rec, 1024, kAttrData, a));
  // The run list starts at 0x40, so cutting at 0x42 keeps the header byte and the length but drops
  // the offset byte. The copy is needed so that the buffer really ends there; cut must outlive
  // shortAttr, which only views it.
  std::vector<uint8_t> cut(a.bytes.begin(), a.bytes.begin() + 0x42);
  Attribute shortAttr{Bytes(cut), 0};
  std::vector<ntfs::Run> out;
  EXPECT_EQ(DecodeRunList(shortAttr, out), 0u);
}

// The record holds a name attribute at 0x38, 0x60 bytes long, and a data attribute right after it
// at 0x98. An attribute with a bad length is not visited and ends the walk, so damage to the
// second still leaves one visit.
TEST(NtfsAttributeWalk, EndsOnInconsistentLengths) {
  auto rec = RecordBuilder(40, 1).fileName(5, "a").residentData({1, 2, 3}).bytes();
  ApplyFixup(rec, 2, 512);
  auto count = [](const std::vector<uint8_t>& r, LengthWord w) {
    // The rules are derived from the same changed copy that is walked. The callback returns true
    // to let the walk go on, so the result counts the attributes accepted.
    return WalkAttributes(r, InUseRules(r, 1024, w), [](const Attribute&) { return true; });
  };
  EXPECT_EQ(count(rec, LengthWord::kU32), 2u);
  struct Case {
    const char* what;
    size_t offset;
    uint32_t length;
    size_t visits;
  } cases[] = {
      {"zero length", 0x38, 0, 0},
      {"length past the bytes in use", 0x38, 0x400, 0},
      {"length below a header", 0x38, 8, 0},
      {"second attribute runs off", 0x38 + 0x60, 0xFFF0, 1},
  };
  for (const auto& c : cases) {
    auto r = rec;
    // The attribute's length field stands 4 bytes after its start, behind the type.
    put32(&r[c.offset + 4], c.length);
    EXPECT_EQ(count(r, LengthWord::kU32), c.visits) << c.what;
  }
  auto neg = rec;
  put16(&neg[0x38 + 4], 0x8000);  // negative as signed 16-bit
  EXPECT_EQ(count(neg, LengthWord::kS16), 0u);
  auto first = rec;
  put16(&first[0x14], 0xFFF0);  // first attribute outside the record
  EXPECT_EQ(count(first, LengthWord::kU32), 0u);
}

class NtfsVolume : public ::testing::Test {
 protected:
  // 4096 sectors with room for 64 records: at two sectors each, the MFT fills clusters 16 to 143,
  // which is the {16, 128} extent set in Reader().
  NtfsVolume() : vol_(4096, 64) {}
  // Tests put their records into the image before calling this, and call it again after adding
  // another one.
  RecordReader Reader() {
    source_.Attach(std::make_unique<MemoryByteSource>(vol_.image()), vol_.image().size() / 512);
    RecordReader r(source_, GeometryFor(0, 512, 1));
    r.setMftExtents({{16, 128, false}});
    return r;
  }
  test::VolumeBuilder vol_;
  SectorReader source_;
};

TEST_F(NtfsVolume, RecordMappingAndResidentData) {
  vol_.put(30, RecordBuilder(30, 0).fileName(5, "r.txt").residentData({'h', 'i', '!'}).bytes());
  RecordReader r = Reader();
  EXPECT_EQ(r.RecordSector(30), vol_.recordSector(30));
  // Record 64 is the first past the 64 in the MFT. Sector 0 holds the boot sector, which has no
  // FILE signature, so reading there fails with kNotFileRecord instead of returning a wrong
  // record.
  EXPECT_EQ(r.RecordSector(64), 0u) << "beyond the MFT maps to the partition start";
  std::vector<uint8_t> block;
  EXPECT_EQ(r.ReadRecord(r.RecordSector(64), block), kNotFileRecord);
  ResidentBytes res;
  ASSERT_EQ(r.ResidentData(vol_.recordSector(30), res), kOk);
  EXPECT_EQ(res.valueLength, 3u);
  ASSERT_EQ(res.tail.size(), 8u) << "value and its padding";
  EXPECT_EQ(res.tail[0], 'h');
  EXPECT_EQ(r.ResidentData(vol_.recordSector(31), res), kNoResidentData);
}

TEST_F(NtfsVolume, SecondMftFragmentIsUsed) {
  RecordReader r = Reader();
  // Eight one-sector clusters hold four records, so record 4 is the first of the second extent and
  // record 5 lies two sectors on.
  r.setMftExtents({{16, 8, false}, {1000, 8, false}});  // records 0-3, then 4-7 at 1000
  EXPECT_EQ(r.RecordSector(3), 16u + 6);
  EXPECT_EQ(r.RecordSector(4), 1000u);
  EXPECT_EQ(r.RecordSector(5), 1002u);
}

TEST_F(NtfsVolume, AttributeListsLeadToTheExtensionRecords) {
  // The base record holds only a list; its data lies in two extension records, each with a
  // run list that starts from cluster 0 again.
  vol_.put(30, RecordBuilder(30, 1)
                   .fileName(5, "big.bin")
                   .attributeList({{0x30, 30}, {0x80, 31}, {0x80, 32}})
                   .bytes());
  // If offsets were carried over from record 31 to record 32, the second extent would start at
  // 0x40 + 0x60 = 0xA0 instead of 0x60.
  vol_.put(31, RecordBuilder(31, 1).nonResidentData({0x11, 0x04, 0x40}, 0, 0).bytes());
  vol_.put(32, RecordBuilder(32, 1).nonResidentData({0x11, 0x02, 0x60}, 0, 0).bytes());
  RecordReader r = Reader();
  std::vector<Extent> ext;
  ASSERT_EQ(r.ExtentsOfAttribute(vol_.recordSector(30), kAttrData, ext, ListPolicy::kFollow), kOk);
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].firstCluster, 0x40);
  EXPECT_EQ(ext[1].firstCluster, 0x60);
  ext.clear();
  // The same base record under kRefuse: its data can be reached only through the list, so the call
  // fails.
  EXPECT_EQ(r.ExtentsOfAttribute(vol_.recordSector(30), kAttrData, ext, ListPolicy::kRefuse),
            kInvalidParameter);
  EXPECT_EQ(r.ExtentsOfAttribute(vol_.recordSector(33), kAttrData, ext, ListPolicy::kFollow),
            kNotFileRecord);
  // A valid record without data must be told apart from the empty slot tried just before, hence
  // the different result code.
  vol_.put(33, RecordBuilder(33, 1).fileName(5, "no-data").bytes());
  RecordReader r2 = Reader();
  EXPECT_EQ(r2.ExtentsOfAttribute(vol_.recordSector(33), kAttrData, ext, ListPolicy::kFollow),
            kAttributeMissing);
}

// A set bit is a used cluster, lowest bit first. Positions and lengths are in sectors: from 0 the
// first free cluster is 4, so the position becomes 4 * 8 = 32, and the run crosses into the second
// byte for 12 clusters, 96 sectors. Starting at 40, inside cluster 5, leaves 11 clusters. With
// nothing free ahead the length is 0, and a position beyond the volume is pulled back to its end,
// 252.
TEST(NtfsFreeExtents, WalkTable) {
  AllocationBitmap bm;
  bm.bits = {0x0F, 0x00, 0xFF,
             0xF0};  // clusters 0-3 used, 4-15 free, 16-23 used, 24-27 free, 28-31 used
  bm.sectorsPerCluster = 8;
  bm.partitionSectors = 32 * 8 - 4;  // the last cluster is not whole
  struct Case {
    const char* what;
    uint64_t position, wantPosition, wantLength;
  } cases[] = {
      {"from a used cluster to the first free run", 0, 32, 12 * 8},
      {"inside a free run", 40, 40, 11 * 8},
      {"used byte skipped to the next free run", 16 * 8, 24 * 8, 4 * 8},
      {"used tail: nothing left", 28 * 8, 28 * 8, 0},
      {"beyond the volume", 10000, 252, 0},
  };
  for (const auto& c : cases) {
    // len starts at 99 so that a wanted length of 0 proves the call wrote it.
    uint64_t pos = c.position, len = 99;
    bm.NextFreeExtent(pos, len);
    EXPECT_EQ(pos, c.wantPosition) << c.what;
    EXPECT_EQ(len, c.wantLength) << c.what;
  }
  // Clusters 4-7 are free, sectors 32 to 63, but the volume ends at sector 60, which leaves 60 -
  // 32 = 28.
  bm.bits = {0x0F};
  bm.partitionSectors = 8 * 8 - 4;
  uint64_t pos = 0, len = 0;
  bm.NextFreeExtent(pos, len);
  EXPECT_EQ(pos, 32u);
  EXPECT_EQ(len, 28u) << "the last free extent is clamped to the volume end";
}

}  // namespace
}  // namespace kestrune::ntfs
