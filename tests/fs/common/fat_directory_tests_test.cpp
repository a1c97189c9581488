// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/file_time.h"
#include "fs/common/fat_dir_entry.h"
#include "fs/common/fat_directory_tests.h"

namespace kestrune {
namespace {

using namespace fat;

// 2015-06-01 12:30:10 and the date alone.
constexpr uint16_t kDate = ((2015 - 1980) << 9) | (6 << 5) | 1;
// The low five bits count two-second units, so the 5 stands for 10 seconds.
constexpr uint16_t kTime = (12 << 11) | (30 << 5) | 5;

// Builds one 32-byte short entry. The name must be given as eleven characters padded with spaces,
// because exactly eleven bytes are copied and no terminator is looked for. Bytes not set here,
// such as the case flags and the creation tenths, stay zero until a test fills them.
std::vector<uint8_t> Entry(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size,
                           uint16_t date = kDate, uint16_t time = kTime) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[kEntryAttr] = attr;
  put16(&e[kEntryCreateTime], time);
  put16(&e[kEntryCreateDate], date);
  put16(&e[kEntryAccessDate], date);
  // The cluster is stored in two halves: 0x12345 becomes 1 here and 0x2345 in the low field.
  put16(&e[kEntryClusterHigh], static_cast<uint16_t>(cluster >> 16));
  put16(&e[kEntryWriteTime], time);
  put16(&e[kEntryWriteDate], date);
  put16(&e[kEntryClusterLow], static_cast<uint16_t>(cluster));
  put32(&e[kEntrySize], size);
  return e;
}

// Builds one piece of a long name. Thirteen units are read whatever the text holds, so a shorter
// name must bring its own terminator and padding.
std::vector<uint8_t> LongEntry(uint8_t seq, uint8_t checksum, const char16_t* part13) {
  std::vector<uint8_t> e(32, 0);
  e[0] = seq;
  e[kEntryAttr] = kAttrLongName;
  e[kLongNameChecksum] = checksum;
  // The units lie in runs of five, six and two, stepping round the attribute and checksum bytes in
  // the middle and the cluster field at 26.
  static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) put16(&e[offs[i]], part13[i]);
  return e;
}

// Lays entries end to end. The padding only ever lengthens the result, and its zeros act as the
// end mark after the last entry.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts, size_t padTo = 0) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}

TEST(FatEntry, TimesNamesAndChecksum) {
  auto e = Entry("DSC0001 JPG", kAttrArchive, 0x12345, 1000);
  e[kEntryCreateTenths] = 150;  // +1.5 s
  EntryTimes t = TimesOf(e);
  // The extra 1.5 seconds turn 10 s into 11 s and 500 ms for the creation stamp alone. The write
  // stamp keeps its two-second steps, and the access stamp is a bare date.
  EXPECT_EQ(t.created, CivilToFileTime({2015, 6, 1, 12, 30, 11, 500}));
  EXPECT_EQ(t.accessed, CivilToFileTime({2015, 6, 1, 0, 0, 0, 0}));
  EXPECT_EQ(t.modified, CivilToFileTime({2015, 6, 1, 12, 30, 10, 0}));
  EXPECT_EQ(ClusterOf(e), 0x12345u);
  // With false the high half is left out, which is what a FAT16 volume needs.
  EXPECT_EQ(ClusterOf(e, false), 0x2345u);
  EXPECT_EQ(ShortNameOf(e), "DSC0001.JPG");
  e[0] = kDeletedMark;
  EXPECT_EQ(ShortNameOf(e), "!SC0001.JPG");
  // The stored byte 0x90 comes out as the two UTF-8 bytes C3 89, so names are converted and not
  // just copied.
  EXPECT_EQ(ShortNameOf(Entry("CAF\x90    TXT", kAttrArchive, 5, 1)), "CAF\xC3\x89.TXT");
  // Short names are shown as stored, lowered only where the case flags say so.
  struct {
    const char* stored;
    // Flag 0x08 lowers the base name and 0x10 the extension, each on its own. A name without an
    // extension is therefore unchanged by 0x10 and gains no full stop.
    uint8_t attr, flags;
    bool deleted;
    const char* shown;
  } const cases[] = {
      {"100CANON   ", kAttrDirectory, 0x00, false, "100CANON"},
      {"MY      DIR", kAttrDirectory, 0x00, false, "MY.DIR"},
      {"README  TXT", kAttrArchive, 0x08, false, "readme.TXT"},
      {"README  TXT", kAttrArchive, 0x10, false, "README.txt"},
      {"README  TXT", kAttrArchive, 0x18, false, "readme.txt"},
      {"DCIM       ", kAttrDirectory, 0x18, false, "dcim"},
      {"HOLIDAY1JPG", kAttrArchive, 0x00, true, "!OLIDAY1.JPG"},
      {"HOLIDAY1JPG", kAttrArchive, 0x18, true, "!oliday1.jpg"},
      {"A_1~2   TX1", kAttrArchive, 0x18, false, "a_1~2.tx1"},  // only A-Z change
      {"NOEXT      ", kAttrArchive, 0x10, false, "NOEXT"},
  };
  for (const auto& c : cases) {
    auto entry = Entry(c.stored, c.attr, 5, 1);
    entry[kEntryCaseFlags] = c.flags;
    if (c.deleted) entry[0] = kDeletedMark;
    EXPECT_EQ(ShortNameOf(entry), c.shown) << c.stored << " flags " << int{c.flags};
  }
  // The FAT standard's example: checksum of "FOO     BAR".
  uint8_t sum = 0;
  const char* n = "FOO     BAR";
  // Worked out apart from the tested function: rotate the sum right by one bit, add the next byte,
  // keep eight bits. From 0, "F" gives 0x46, then "O" gives 0x23 + 0x4F = 0x72. The padding spaces
  // count too.
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + n[i]);
  EXPECT_EQ(ShortNameChecksum(Entry(n, kAttrArchive, 3, 1)), sum);
  EXPECT_EQ(FatStampToFileTime(0, 0, 0), 0u);  // day 0 is no date
}

