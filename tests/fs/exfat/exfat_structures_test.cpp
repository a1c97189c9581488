// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_time.h"
#include "core/le.h"
#include "exfat_builder.h"
#include "fs/exfat/allocation_bitmap.h"
#include "fs/exfat/boot_sector.h"
#include "fs/exfat/entry_set.h"
#include "fs/exfat/fat_table.h"
#include "fs/exfat/file_name.h"
#include "fs/exfat/timestamp.h"
#include "fs/exfat/upcase_table.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using namespace exfat;
using test::BootFields;
using test::BootRegion;
using test::EntrySetBytes;
using test::SetFields;

// ---- boot sector --------------------------------------------------------------------------

TEST(ExFatBoot, ParsesFieldsOfAWellFormedSector) {
  // The defaults of BootRegion describe one consistent volume that the later boot tests alter
  // field by field: sectors of 512 bytes, 8 to a cluster, make the 4096-byte cluster.
  BootSector b;
  ASSERT_TRUE(ParseBootSector(BootRegion({}), b));
  EXPECT_EQ(b.bytesPerSector, 512u);
  EXPECT_EQ(b.sectorsPerCluster, 8u);
  EXPECT_EQ(b.clusterBytes(), 4096u);
  EXPECT_EQ(b.fatOffset, 2048u);
  EXPECT_EQ(b.clusterHeapOffset, 4096u);
  EXPECT_EQ(b.clusterCount, 15872u);
  EXPECT_EQ(b.rootCluster, 5u);
  EXPECT_EQ(b.clusterSector(2), 4096u);
  // The heap begins with cluster 2, so cluster 5 lies three clusters of 8 sectors further on: 4096
  // + 24 = 4120.
  EXPECT_EQ(b.clusterSector(5), 4096u + 3 * 8);
  EXPECT_TRUE(BootRegionChecksumOk(BootRegion({}), 512));
}

TEST(ExFatBoot, ActiveFatChoosesTheSecondTable) {
  BootFields f;
  f.numberOfFats = 2;
  f.flags = kVolumeFlagActiveFat;
  BootSector b;
  ASSERT_TRUE(ParseBootSector(BootRegion(f), b));
  // The second table follows the first directly, so its start is the FAT offset plus one FAT
  // length of 128 sectors, 2176. The heap at 4096 leaves room for both.
  EXPECT_EQ(b.activeFatStart(), 2048u + 128u);
  f.numberOfFats = 1;  // the flag means nothing with one table
  // b still holds the two-table result, so this also needs a new parse to replace the old values.
  ASSERT_TRUE(ParseBootSector(BootRegion(f), b));
  EXPECT_EQ(b.activeFatStart(), 2048u);
}

