// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-files engine on damaged and hostile volumes, made by changing the camera-card
// fixture: every walk ends, nothing is read outside the volume, damaged sets are not listed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/le.h"
#include "core/result_codes.h"
#include "exfat_test_util.h"
#include "fs/exfat/entry_set.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The byte offset of the File entry of the set whose name starts with `name` (its first name
// entry holds 15 units).
size_t SetOffset(const std::vector<uint8_t>& img, const std::u16string& name) {
  // The name is compared as raw UTF-16 bytes, low byte first, and cut to 15 units. "Holiday
  // Pictures" has 16, so only "Holiday Picture" is matched. A shorter name matches as a prefix,
  // and the first hit in the image wins.
  std::vector<uint8_t> pattern;
  for (char16_t u : name.substr(0, 15))
    pattern.push_back(uint8_t(u)), pattern.push_back(uint8_t(u >> 8));
  for (size_t at = 0; at + pattern.size() <= img.size(); at += 32) {
    // Masking with 0x7F drops the in-use bit, so a name entry matches whether its set is live
    // (0xC1) or deleted (0x41).
    if ((img[at] & 0x7F) != 0x41 || std::memcmp(&img[at + 2], pattern.data(), pattern.size()) != 0)
      continue;
    // A set is laid out as File, Stream, then Name entries of 32 bytes each, so the File entry
    // lies 64 bytes before the first name. Without one there, the search goes on.
    if (at >= 64 && (img[at - 64] & 0x7F) == 0x05) return at - 64;
  }
  // Callers must test for SIZE_MAX before they index with the result.
  return SIZE_MAX;
}

struct Card {
  std::vector<uint8_t> bytes;
  uint32_t fatOffset, heap, spc, root;
  size_t clusterAt(uint32_t c) const { return (size_t{heap} + size_t{c - 2} * spc) * 512; }
  // FAT entries are 4 bytes each and fatOffset counts 512-byte sectors: link(5, 9) writes 9 at
  // byte fatOffset * 512 + 20.
  void link(uint32_t c, uint32_t v) { put32(&bytes[size_t{fatOffset} * 512 + c * 4], v); }
};

// The geometry is read before any damage is applied, so the fields keep describing the sound card
// even when a case later rewrites the boot sector. The only false return is for a fixture that was
// not made.
bool LoadCard(Card& c) {
  auto img = test::Fixture("exfat_card.img");
  if (img.empty()) return false;
  c.bytes = test::ReadWholeFile(img);
  c.fatOffset = le32(c.bytes, exfat::kBootFatOffset);
  c.heap = le32(c.bytes, exfat::kBootClusterHeapOffset);
  c.spc = 1u << c.bytes[exfat::kBootSectorsPerClusterShift];
  c.root = le32(c.bytes, exfat::kBootRootCluster);
  return true;
}

// Records are numbered from 1. A failed read marks the test failed but does not stop the loop.
std::vector<FoundFile> Records(CFastExFatRecovery& e) {
  e.log()->flush();
  std::vector<FoundFile> out;
  for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
    FoundFile f{};
    EXPECT_EQ(e.log()->readRecord(i, f), kOk);
    out.push_back(f);
  }
  return out;
}

bool Listed(CFastExFatRecovery& e, std::string_view name) {
  for (const FoundFile& r : Records(e))
    if (RecordName(r) == name) return true;
  return false;
}

struct Damage {
  const char* what;
  void (*apply)(Card&);
  const char* gone;  // a file no longer listed, or nullptr
};

