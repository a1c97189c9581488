// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "carving/signature_catalogue.h"
#include "core/file_time.h"
#include "core/le.h"
#include "core/result_codes.h"
#include "exfat_test_util.h"
#include "fs/exfat/fast_exfat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::CollectExFatTree;
using test::ExFatFound;

std::unique_ptr<CFastExFatRecovery> ScanImage(const fs::path& img, const test::ScratchDir& logs) {
  auto e = std::make_unique<CFastExFatRecovery>();
  e->setLogFolder(logs.path().string());
  e->setTempFolder((logs.path() / "tmp").string());
  EXPECT_EQ(e->OpenImage(img.string(), 7), kOk);
  EXPECT_EQ(e->Scan(nullptr), kOk);
  return e;
}

std::vector<FoundFile> AllRecords(CFastExFatRecovery& e) {
  e.log()->flush();
  std::vector<FoundFile> out;
  for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
    FoundFile f{};
    EXPECT_EQ(e.log()->readRecord(i, f), kOk);
    out.push_back(f);
  }
  return out;
}

fs::path CardOrSkip() { return test::Fixture("exfat_card.img"); }
#define NEED_CARD(img)                                                \
  auto img = CardOrSkip();                                            \
  if (img.empty())                                                    \
  GTEST_SKIP() << "exFAT fixtures not made (exfatprogs, exfat-fuse, " \
                  "a loop device or /dev/fuse missing)"

// Every deleted file of the card is listed under its folder with its name, size and times
// and recovers byte-exact; live files are not listed.
TEST(FastExFat, ListsAndRecoversEveryDeletedFile) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  EXPECT_EQ(e->label(), "CANON_DC");
  std::map<std::string, ExFatFound> tree;
  CollectExFatTree(*e, nullptr, 0, "", tree);
  size_t expected = 0;
  for (const auto& p : test::ReadExFatManifest(img)) {
    SCOPED_TRACE(p.path);
    // The longest name is longer than the record's field: it is checked on its own below.
    if (p.path.size() > 259) continue;
    if (p.state == "live") {
      EXPECT_EQ(tree.count(p.path), 0u) << "live files are not listed";
      continue;
    }
    ++expected;
    auto it = tree.find(p.path);
    ASSERT_NE(it, tree.end());
    const FoundFile& r = it->second.record;
    EXPECT_EQ(+r.fileSize, p.size);
    EXPECT_EQ(+r.isFolder, 0u);
    EXPECT_EQ(+r.sourceKind, kSourceFastExFat);
    EXPECT_EQ(+r.driveLetter, 7);
    EXPECT_TRUE(SignatureOk(r));
    EXPECT_EQ(+r.isDeleted & exfat::kRecordDeleted, exfat::kRecordDeleted);
    EXPECT_EQ(FileTimeToUnix(+r.modifiedTime), p.mtime);
    EXPECT_NE(+r.createdTime, 0u);
    EXPECT_NE(+r.accessedTime, 0u);
    // FRAG.BIN's chain was cleared on delete: its clusters are the free ones from its first.
    // Its read runs around a live file: it was placed, and its record says so.
    if (p.state == "fragmented") {
      EXPECT_EQ(+r.isDeleted & exfat::kRecordSkipUsed, exfat::kRecordSkipUsed);
      EXPECT_TRUE(ContentFreeClusters(r));
    } else {
      EXPECT_EQ(+r.signatureOk, 1u);
    }
    fs::path dest = logs.path() / "out" / std::to_string(r.recordId);
    ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk);
    EXPECT_EQ(test::ReadWholeFile(dest), test::ExFatOriginal(img, p));
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime), p.mtime);
  }
  uint32_t count = 0;
  ASSERT_EQ(e->CountFiles(nullptr, 0, count), kOk);
  EXPECT_EQ(count, expected + 1) << "and the one with the longest name";
  // The deleted folders and the live folders above deleted files are listed as folders.
  for (const char* folder :
       {"Holiday Pictures", "Holiday Pictures/Day one", "DCIM", "DCIM/100CANON", "Work"}) {
    ASSERT_TRUE(tree.count(folder)) << folder;
    EXPECT_EQ(+tree[folder].record.isFolder, 1u) << folder;
  }
  EXPECT_EQ(+tree["Holiday Pictures"].record.isDeleted, exfat::kRecordDeleted);
  EXPECT_EQ(+tree["DCIM"].record.isDeleted, 0u);
  std::string path;
  ASSERT_EQ(e->GetRecordPath(tree["Holiday Pictures/Day one/Hill walk.jpg"].record, path), kOk);
  EXPECT_EQ(path, "Holiday Pictures/Day one/");
}