TEST(ExFatBoot, RefusesFieldsThatDescribeNoVolume) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and so convert to plain function pointers, which keeps the table
    // an ordinary array.
    void (*change)(BootFields&);
  } cases[] = {
      {"sector shift 8", [](BootFields& f) { f.bpsShift = 8; }},
      {"sector shift 13", [](BootFields& f) { f.bpsShift = 13; }},
      {"cluster above 32 MiB", [](BootFields& f) { f.spcShift = 17; }},
      {"no FAT", [](BootFields& f) { f.numberOfFats = 0; }},
      {"three FATs", [](BootFields& f) { f.numberOfFats = 3; }},
      {"FAT inside the boot regions", [](BootFields& f) { f.fatOffset = 12; }},
      {"empty FAT", [](BootFields& f) { f.fatLength = 0; }},
      {"heap before the FAT's end", [](BootFields& f) { f.heap = 2100; }},
      {"no clusters", [](BootFields& f) { f.clusters = 0; }},
      {"FAT too short for the clusters", [](BootFields& f) { f.clusters = 40000; }},
      {"root cluster 1", [](BootFields& f) { f.root = 1; }},
      {"root past the last cluster", [](BootFields& f) { f.root = 15874; }},
  };
  // The bounds follow from the defaults. A shift of 17 over 512-byte sectors makes 64 MiB
  // clusters. The FAT ends at 2048 + 128 = 2176, past a heap at 2100. Its 128 sectors hold 16384
  // entries, enough for 15872 clusters but not for 40000. Clusters run from 2 to 15873, so root
  // 15874 is the first one outside.
  for (const auto& c : cases) {
    BootFields f;
    // Each case changes one field of a fresh default, so a refusal can only come from that field.
    c.change(f);
    BootSector b;
    EXPECT_FALSE(ParseBootSector(BootRegion(f), b)) << c.what;
  }
  // A FAT boot sector (its parameter block where exFAT keeps zeros) is no exFAT one.
  auto r = BootRegion({});
  // Read little-endian, bytes 11 and 12 give 0x0200, the 512 bytes per sector of a FAT parameter
  // block. The rest of the sector stays a valid exFAT one, so these bytes alone must decide.
  r[11] = 0x00;
  r[12] = 0x02;
  BootSector b;
  EXPECT_FALSE(LooksLikeExFatBoot(r));
  EXPECT_FALSE(ParseBootSector(r, b));
  EXPECT_FALSE(ParseBootSector(Bytes(r).subspan(0, 100), b)) << "a short buffer";
}

// The two regions of a volume, the second a copy of the first, with damage applied.
std::vector<uint8_t> TwoRegions(const BootFields& f, void (*damage)(std::vector<uint8_t>&)) {
  auto one = BootRegion(f);
  std::vector<uint8_t> both = one;
  // A region is 12 sectors long, so with 512-byte sectors the copy begins at byte 6144. The damage
  // functions reach the backup by adding 12 * 512 to an offset.
  both.insert(both.end(), one.begin(), one.end());
  damage(both);
  return both;
}

TEST(ExFatBoot, BackupRegionStandsInForADamagedMainOne) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    BootSource expect;
    // Tells whether the checksum of the chosen region holds, not that of the main one: a wiped
    // main sector with an intact backup still expects true.
    bool checksumOk;
  } cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, BootSource::kMain, true},
      {"mounted: flags and percent changed",
       [](std::vector<uint8_t>& d) {
         // exFAT leaves the volume flags and the percentage in use out of the boot checksum,
         // because a mounted volume changes them in place. Without that exception, this main
         // region would be rejected.
         d[kBootVolumeFlags] = kVolumeFlagDirty;
         d[kBootPercentInUse] = 77;
       },
       BootSource::kMain, true},
      {"main sector wiped", [](std::vector<uint8_t>& d) { std::fill_n(d.begin(), 512, 0); },
       BootSource::kBackup, true},
      {"main boot code changed (checksum fails)", [](std::vector<uint8_t>& d) { d[200] ^= 1; },
       BootSource::kBackup, true},
      {"extended boot sector changed", [](std::vector<uint8_t>& d) { d[3 * 512 + 7] ^= 1; },
       BootSource::kBackup, true},
      {"both checksums fail",
       [](std::vector<uint8_t>& d) {
         // Byte 200 is boot code, so flipping a bit there breaks the checksum but leaves the
         // fields readable. With the same damage in both regions, the main one is preferred and
         // the failure is only reported.
         d[200] ^= 1;
         d[12 * 512 + 200] ^= 1;
       },
       BootSource::kMain, false},
      {"main gone, backup's checksum fails",
       [](std::vector<uint8_t>& d) {
         // A zeroed sector has no fields to read, so the backup is taken although its checksum
         // fails too: a readable sector counts for more than a good checksum.
         std::fill_n(d.begin(), 512, 0);
         d[12 * 512 + 200] ^= 1;
       },
       BootSource::kBackup, false},
      {"both gone",
       [](std::vector<uint8_t>& d) {
         std::fill_n(d.begin(), 512, 0);
         std::fill_n(d.begin() + 12 * 512, 512, 0);
       },
       BootSource::kNone, false},
  };
  for (const auto& c : cases) {
    auto d = TwoRegions({}, c.damage);
    BootSector b;
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails
    // the test.
    bool ok = !c.checksumOk;
    EXPECT_EQ(ChooseBootSector(d, b, &ok), c.expect) << c.what;
    EXPECT_EQ(ok, c.checksumOk) << c.what;
    // With no source chosen there are no fields to expect in b. In the other cases the cluster
    // count must be right even where the checksum failed.
    if (c.expect != BootSource::kNone) {
      EXPECT_EQ(b.clusterCount, 15872u) << c.what;
    }
  }
}

