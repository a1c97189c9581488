// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <vector>

#include "core/le.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/long_name.h"

namespace kestrune {
namespace {

using namespace fat;

// FAT12 packs two 12-bit entries into three bytes; reading it as FAT16 follows wrong chains.
TEST(FatTable, TwelveSixteenAndThirtyTwoBitEntries) {
  struct Case {
    int bits;
    uint32_t cluster, value;
  };
  // Chain 2 -> 3 -> 4 -> end, 5 bad, 6 points outside the volume, 7 and 8 free, 9 in use.
  const std::vector<std::pair<uint32_t, uint32_t>> table = {
      {2, 3}, {3, 4}, {4, 0xFFFFFFFF}, {5, 0xFFFFFFF7}, {6, 500}, {7, 0}, {8, 0}, {9, 0xFFFFFFFF}};
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    std::vector<uint8_t> fat(512, 0);
    // The table's values are written 32 bits wide and cut to each width, so 0xFFFFFFFF becomes the
    // end mark and 0xFFFFFFF7 the bad-cluster mark of all three: 0xFFF and 0xFF7 for 12 bits. The
    // 500 of cluster 6 fits in 12 bits and stays a plain cluster number.
    const uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (auto [c, v] : table) {
      v &= mask;
      if (bits == 32) {
        put32(&fat[c * 4], v);
      } else if (bits == 16) {
        put16(&fat[c * 2], static_cast<uint16_t>(v));
      } else {
        // Neighbouring entries share a byte, so the word is read, merged and put back. Entry 2
        // takes the low 12 bits of the word at byte 3, entry 3 the high 12 bits of the word at
        // byte 4; the kept nibble is the neighbour's, and losing it would break a link already
        // written.
        size_t at = c * 3 / 2;
        uint16_t word = le16(Bytes(fat), at);
        word = (c & 1) ? static_cast<uint16_t>((word & 0x000F) | (v << 4))
                       : static_cast<uint16_t>((word & 0xF000) | v);
        put16(&fat[at], word);
      }
    }
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(fat), 1);
    FatTable t;
    t.Attach(&r, 0, 1, 512, bits, 100);
    EXPECT_EQ(t.Entry(3), 4u);
    EXPECT_EQ(t.NextCluster(2), 3u);
    EXPECT_EQ(t.NextCluster(3), 4u);
    EXPECT_EQ(t.NextCluster(4), 0u);  // end mark
    EXPECT_EQ(t.NextCluster(5), 0u);  // bad cluster
    EXPECT_EQ(t.NextCluster(6), 0u);  // leaves the volume
    EXPECT_EQ(t.NextCluster(7), 8u);  // free, followed by free: contiguous
    EXPECT_EQ(t.NextCluster(8), 0u);  // free, followed by a cluster in use
    EXPECT_TRUE(t.IsEndMark(mask));
    // For each width this is the bad-cluster mark, such as 0xFF7, one below the lowest end mark.
    EXPECT_FALSE(t.IsEndMark(mask - 8));
    EXPECT_EQ(t.Entry(100000), 0u);  // outside the table reads as free, never out of bounds
  }
}

TEST(FatBootSector, FieldsAndRejectedGeometries) {
  std::vector<uint8_t> b(512, 0);
  put16(&b[bpb::kBytesPerSector], 512);
  b[bpb::kSectorsPerCluster] = 1;
  put16(&b[bpb::kReservedSectors], 1);
  b[bpb::kFatCount] = 2;
  put16(&b[bpb::kRootEntries], 224);
  put16(&b[bpb::kTotalSectors16], 2880);
  put16(&b[bpb::kSectorsPerFat16], 9);
  BootSector s;
  ASSERT_TRUE(ParseBootSector(b, s));
  // The type follows from the cluster count: 2847 is below 4085, the limit for FAT12.
  EXPECT_EQ(s.fatBits, 12);
  EXPECT_EQ(s.totalSectors, 2880u);  // the 32-bit field is 0
  // 224 entries of 32 bytes fill 7168 bytes, 14 sectors of 512.
  EXPECT_EQ(s.rootDirSectors(), 14u);
  EXPECT_EQ(s.dataStart(), 33u);  // 1 + 2 x 9 + 14, not 1 + 18 + 32
  EXPECT_EQ(DataStartAssumingRoot32(s), 51u);
  EXPECT_EQ(s.clusterCount(), 2847u);
  struct Bad {
    size_t off;
    int width;
    uint32_t value;
  } bad[] = {{bpb::kBytesPerSector, 2, 0},    {bpb::kBytesPerSector, 2, 300},
             {bpb::kSectorsPerCluster, 1, 0}, {bpb::kSectorsPerCluster, 1, 3},
             {bpb::kFatCount, 1, 0},          {bpb::kReservedSectors, 2, 0},
             {bpb::kSectorsPerFat16, 2, 0}};
  // Each case spoils one field of a sector that parses, so the refusal is due to that field alone;
  // 300 and 3 are not powers of two.
  for (const Bad& x : bad) {
    auto copy = b;
    if (x.width == 1)
      copy[x.off] = static_cast<uint8_t>(x.value);
    else
      put16(&copy[x.off], static_cast<uint16_t>(x.value));
    EXPECT_FALSE(ParseBootSector(copy, s)) << x.off << "=" << x.value;
  }
  EXPECT_FALSE(ParseBootSector(Bytes(b.data(), 100), s));
}

TEST(LongName, GathersBackwardsAndStopsAtTheTwentiethEntry) {
  // Each literal must hold at least 13 units. Sequence number and checksum stay 0.
  auto part = [](const char16_t* units13) {
    std::vector<uint8_t> e(32, 0);
    static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) put16(&e[offs[i]], units13[i]);
    e[11] = 0x0F;
    return e;
  };
  LongNameGatherer g;
  // The tail goes in first, as directories store long names in reverse; each Add puts its part
  // before those held.
  ASSERT_TRUE(g.Add(part(u"orts 2015.txt")));
  ASSERT_TRUE(g.Add(part(u"Quarterly rep")));
  EXPECT_EQ(g.Name(), "Quarterly reports 2015.txt");
  g.Reset();
  EXPECT_TRUE(g.empty());
  int accepted = 0;
  // Refused parts leave the name as it was, at 247 units.
  for (int i = 0; i < 25; ++i) accepted += g.Add(part(u"aaaaaaaaaaaaa"));
  EXPECT_EQ(accepted, 19);
  EXPECT_EQ(g.Name().size(), 19u * 13u);
}

}  // namespace
}  // namespace kestrune