TEST(FastExFat, LongestNameKeepsItsExtensionAndData) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  const test::ExFatPlanted* longest = nullptr;
  auto manifest = test::ReadExFatManifest(img);
  for (const auto& p : manifest)
    if (p.path.size() > 259) longest = &p;
  ASSERT_NE(longest, nullptr);
  std::vector<FoundFile> jpgs;
  ASSERT_EQ(e->ListByExtensions("*.jpg", jpgs), kOk);
  const FoundFile* found = nullptr;
  for (const FoundFile& r : jpgs)
    if (RecordName(r).rfind("\xE3\x81\x82", 0) == 0) found = &r;
  ASSERT_NE(found, nullptr) << "listed among the photos by its kept extension";
  const std::string name(RecordName(*found));
  EXPECT_LE(name.size(), 259u);
  EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
  EXPECT_EQ(longest->path.substr(0, name.size() - 4), name.substr(0, name.size() - 4));
  fs::path dest = logs.path() / "longest.jpg";
  ASSERT_EQ(e->Recover(*found, dest.string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(dest), test::ExFatOriginal(img, *longest));
}

TEST(FastExFat, RecoversDeletedFolderTree) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, ExFatFound> tree;
  CollectExFatTree(*e, nullptr, 0, "", tree);
  ASSERT_TRUE(tree.count("Holiday Pictures"));
  const ExFatFound& holiday = tree["Holiday Pictures"];
  fs::path dest = logs.path() / "out" / "Holiday Pictures";
  uint32_t separators = 0;
  for (char ch : dest.string().substr(0, dest.string().size() - 1)) separators += ch == '/';
  ASSERT_EQ(e->Recover(holiday.record, dest.string(), separators - (holiday.depth + 1)), kOk);
  std::map<std::string, const test::ExFatPlanted*> byPath;
  auto manifest = test::ReadExFatManifest(img);
  for (const auto& p : manifest) byPath[p.path] = &p;
  for (const char* f :
       {"Beach at sunset.jpg", "Day one/Hill walk.jpg", "Day one/Travel notes for the trip.txt"}) {
    EXPECT_EQ(test::ReadWholeFile(dest / f),
              test::ExFatOriginal(img, *byPath[std::string("Holiday Pictures/") + f]))
        << f;
  }
}

TEST(FastExFat, PreviewReadsIntoBufferAndTempFile) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, ExFatFound> tree;
  CollectExFatTree(*e, nullptr, 0, "", tree);
  auto manifest = test::ReadExFatManifest(img);
  std::map<std::string, const test::ExFatPlanted*> byPath;
  for (const auto& p : manifest) byPath[p.path] = &p;
  const FoundFile& report = tree.at("Work/Quarterly report 2015.txt").record;
  std::vector<uint8_t> buf(100);
  uint32_t n = static_cast<uint32_t>(buf.size());
  std::string temp;
  ASSERT_EQ(e->ReadFileData(&report, temp, buf.data(), n, nullptr, nullptr), kOk);
  EXPECT_TRUE(temp.empty());
  ASSERT_EQ(n, 100u);
  auto original = test::ExFatOriginal(img, *byPath["Work/Quarterly report 2015.txt"]);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), original.begin()));
  const FoundFile& photo = tree.at("DCIM/100CANON/IMG_0002.JPG").record;
  n = 0;
  ASSERT_EQ(e->ReadFileData(&photo, temp, nullptr, n, nullptr, nullptr), kOk);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(test::ReadWholeFile(temp),
            test::ExFatOriginal(img, *byPath["DCIM/100CANON/IMG_0002.JPG"]));
}