TEST(ExFatBoot, BackupOfA4KiBSectorVolume) {
  BootFields f;
  // The shift of 12 gives 4096-byte sectors, with one sector per cluster. The FAT fills sectors 24
  // to 39, and the heap starts at 64 and ends at 1064, within the volume's 2000 sectors.
  f.bpsShift = 12;
  f.spcShift = 0;
  f.fatOffset = 24;
  f.fatLength = 16;
  f.heap = 64;
  f.clusters = 1000;
  f.volumeLength = 2000;
  // The wipe covers the whole 4096-byte main sector, so the sector size cannot be read from it.
  // The backup lies at 12 * 4096 = 49152, not at the 6144 of a volume with 512-byte sectors.
  auto d = TwoRegions(f, [](std::vector<uint8_t>& x) { std::fill_n(x.begin(), 4096, 0); });
  BootSector b;
  bool ok = false;
  ASSERT_EQ(ChooseBootSector(d, b, &ok), BootSource::kBackup);
  EXPECT_TRUE(ok);
  EXPECT_EQ(b.bytesPerSector, 4096u);
}

// ---- entry sets ---------------------------------------------------------------------------

TEST(ExFatEntrySet, ReadsLiveAndDeletedSets) {
  for (bool inUse : {true, false}) {
    SetFields f;
    f.inUse = inUse;
    auto bytes = EntrySetBytes(f);
    EntrySet s;
    ASSERT_EQ(ParseEntrySet(bytes, s), SetStatus::kOk) << inUse;
    EXPECT_EQ(s.inUse, inUse);
    EXPECT_EQ(s.name, u"IMG_0001.JPG");
    // The 12 units of the name fit one name entry of 15. With the stream entry that makes two
    // secondaries, and with the File entry three entries of 32 bytes, the 96 bytes below.
    EXPECT_EQ(s.secondaryCount, 2u);
    EXPECT_EQ(s.bytes(), 96u);
    EXPECT_EQ(s.firstCluster, 10u);
    EXPECT_EQ(s.dataLength, 10000u);
    EXPECT_TRUE(s.noFatChain());
    EXPECT_FALSE(s.isFolder());
    // 2016-03-14 09:26:52 local, +1.01 s, one hour east of UTC.
    EXPECT_EQ(s.created, CivilToFileTime({2016, 3, 14, 8, 26, 53, 10}));
  }
}

TEST(ExFatEntrySet, LongestNameAndVendorEntries) {
  SetFields f;
  f.name = std::u16string(251, u'\u3042') + u".jpg";  // 255 units: 17 name entries
  auto bytes = EntrySetBytes(f);
  EntrySet s;
  ASSERT_EQ(ParseEntrySet(bytes, s), SetStatus::kOk);
  // The 17 name entries plus the stream entry make 18, the most a set may have here; the damage
  // test refuses 19.
  EXPECT_EQ(s.secondaryCount, 18u);
  EXPECT_EQ(s.name, f.name);
  f.name = u"a.txt";
  f.extraSecondaries = 2;  // benign secondaries after the names belong to the set
  bytes = EntrySetBytes(f);
  ASSERT_EQ(ParseEntrySet(bytes, s), SetStatus::kOk);
  // One File entry, one stream entry, one name entry for the five units and the two extra entries.
  // The set's size must include the extras, or a reader stepping by it would land inside the set.
  EXPECT_EQ(s.bytes(), 5u * 32);
}