TEST(FatEntry, SubfolderStartTest) {
  auto dot = Entry(".          ", kAttrDirectory, 7, 0);
  auto dotdot = Entry("..         ", kAttrDirectory, 0, 0);
  EXPECT_TRUE(PassesSubfolderStartTest(Join({dot, dotdot})));
  // One more in the date field is the next day, 2 June. Nothing else differs, so the two entries
  // must carry the same stamp.
  auto laterDotdot = Entry("..         ", kAttrDirectory, 0, 0, kDate + 1);
  EXPECT_FALSE(PassesSubfolderStartTest(Join({dot, laterDotdot})));
  EXPECT_FALSE(PassesSubfolderStartTest(Join({dot, Entry("..         ", kAttrArchive, 0, 0)})));
  EXPECT_FALSE(PassesSubfolderStartTest(Join({dot, Entry("..         ", kAttrDirectory, 0, 4)})));
  EXPECT_FALSE(PassesSubfolderStartTest(dot));  // only one entry
}

TEST(FatEntry, EntryTestTable) {
  const uint16_t date1989 = ((1989 - 1980) << 9) | (12 << 5) | 31;
  // Takes its entry by value, so marking it deleted touches only the copy that goes into the
  // table.
  auto deleted = [](std::vector<uint8_t> e) {
    e[0] = kDeletedMark;
    return e;
  };
  // Neighbouring rows show where a rule turns. An empty file passes with cluster 0 and fails with
  // 5, and a 1989 write date fails a live file but not a deleted one. In the long-name rows, 0x41
  // is the last-piece bit 0x40 plus sequence 1, while 0x53 is the same bit plus 19.
  struct Case {
    const char* what;
    std::vector<uint8_t> e;
    bool ok;
  } cases[] = {
      {"file", Entry("PHOTO   JPG", kAttrArchive, 5, 100), true},
      {"folder", Entry("DCIM       ", kAttrDirectory, 5, 0), true},
      {"deleted file", deleted(Entry("PHOTO   JPG", kAttrArchive, 5, 100)), true},
      {"label", Entry("MYCARD     ", kAttrVolume, 0, 0), true},
      {"label with a cluster", Entry("MYCARD     ", kAttrVolume, 3, 0), false},
      {"attribute 0", Entry("PHOTO   JPG", 0, 5, 100), false},
      {"empty file with cluster", Entry("PHOTO   JPG", kAttrArchive, 5, 0), false},
      {"empty file without cluster", Entry("PHOTO   JPG", kAttrArchive, 0, 0), true},
      {"lower case", Entry("Photo   JPG", kAttrArchive, 5, 100), false},
      {"full stop in name", Entry("PH.TO   JPG", kAttrArchive, 5, 100), false},
      {"1989 write date", Entry("PHOTO   JPG", kAttrArchive, 5, 100, date1989), false},
      {"1989 write date, deleted", deleted(Entry("PHOTO   JPG", kAttrArchive, 5, 100, date1989)),
       true},
      {"folder with size", Entry("DCIM       ", kAttrDirectory, 5, 9), false},
      {"folder and read-only", Entry("DCIM       ", kAttrDirectory | kAttrReadOnly, 5, 0), false},
      {"attribute 0x48", Entry("PHOTO   JPG", 0x48, 5, 100), false},
      {"attribute 0x40", Entry("PHOTO   JPG", 0x60, 5, 100), false},
      {"long name", LongEntry(0x41, 0x12, u"abc.txt\0\xFFFF\xFFFF\xFFFF\xFFFF\xFFFF"), true},
      {"long name sequence 19", LongEntry(0x53, 0x12, u"abcdefghijklm"), false},
  };
  // The second argument is the entry that follows. Left empty, each row is judged by itself.
  for (const auto& c : cases) EXPECT_EQ(PassesEntryTest(c.e, {}), c.ok) << c.what;
  // A "." entry fails the name rules alone but passes with its ".." partner.
  auto dot = Entry(".          ", kAttrDirectory, 7, 0);
  EXPECT_FALSE(PassesEntryTest(dot, {}));
  EXPECT_TRUE(PassesEntryTest(dot, Entry("..         ", kAttrDirectory, 0, 0)));
}