// The free extents are the clusters the bitmap calls free: they add up to the free space,
// never cover the metadata or a live file, and hold the deleted files.
TEST(FastExFat, FreeExtentsComeFromTheBitmap) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  uint64_t probe = 0, probeLen = 0;
  ASSERT_EQ(e->LoadAllocationBitmap(), kOk);
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  uint64_t pos = 0, len = 0, total = 0;
  for (int i = 0; i < 100000 && e->NextFreeExtent(pos, len) == 1 && len > 0; ++i) {
    extents.push_back({pos, len});
    total += len;
    pos += len;
  }
  ASSERT_FALSE(extents.empty());
  EXPECT_EQ(total * 512, e->freeBytes());
  EXPECT_GE(extents.front().first, e->dataStart()) << "nothing before the cluster heap is free";
  auto isFree = [&](uint64_t relSector) {
    for (auto [s, l] : extents)
      if (relSector >= s && relSector < s + l) return true;
    return false;
  };
  const auto& b = e->boot();
  EXPECT_FALSE(isFree(b.clusterSector(b.rootCluster)));
  EXPECT_EQ(e->NextFreeExtent(probe = e->partitionLength() + 5, probeLen), 1);
  EXPECT_EQ(probe, e->partitionLength());
  EXPECT_EQ(probeLen, 0u);
  // Deleted files lie in free space; their records' first clusters are free.
  for (const FoundFile& r : AllRecords(*e)) {
    if (r.isFolder || r.fileSize == 0) continue;
    EXPECT_TRUE(isFree(b.clusterSector(r.firstUnit))) << r.name;
  }
}

// A volume whose driver kept the FAT links of a deleted file (as Windows does; exfat-fuse
// clears them) gives the fragmented file back by its chain.
TEST(FastExFat, StandingChainGivesAFragmentedFileBack) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  auto manifest = test::ReadExFatManifest(img);
  const test::ExFatPlanted* frag = nullptr;
  for (const auto& p : manifest)
    if (p.path == "FRAG.BIN") frag = &p;
  ASSERT_NE(frag, nullptr);
  std::vector<uint8_t> bytes = test::ReadWholeFile(img);
  test::ScratchDir logs("fastexfat");
  // Find FRAG.BIN's and SPLIT.BIN's first clusters with a first scan.
  uint32_t fragFirst = 0, splitFirst = 0;
  {
    auto e = test::ExFatOnBytes(bytes, logs);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    for (const FoundFile& r : AllRecords(*e))
      if (RecordName(r) == "FRAG.BIN") fragFirst = r.firstUnit;
    ASSERT_NE(fragFirst, 0u);
    // SPLIT.BIN is live: its cluster is the first one in use after FRAG.BIN's three.
    splitFirst = fragFirst + 3;
    ASSERT_TRUE(e->bitmap().InUse(splitFirst));
    ASSERT_FALSE(e->bitmap().InUse(fragFirst + 4));
    // Without its chain, the file is read past SPLIT.BIN's cluster, which is in use.
    FoundFile r{};
    for (const FoundFile& x : AllRecords(*e))
      if (RecordName(x) == "FRAG.BIN") r = x;
    EXPECT_EQ(+r.isDeleted & exfat::kRecordFollowChain, 0u);
    fs::path dest = logs.path() / "frag-skipping.bin";
    ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk);
    EXPECT_EQ(test::ReadWholeFile(dest), test::ExFatOriginal(img, *frag));
    // Read plainly on (no pieces kept, no skipping), the fourth cluster would be SPLIT.BIN's.
    r.isDeleted = exfat::kRecordDeleted;
    e->log()->setRuns(r.recordId, {});
    dest = logs.path() / "frag-contiguous.bin";
    ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk);
    EXPECT_NE(test::ReadWholeFile(dest), test::ExFatOriginal(img, *frag));
  }
  // Put the chain back: first .. first+2, then the two clusters after SPLIT.BIN's.
  const uint32_t fatStart = le32(bytes, exfat::kBootFatOffset);
  auto link = [&](uint32_t c, uint32_t v) { put32(&bytes[size_t{fatStart} * 512 + c * 4], v); };
  link(fragFirst, fragFirst + 1);
  link(fragFirst + 1, fragFirst + 2);
  link(fragFirst + 2, splitFirst + 1);
  link(splitFirst + 1, splitFirst + 2);
  link(splitFirst + 2, exfat::kFatEndOfChain);
  test::ScratchDir logs2(
      "fastexfat");  // each scan its own log folder: logs of one minute share a name
  auto e = test::ExFatOnBytes(bytes, logs2);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  FoundFile r{};
  for (const FoundFile& x : AllRecords(*e))
    if (RecordName(x) == "FRAG.BIN") r = x;
  ASSERT_EQ(+r.firstUnit, fragFirst);
  EXPECT_EQ(+r.isDeleted & exfat::kRecordFollowChain, exfat::kRecordFollowChain);
  fs::path dest = logs.path() / "frag-chain.bin";
  ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(dest), test::ExFatOriginal(img, *frag));
  // A chain through a cluster that a live file holds no longer stands.
  link(fragFirst + 2, splitFirst);
  link(splitFirst, splitFirst + 1);
  test::ScratchDir logs3("fastexfat");
  auto again = test::ExFatOnBytes(bytes, logs3);
  ASSERT_EQ(again->Scan(nullptr), kOk);
  for (const FoundFile& x : AllRecords(*again)) {
    if (RecordName(x) == "FRAG.BIN") {
      EXPECT_EQ(+x.isDeleted & exfat::kRecordFollowChain, 0u);
    }
  }
}