TEST(ExFatEntrySet, RefusesDamagedSets) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    SetStatus expect;
  } cases[] = {
      {"a name unit changed", [](std::vector<uint8_t>& s) { s[64 + 2] ^= 0x20; },
       SetStatus::kBadChecksum},
      {"the size changed", [](std::vector<uint8_t>& s) { s[32 + 24] ^= 1; },
       SetStatus::kBadChecksum},
      {"checksum field changed", [](std::vector<uint8_t>& s) { s[2] ^= 1; },
       SetStatus::kBadChecksum},
      {"one secondary", [](std::vector<uint8_t>& s) { s[1] = 1; }, SetStatus::kBadStructure},
      {"19 secondaries", [](std::vector<uint8_t>& s) { s[1] = 19; }, SetStatus::kBadStructure},
      {"more secondaries than bytes", [](std::vector<uint8_t>& s) { s[1] = 5; }, SetStatus::kCut},
      {"no stream entry", [](std::vector<uint8_t>& s) { s[32] = 0x41; }, SetStatus::kBadStructure},
      {"stream entry still in use", [](std::vector<uint8_t>& s) { s[32] = 0xC0; },
       SetStatus::kBadStructure},
      {"name longer than its entries", [](std::vector<uint8_t>& s) { s[32 + 3] = 16; },
       SetStatus::kBadStructure},
      {"empty name", [](std::vector<uint8_t>& s) { s[32 + 3] = 0; }, SetStatus::kBadStructure},
      {"NUL in the name", [](std::vector<uint8_t>& s) { s[64 + 4] = 0, s[64 + 5] = 0; },
       SetStatus::kBadStructure},
      {"a primary entry where a name entry belongs", [](std::vector<uint8_t>& s) { s[64] = 0x05; },
       SetStatus::kBadStructure},
      {"not a File entry", [](std::vector<uint8_t>& s) { s[0] = 0x03; }, SetStatus::kNotFileEntry},
  };
  // The default set has the File entry at byte 0, the stream entry at 32 and a single name entry
  // at 64. The bit 0x80 of a type byte marks an entry in use, so 0xC0 is a live stream entry
  // inside a deleted set.
  for (const auto& c : cases) {
    auto bytes = EntrySetBytes({});  // deleted: in-use bits clear
    // The damage comes after the checksum was stored, so the structural cases have a wrong
    // checksum as well. That they expect kBadStructure or kCut means structure and length are
    // judged before the checksum. Five secondaries, for example, need 192 bytes where only 96
    // exist.
    c.damage(bytes);
    EntrySet s;
    EXPECT_EQ(ParseEntrySet(bytes, s), c.expect) << c.what;
  }
  auto bytes = EntrySetBytes({});
  EntrySet s;
  // The set claims three entries, but 64 bytes hold two. The empty buffer below has not even a
  // type byte, so it is reported as no File entry rather than as a cut set.
  EXPECT_EQ(ParseEntrySet(Bytes(bytes).subspan(0, 64), s), SetStatus::kCut) << "cut in two";
  EXPECT_EQ(ParseEntrySet(Bytes(), s), SetStatus::kNotFileEntry);
}

TEST(ExFatEntrySet, LabelEntry) {
  std::vector<uint8_t> e(32, 0);
  e[0] = kTypeLabel;
  e[1] = 4;
  // The count in byte 1 is in UTF-16 units, stored little-endian from byte 2 on.
  for (int i = 0; i < 4; ++i) put16(&e[2 + 2 * i], u"CARD"[i]);
  EXPECT_EQ(LabelOf(e), u"CARD");
  e[1] = 200;  // a count past the field is held to its 11 units
  // Seven of the 11 units are zero here, so the length comes from the limited count and not from a
  // terminating zero.
  EXPECT_EQ(LabelOf(e).size(), 11u);
}