TEST(FatEntry, DirectorySectorTest) {
  auto file = Entry("PHOTO   JPG", kAttrArchive, 5, 100);
  auto name = Entry("LONGNA~1TXT", kAttrArchive, 6, 10);
  // The checksum ties a long name to the short entry right after it, so it has to be taken from
  // that entry before the long one is built.
  uint8_t sum = ShortNameChecksum(name);
  // Twelve letters and the written zero make exactly the thirteen units LongEntry reads.
  auto lfn = LongEntry(0x41, sum, u"longname.txt\0");
  EXPECT_TRUE(IsFatDirectorySector(Join({file, lfn, name}, 512)));
  EXPECT_TRUE(IsFatDirectorySector(Join({lfn}, 32)));          // chain reaches the end
  EXPECT_FALSE(IsFatDirectorySector(Join({lfn, file}, 512)));  // wrong checksum
  EXPECT_FALSE(IsFatDirectorySector(Join({}, 512)));           // empty first entry
  auto trailing = Join({file}, 512);
  // The only entry fills bytes 0 to 31 and the zero at 32 ends the list. Byte 300 lies in the
  // tenth slot, where nothing may follow.
  trailing[300] = 1;
  EXPECT_FALSE(IsFatDirectorySector(trailing));  // bytes after the end mark
  // Creation time and date are both zero in an entry marked deleted. The mark excuses an old write
  // date in the entry test, but does not get this through the sector test.
  auto noCtime = Entry("PHOTO   JPG", kAttrArchive, 5, 100);
  noCtime[kEntryCreateTime] = noCtime[kEntryCreateTime + 1] = 0;
  noCtime[kEntryCreateDate] = noCtime[kEntryCreateDate + 1] = 0;
  noCtime[0] = kDeletedMark;
  EXPECT_FALSE(IsFatDirectorySector(Join({noCtime}, 512)));
  EXPECT_FALSE(IsFatDirectorySector(Join({Entry("PH OTO  JPG", kAttrArchive, 5, 100)}, 512)));
  std::vector<uint8_t> repeated(512);
  // The bytes run from 0x41 to 0x50 and start again every 16, so the first eleven read as the
  // letters A to K. A plausible name alone must not be enough.
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = static_cast<uint8_t>(i % 16 + 0x41);
  EXPECT_FALSE(IsFatDirectorySector(repeated));
  EXPECT_TRUE(IsFatDirectorySector(Bytes(file.data(), 20)));  // shorter than an entry
}

}  // namespace
}  // namespace kestrune

#include "support/test_support.h"