// The backup boot region stands in for a wiped main one: the same files are found.
TEST(FastExFat, DamagedMainBootRegionUsesTheBackup) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  std::vector<uint8_t> bytes = test::ReadWholeFile(img);
  test::ScratchDir logs("fastexfat");
  auto good = test::ExFatOnBytes(bytes, logs);
  ASSERT_EQ(good->Scan(nullptr), kOk);
  test::ScratchDir logs2("fastexfat");
  EXPECT_EQ(good->bootSource(), exfat::BootSource::kMain);
  EXPECT_TRUE(good->bootChecksumOk());
  std::fill_n(bytes.begin(), 512, 0);
  int32_t opened = -1;
  auto e = test::ExFatOnBytes(bytes, logs2, &opened);
  ASSERT_EQ(opened, kOk);
  EXPECT_EQ(e->bootSource(), exfat::BootSource::kBackup);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(e->RecordCount(), good->RecordCount());
  EXPECT_EQ(e->label(), "CANON_DC");
  // Without either boot sector the volume is not opened.
  std::fill_n(bytes.begin() + 12 * 512, 512, 0);
  auto none = test::ExFatOnBytes(bytes, logs, &opened);
  EXPECT_EQ(opened, kInvalidParameter);
  EXPECT_EQ(none->Scan(nullptr), kInvalidParameter);
}

TEST(FastExFat, ReopenedLogServesTheEarlierScan) {
  test::UseExFatDataHome();
  NEED_CARD(img);
  test::ScratchDir logs("fastexfat");
  auto e = ScanImage(img, logs);
  const uint64_t count = e->RecordCount();
  ASSERT_GT(count, 0u);
  e->log()->flush();
  const std::string name = fs::path(e->log()->mainPath()).filename().string();
  CFastExFatRecovery again;
  again.setLogFolder(logs.path().string());
  ASSERT_EQ(again.OpenImage(img.string(), 7), kOk);
  ASSERT_EQ(again.Scan(name.c_str()), kOk);
  std::map<std::string, ExFatFound> tree;
  CollectExFatTree(again, nullptr, 0, "", tree);
  EXPECT_TRUE(tree.count("Holiday Pictures/Day one/Hill walk.jpg"));
}

}  // namespace
}  // namespace kestrune