// ---- time stamps --------------------------------------------------------------------------

TEST(ExFatTime, StampsWithIncrementsAndOffsets) {
  // The fields are years since 1980, month, day, hour, minute and seconds halved: 36 gives 2016
  // and 26 gives second 52.
  const uint32_t stamp = (36u << 25) | (3u << 21) | (14u << 16) | (9u << 11) | (26u << 5) | 26u;
  struct Case {
    uint32_t stamp;
    // tenMs adds up to 1.99 s to the two-second steps, so 199 turns second 52 into 53.990. In utc,
    // bit 7 marks the offset as valid and the low seven bits are a signed count of quarter hours.
    uint8_t tenMs, utc;
    uint64_t expect;
  } cases[] = {
      {stamp, 0, 0, CivilToFileTime({2016, 3, 14, 9, 26, 52})},
      {stamp, 199, 0, CivilToFileTime({2016, 3, 14, 9, 26, 53, 990})},
      {stamp, 250, 0, CivilToFileTime({2016, 3, 14, 9, 26, 52})},    // undefined increment
      {stamp, 0, 0x84, CivilToFileTime({2016, 3, 14, 8, 26, 52})},   // UTC+1
      {stamp, 0, 0xEC, CivilToFileTime({2016, 3, 14, 14, 26, 52})},  // UTC-5
      {stamp, 0, 0x06, CivilToFileTime({2016, 3, 14, 9, 26, 52})},   // offset not valid
      {stamp, 0, 0xA6, CivilToFileTime({2016, 3, 13, 23, 56, 52})},  // UTC+9:30
      {0, 0, 0, 0},
      {(36u << 25) | (13u << 21) | (1u << 16), 0, 0, 0},               // month 13
      {(36u << 25) | (2u << 21) | (30u << 16), 0, 0, 0},               // 30 February
      {(36u << 25) | (1u << 21) | (1u << 16) | (24u << 11), 0, 0, 0},  // hour 24
  };
  // The offset is subtracted to reach UTC, which can cross midnight: 0xA6 holds 38 quarters, or
  // 570 minutes, and takes 09:26 back to 23:56 the day before. Stamps that name no real date or
  // time give 0.
  for (const auto& c : cases)
    EXPECT_EQ(StampToFileTime(c.stamp, c.tenMs, c.utc), c.expect)
        << std::hex << c.stamp << " " << int{c.tenMs} << " " << int{c.utc};
  EXPECT_EQ(UtcOffsetMinutes(0x84), 60);
  // The low seven bits are 0x6C = 108, and as a signed seven-bit number 108 - 128 = -20 quarters,
  // or -300 minutes.
  EXPECT_EQ(UtcOffsetMinutes(0xEC), -300);
  // The same four quarters as 0x84, but with bit 7 clear the offset counts as unknown and becomes
  // 0.
  EXPECT_EQ(UtcOffsetMinutes(0x04), 0);
}

// ---- up-case table ------------------------------------------------------------------------