namespace kestrune {
namespace {

// On a volume made by mkfs.fat and mtools: every subfolder start found by the test names its
// own cluster in its "." entry, the root directory reads as directory sectors, and no sector
// of a planted photo or text file does.
TEST(FatEntry, RealVolumeSectors) {
  auto img = test::Fixture("fat16_lfn.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made (mkfs.fat/mtools missing)";
  auto bytes = test::ReadWholeFile(img);
  Bytes v(bytes);
  // These are boot sector fields: sectors per cluster, reserved sectors, number of FATs and root
  // directory entries. The sums below count in 512-byte sectors.
  const uint32_t spc = v[13], reserved = le16(v, 14), fats = v[16], rootEntries = le16(v, 17);
  const uint32_t fatSectors = le16(v, 22);
  const uint64_t rootStart = reserved + uint64_t{fats} * fatSectors;
  // The fixed root directory sits between the FATs and the data area at 32 bytes an entry, so 512
  // entries would take 32 sectors.
  const uint64_t dataStart = rootStart + rootEntries * 32 / 512;
  size_t starts = 0;
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    Bytes s = v.subspan(off, 512);
    if (!PassesSubfolderStartTest(s)) continue;
    ++starts;
    // Cluster numbers begin at 2, so cluster 2 lies at dataStart. With 4 sectors per cluster,
    // cluster 5 would be 12 sectors further on. The cluster is read from the first entry, the
    // folder's own ".".
    EXPECT_EQ(dataStart + (uint64_t{ClusterOf(s, false)} - 2) * spc, off / 512);
  }
  // Without this the loop could pass having compared nothing.
  EXPECT_GE(starts, 1u);  // "Work" at least; mdeltree may have marked the deleted ones
  EXPECT_TRUE(IsFatDirectorySector(v.subspan(rootStart * 512, 512)));
  for (const char* f : {"Holiday Pictures/Beach at sunset.jpg", "Work/Quarterly report 2015.txt",
                        "Work/budget-final.xls"}) {
    auto data = test::ReadWholeFile(img.string() + ".files/" + f);
    for (size_t off = 0; off + 512 <= data.size(); off += 512)
      EXPECT_FALSE(IsFatDirectorySector(Bytes(data.data() + off, 512))) << f << " at " << off;
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The entry test's stamp range, at its edges, agrees with the FILETIME conversion.
TEST(FatEntry, StampRangeEdges) {
  // Packs the fields without checking them, so month 13, hour 24 or minute 60 reach the entry as
  // written. Seconds are in two-second units: 29 is 58 s, and 30 is the impossible 60 s.
  auto stamp = [](int y, int mo, int d, int h, int mi, int s2) {
    return std::make_pair(static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d),
                          static_cast<uint16_t>((h << 11) | (mi << 5) | s2));
  };
  // Both ends of the range are included: the first moment of 2050 passes and the next step, two
  // seconds later, fails.
  struct Case {
    std::pair<uint16_t, uint16_t> st;
    bool ok;
  } cases[] = {
      {stamp(1990, 1, 1, 0, 0, 0), true},      {stamp(1989, 12, 31, 23, 59, 29), false},
      {stamp(2050, 1, 1, 0, 0, 0), true},      {stamp(2050, 1, 1, 0, 0, 1), false},
      {stamp(2049, 12, 31, 23, 59, 29), true}, {stamp(2016, 2, 29, 12, 0, 0), true},
      {stamp(2015, 2, 29, 12, 0, 0), false},   {stamp(2016, 13, 1, 0, 0, 0), false},
      {stamp(2016, 4, 31, 0, 0, 0), false},    {stamp(2016, 4, 30, 24, 0, 0), false},
      {stamp(2016, 4, 30, 23, 60, 0), false},  {stamp(2016, 4, 30, 23, 0, 30), false},
  };
  for (const auto& c : cases) {
    // Entry writes the stamp to the creation and write fields and the date to the access field, so
    // a refused row does not tell which field was at fault.
    auto e = Entry("PHOTO   JPG", kAttrArchive, 5, 100, c.st.first, c.st.second);
    put16(&e[kEntryAccessDate], c.st.first);
    EXPECT_EQ(PassesEntryTest(e, {}), c.ok) << std::hex << c.st.first << " " << c.st.second;
  }
}

}  // namespace
}  // namespace kestrune