// Each damaged card opens, its scan ends, and what it lists can be read without faults.
TEST(HostileExFat, DamagedCardsScanToAnEnd) {
  test::UseExFatDataHome();
  const Damage cases[] = {
      {"root chain loops on itself", [](Card& c) { c.link(c.root, c.root); }, nullptr},
      {"a deleted folder's entry points at the root",
       [](Card& c) {
         const size_t at = SetOffset(c.bytes, u"Holiday Pictures");
         ASSERT_NE(at, SIZE_MAX);
         put32(&c.bytes[at + 32 + exfat::kStreamFirstCluster], c.root);
         // The checksum is made anew after the change, so that the set is not dropped for a bad
         // checksum and the scan really meets the looping folder. The 16-unit name needs two Name
         // entries, so the set is 4 entries long; the names of up to 15 units below make sets of
         // 3, or 96 bytes.
         put16(&c.bytes[at + exfat::kFileSetChecksum],
               exfat::EntrySetChecksum(Bytes(c.bytes).subspan(at, 32 * 4)));
       },
       "Beach at sunset.jpg"},
      {"a set's checksum broken",
       [](Card& c) {
         const size_t at = SetOffset(c.bytes, u"IMG_0002.JPG");
         ASSERT_NE(at, SIZE_MAX);
         // Here the checksum is left wrong on purpose; a XOR with a nonzero value is sure to
         // change the byte.
         c.bytes[at + exfat::kFileSetChecksum] ^= 0x55;
       },
       "IMG_0002.JPG"},
      {"a deleted file of an absurd size",
       [](Card& c) {
         const size_t at = SetOffset(c.bytes, u"IMG_0003.JPG");
         ASSERT_NE(at, SIZE_MAX);
         put64(&c.bytes[at + 32 + exfat::kStreamDataLength], ~0ull >> 1);
         put64(&c.bytes[at + 32 + exfat::kStreamValidDataLength], ~0ull >> 1);
         put16(&c.bytes[at + exfat::kFileSetChecksum],
               exfat::EntrySetChecksum(Bytes(c.bytes).subspan(at, 96)));
       },
       nullptr},
      {"a chained file whose first cluster is past the volume",
       [](Card& c) {
         const size_t at = SetOffset(c.bytes, u"FRAG.BIN");
         ASSERT_NE(at, SIZE_MAX);
         put32(&c.bytes[at + 32 + exfat::kStreamFirstCluster], 0xFFFFFFF0u);
         put16(&c.bytes[at + exfat::kFileSetChecksum],
               exfat::EntrySetChecksum(Bytes(c.bytes).subspan(at, 96)));
       },
       nullptr},
      {"a cluster count far beyond the volume",
       [](Card& c) {
         put32(&c.bytes[exfat::kBootClusterCount], 0x7FFFFFF0u);
         // The FAT length grows with the count, so that the two fields agree: a 512-byte sector
         // holds 128 entries, which gives 16777215 + 8 sectors.
         put32(&c.bytes[exfat::kBootFatLength], 0x7FFFFFF0u / 128 + 8);
       },
       nullptr},
      {"the whole FAT a loop of two",
       [](Card& c) {
         // Even clusters point one up and odd ones one down: 2 to 3, 3 to 2, and so on to 3998 and
         // 3999, so no chain entered in this range reaches an end.
         for (uint32_t k = 2; k < 4000; ++k) c.link(k, k % 2 ? k - 1 : k + 1);
       },
       nullptr},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.what);
    // Loaded afresh for each case, so damage does not add up.
    Card card;
    if (!LoadCard(card)) GTEST_SKIP() << "exFAT fixtures not made";
    d.apply(card);
    test::ScratchDir logs("exfat-hostile");
    int32_t opened = -1;
    auto e = test::ExFatOnBytes(card.bytes, logs, &opened);
    if (opened != kOk) continue;  // refused whole: fine too
    ASSERT_EQ(e->Scan(nullptr), kOk);
    if (d.gone) {
      EXPECT_FALSE(Listed(*e, d.gone)) << d.gone;
    }
    std::vector<uint8_t> buf(1 << 16);
    for (const FoundFile& r : Records(*e)) {
      // The count goes in as the buffer's capacity and is set again for each record. The call's
      // result is ignored, since a damaged file may fail to read; what matters is that the count
      // never exceeds the buffer.
      uint32_t n = static_cast<uint32_t>(buf.size());
      std::string temp, path;
      e->ReadFileData(&r, temp, buf.data(), n, nullptr, nullptr);
      EXPECT_LE(n, buf.size());
      e->GetRecordPath(r, path);
    }
    e->LoadAllocationBitmap();
    uint64_t pos = 0, len = 0;
    // The cap on rounds keeps a damaged bitmap from holding the test in this loop.
    for (int i = 0; i < 100000 && e->NextFreeExtent(pos, len) == 1 && len > 0; ++i) pos += len;
  }
}

// Two deleted folders that name each other's clusters are walked once each.
TEST(HostileExFat, FoldersThatContainEachOther) {
  test::UseExFatDataHome();
  Card card;
  if (!LoadCard(card)) GTEST_SKIP() << "exFAT fixtures not made";
  const size_t holiday = SetOffset(card.bytes, u"Holiday Pictures");
  const size_t dayOne = SetOffset(card.bytes, u"Day one");
  ASSERT_NE(holiday, SIZE_MAX);
  ASSERT_NE(dayOne, SIZE_MAX);
  // "Day one" (inside Holiday Pictures) now starts where Holiday Pictures does.
  const uint32_t holidayCluster = le32(card.bytes, holiday + 32 + exfat::kStreamFirstCluster);
  put32(&card.bytes[dayOne + 32 + exfat::kStreamFirstCluster], holidayCluster);
  // "Day one" fits one Name entry, so its set is 3 entries. Its folder now leads to the directory
  // that holds its own entry, and only a walk that remembers visited clusters ends.
  put16(&card.bytes[dayOne + exfat::kFileSetChecksum],
        exfat::EntrySetChecksum(Bytes(card.bytes).subspan(dayOne, 96)));
  test::ScratchDir logs("exfat-hostile");
  auto e = test::ExFatOnBytes(card.bytes, logs);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_TRUE(Listed(*e, "Beach at sunset.jpg"));
  std::map<std::string, test::ExFatFound> tree;
  test::CollectExFatTree(*e, nullptr, 0, "", tree);
  // Stricter than the check by name above: the file must hang under Holiday Pictures, not just be
  // listed somewhere.
  EXPECT_TRUE(tree.count("Holiday Pictures/Beach at sunset.jpg"));
}

}  // namespace
}  // namespace kestrune