TEST(ExFatUpcase, CompressedTableAndNameHash) {
  // Units 0..96 map to themselves, 'a'..'z' to 'A'..'Z', the rest to themselves.
  std::vector<uint8_t> raw;
  auto unit = [&](uint16_t u) { raw.push_back(uint8_t(u)), raw.push_back(uint8_t(u >> 8)); };
  // 0xFFFF opens a compressed run: the next unit says how many characters map to themselves. The
  // run of 97 ends just before 'a', which is unit 97.
  unit(0xFFFF);
  unit(97);
  for (char16_t c = u'A'; c <= u'Z'; ++c) unit(c);
  UpcaseTable t;
  ASSERT_TRUE(t.Load(raw));
  EXPECT_EQ(t.Upper(u'a'), u'A');
  EXPECT_EQ(t.Upper(u'z'), u'Z');
  // '{' is unit 123, the first one after the 26 stored letters, so it shows that units past the
  // table's end map to themselves.
  EXPECT_EQ(t.Upper(u'{'), u'{');
  EXPECT_EQ(t.Upper(u'\u00E4'), u'\u00E4');  // not in this table
  // The hash is taken over the up-cased name, so spellings that differ only in case must agree.
  EXPECT_EQ(NameHash(u"img_0001.jpg", t), NameHash(u"IMG_0001.JPG", t));
  EXPECT_NE(NameHash(u"IMG_0001.JPG", t), NameHash(u"IMG_0002.JPG", t));
  EXPECT_EQ(UpcaseTableChecksum(raw), UpcaseTableChecksum(raw));
  EXPECT_NE(UpcaseTableChecksum(raw), 0u);
  // Not a table: an odd length, a run past the 16-bit range.
  EXPECT_FALSE(t.Load(Bytes(raw).subspan(0, 5)));
  EXPECT_EQ(t.Upper(u'q'), u'Q') << "ASCII rules stand in";
  // Two runs, one of 65535 units and one of 2, add up to 65537, one more than 16 bits can number.
  std::vector<uint8_t> run = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00};
  EXPECT_FALSE(t.Load(run));
}

// ---- allocation bitmap --------------------------------------------------------------------

TEST(ExFatBitmap, UsedAndFreeClusters) {
  AllocationBitmap m;
  // Clusters 2..4 used, 5..12 free, 13 used, 14..25 free (20 clusters, 3 bytes).
  const std::vector<uint8_t> bits = {0x07, 0x08, 0x00};
  // Bit 0 stands for cluster 2, so 20 clusters end at 21. The last four bits of the third byte are
  // padding, and although they are zero they must not count as free.
  m.Assign(bits, 20);
  struct Case {
    uint64_t cluster;
    bool used;
    // nextFree is the cluster itself if it is free, and run counts from the cluster asked about: 5
    // has 8 free (5 to 12), 9 has 4. From a used cluster the run is 0. A nextFree of 22, one past
    // the last cluster, means none is left.
    uint64_t nextFree, run;
  } cases[] = {
      {0, true, 5, 0},    {1, true, 5, 0},   {2, true, 5, 0},   {4, true, 5, 0},
      {5, false, 5, 8},   {9, false, 9, 4},  {13, true, 14, 0}, {14, false, 14, 8},
      {21, false, 21, 1}, {22, true, 22, 0},  // past the last cluster: in use, none free
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.InUse(c.cluster), c.used) << c.cluster;
    EXPECT_EQ(m.NextFree(c.cluster), c.nextFree) << c.cluster;
    EXPECT_EQ(m.FreeRun(c.cluster), c.run) << c.cluster;
  }
  // A bitmap shorter than its volume: the missing clusters count as used.
  m.Assign(Bytes(bits).subspan(0, 1), 20);
  EXPECT_TRUE(m.InUse(12));
  EXPECT_FALSE(m.InUse(5));
  // The single byte covers clusters 2 to 9, so the run from 5 stops after 9. Treating the missing
  // clusters as used keeps unknown space from being offered as free.
  EXPECT_EQ(m.FreeRun(5), 5u);
}

// ---- FAT ----------------------------------------------------------------------------------

TEST(ExFatTable, FollowsChainsAndStopsOnDamage) {
  // Table of 32 entries: 2 → 3 → 4 → end; 5 → 6 → 5 (loop); 7 → 0 (free: broken);
  // 8 → bad; 9 → 40 (outside the volume); 10 → 11 → 12 → 13 → end.
  std::vector<uint8_t> fat(512, 0);
  // Each entry is a 32-bit little-endian number at four times its cluster number.
  auto set = [&](uint32_t c, uint32_t v) { put32(&fat[c * 4], v); };
  set(0, 0xFFFFFFF8), set(1, 0xFFFFFFFF);
  set(2, 3), set(3, 4), set(4, kFatEndOfChain);
  set(5, 6), set(6, 5);
  set(8, kFatBadCluster);
  set(9, 40);
  set(10, 11), set(11, 12), set(12, 13), set(13, kFatEndOfChain);
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(fat), 1);
  FatTable t;
  // The sector has room for 128 entries, but the last argument limits the volume to 32. A link to
  // 40 is therefore broken even though entry 40 could be read.
  t.Attach(&r, 0, 1, 512, 32);
  struct Case {
    uint32_t first;
    size_t max;
    ChainEnd end;
    std::vector<uint32_t> chain;
  } cases[] = {
      {2, 10, ChainEnd::kEndMark, {2, 3, 4}}, {5, 10, ChainEnd::kLoop, {5, 6}},
      {7, 10, ChainEnd::kBroken, {7}},        {8, 10, ChainEnd::kBroken, {8}},
      {9, 10, ChainEnd::kBroken, {9}},        {10, 2, ChainEnd::kLimit, {10, 11}},
      {1, 10, ChainEnd::kBroken, {}},         {32, 10, ChainEnd::kBroken, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> chain;
    // The chain keeps what was reached before the stop: a loop lists no cluster twice, a bad link
    // keeps the cluster that held it, and a start outside 2 to 31 leaves the chain empty.
    EXPECT_EQ(t.Follow(c.first, c.max, chain), c.end) << c.first;
    EXPECT_EQ(chain, c.chain) << c.first;
  }
  // A table the volume cannot hold reads as an error, not as zeros.
  FatTable beyond;
  // The volume now claims 1000 entries over the same single sector. Entry 200 would lie at byte
  // 800, beyond the 512 the table has.
  beyond.Attach(&r, 0, 1, 512, 1000);
  std::vector<uint32_t> chain;
  uint32_t v = 0;
  EXPECT_FALSE(beyond.Entry(200, v));
}

// ---- names --------------------------------------------------------------------------------

TEST(ExFatNames, LongNamesAreCutBeforeTheirExtension) {
  const std::string a3 = "\xE3\x81\x82";  // あ, three bytes
  std::string longest;
  // 251 characters of three bytes make 753 bytes, far above the limit although the name is legal
  // in UTF-16 units.
  for (int i = 0; i < 251; ++i) longest += a3;
  struct Case {
    std::string name;
    size_t max;
    std::string expect;
  } cases[] = {
      {"short.jpg", 259, "short.jpg"},
      {std::string(300, 'x') + ".jpg", 259, std::string(255, 'x') + ".jpg"},
      {longest + ".jpg", 259, longest.substr(0, 85 * 3) + ".jpg"},  // 255 + 4
      {std::string(300, 'x'), 259, std::string(259, 'x')},          // no extension
      {std::string(270, 'x') + "." + std::string(30, 'e'), 259,     // an extension too long
       (std::string(270, 'x') + "." + std::string(30, 'e')).substr(0, 259)},
      {longest, 259, longest.substr(0, 86 * 3)},  // cut at a character boundary
  };
  // The limit counts UTF-8 bytes. Keeping ".jpg" leaves 255 bytes, exactly 85 characters of three
  // bytes. Without an extension 86 characters fit, 258 bytes, and the last byte stays unused
  // rather than hold part of a character.
  for (const auto& c : cases) {
    const std::string got = FitName(c.name, c.max);
    EXPECT_EQ(got, c.expect) << c.name.size();
    EXPECT_LE(got.size(), c.max);
  }
  // U+00C4 becomes the two bytes C3 84. The literal is split after them so that the text that
  // follows cannot be read as part of the hex escape.
  EXPECT_EQ(NameToUtf8(u"Fotos \u00C4rger"), "Fotos \xC3\x84rger");
}

}  // namespace
}  // namespace kestrune
