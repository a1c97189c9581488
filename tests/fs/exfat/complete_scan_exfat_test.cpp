// SPDX-License-Identifier: GPL-3.0-or-later
// The complete scan of exFAT cards: the factory's engines, the sweep of the free extents the
// allocation bitmap gives, and the old files of a quick-formatted card found by their entry
// sets.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "exfat_builder.h"
#include "exfat_test_util.h"
#include "fs/exfat/professional_exfat_recovery.h"
#include "scan/engine_factory.h"
#include "storage/boot_sector.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string Sha(const std::vector<uint8_t>& bytes);

std::vector<FoundFile> ListAll(IFileRecoveryParse& e) {
  std::vector<FoundFile> out;
  EXPECT_EQ(e.ListByExtensions("*.jpg|*.mp3|*.txt|*.xls|*.bin|*.other", out), kOk);
  return out;
}

std::vector<uint8_t> Read(IFileRecoveryParse& e, const FoundFile& r, const fs::path& dest) {
  EXPECT_EQ(e.Recover(r, dest.string(), 0), kOk) << r.name;
  return test::ReadWholeFile(dest);
}

TEST(ExFatCompleteScan, FactoryGivesTheExFatEngines) {
  auto img = test::Fixture("exfat_card.img");
  if (img.empty()) GTEST_SKIP() << "exFAT fixtures not made";
  auto probe = test::ReadWholeFile(img);
  probe.resize(kBootProbeBytes);
  EXPECT_EQ(ClassifyVolume(probe), FsKind::kExFat);
  EXPECT_STREQ(FsKindName(FsKind::kExFat), "exFAT");
  EXPECT_STREQ(EngineClassFor(FsKind::kExFat, kModeDeleted), "CFastExFatRecovery");
  // A wiped main boot sector: the backup twelve sectors on still tells the volume.
  std::fill_n(probe.begin(), 512, 0);
  EXPECT_EQ(ClassifyVolume(probe), FsKind::kExFat);
  test::UseExFatDataHome();
  auto e = CreateEngineForImage(img.string(), 3, kModeDeleted, ScanJobStore::Instance());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(dynamic_cast<CFastExFatRecovery*>(e.get()), nullptr);
}

// Live files are never lost finds: the sweep covers only what the bitmap calls free.
TEST(ExFatCompleteScan, LiveFilesAreNotFoundAsLost) {
  test::UseExFatDataHome();
  auto img = test::Fixture("exfat_card.img");
  if (img.empty()) GTEST_SKIP() << "exFAT fixtures not made";
  auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
  ASSERT_NE(e, nullptr);
  if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
    r->declineResume();
  ASSERT_EQ(e->Scan(nullptr), kOk);
  std::map<std::string, std::string> liveBySha, deletedBySha;
  for (const auto& p : test::ReadExFatManifest(img))
    (p.state == "live" ? liveBySha : deletedBySha)[Sha(test::ExFatOriginal(img, p))] = p.path;
  test::ScratchDir out("exfat-complete");
  std::set<std::string> recovered;
  int n = 0;
  for (const FoundFile& r : ListAll(*e)) {
    const std::string sha = Sha(Read(*e, r, out.path() / std::to_string(++n)));
    EXPECT_EQ(liveBySha.count(sha), 0u) << r.name << " is the live " << liveBySha[sha];
    recovered.insert(sha);
  }
  for (const auto& [sha, path] : deletedBySha)
    if (path.size() <= 259) {
      EXPECT_TRUE(recovered.count(sha)) << path;
    }
}

struct ReformatCase {
  const char* image;
  std::set<std::string> byName;  // old files found again by their entry sets
};

// After a quick format, the old files' entry sets give their names, sizes and data back.
TEST(ExFatCompleteScan, OldFilesOfAReformattedCard) {
  test::UseExFatDataHome();
  const ReformatCase cases[] = {
      {"exfat_reformat.img", {"Snow on the hills.jpg", "Track one.mp3", "Letter to the bank.txt"}},
      {"exfat_reformat_diff.img",
       {"Snow on the hills.jpg", "Track one.mp3", "Letter to the bank.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto img = test::Fixture(c.image);
    if (img.empty()) GTEST_SKIP() << "exFAT fixtures not made";
    auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
    ASSERT_NE(e, nullptr);
    if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
      r->declineResume();
    ASSERT_EQ(e->Scan(nullptr), kOk);
    std::map<std::string, const test::ExFatPlanted*> byBase;
    auto manifest = test::ReadExFatManifest(img);
    for (const auto& p : manifest) byBase[fs::path(p.path).filename().string()] = &p;
    test::ScratchDir out("exfat-reformat");
    std::set<std::string> named;
    for (const FoundFile& r : ListAll(*e)) {
      if (r.sourceKind != kSourceFormattedExFat) continue;
      const std::string name(RecordName(r));
      ASSERT_TRUE(byBase.count(name)) << name;
      const test::ExFatPlanted& p = *byBase[name];
      EXPECT_NE(p.state, "live") << name << " belongs to the new volume";
      EXPECT_EQ(+r.fileSize, p.size) << name;
      EXPECT_EQ(FileTimeToUnix(+r.modifiedTime), p.mtime) << name;
      EXPECT_EQ(Read(*e, r, out.path() / name), test::ExFatOriginal(img, p)) << name;
      std::string folder;
      EXPECT_EQ(e->GetRecordPath(r, folder), kOk);
      EXPECT_EQ(folder.rfind("LostFolder", 0), 0u) << "its folder's own entry was overwritten";
      named.insert(name);
    }
    EXPECT_EQ(named, c.byName);
  }
}

// Entry sets handed to the formatted engine directly: a folder whose set survives is rebuilt
// with its name, and a set with a broken checksum is not taken.
TEST(ExFatCompleteScan, FoldersRebuiltWhereTheirSetsSurvive) {
  test::UseExFatDataHome();
  auto img = test::Fixture("exfat_card.img");
  if (img.empty()) GTEST_SKIP() << "exFAT fixtures not made";
  auto bytes = test::ReadWholeFile(img);
  test::ScratchDir logs("exfat-pro");
  CProfessionalExFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  const uint64_t sectors = bytes.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(bytes), sectors);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, 0, 4), kOk);
  ASSERT_EQ(e.BeginExFatSweep(nullptr), kOk);
  ASSERT_EQ(e.AddBootSector(), kOk);
  // The whole card, as a sweep without a bitmap reads it, 64 KiB at a time.
  size_t taken = 0;
  for (uint64_t s = 0; s < sectors; s += 128) {
    const size_t end = static_cast<size_t>(std::min<uint64_t>(s + 128, sectors)) * 512;
    for (uint64_t k = s; k * 512 < end; ++k) {
      Bytes rest(bytes.data() + k * 512, end - k * 512);
      taken += e.AddEntrySector(rest, 512, k);
    }
  }
  EXPECT_GT(taken, 0u);
  ASSERT_EQ(e.EndExFatSweep(), kOk);
  // The card's own root directory and up-case table give its layout (4 KiB clusters).
  ASSERT_FALSE(e.geometries().empty());
  EXPECT_EQ(e.geometries().front().sectorsPerCluster, 8u);
  EXPECT_NE(e.geometries().front().rootCluster, 0u);
  std::map<std::string, test::ExFatFound> tree;
  test::CollectExFatTree(e, nullptr, 0, "", tree);
  // Live and deleted alike: the sweep cannot tell an old volume's live files from deleted ones.
  for (const char* path :
       {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
        "Holiday Pictures/Day one/Hill walk.jpg", "Work/budget-final.xls", "KEEP.BIN"})
    EXPECT_TRUE(tree.count(path)) << path;
  EXPECT_EQ(+tree["Holiday Pictures"].record.isFolder, 1u);
  EXPECT_EQ(+tree["Holiday Pictures"].record.isDeleted & exfat::kRecordDeleted,
            exfat::kRecordDeleted);
}

TEST(ExFatCompleteScan, DamagedSetsAreNotTaken) {
  test::UseExFatDataHome();
  test::ScratchDir logs("exfat-pro");
  CProfessionalExFatRecovery e;
  e.setLogFolder(logs.path().string());
  std::vector<uint8_t> blank(64 * 512, 0);
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(blank), 64);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, 0, 4), kOk);
  ASSERT_EQ(e.BeginExFatSweep(nullptr), kOk);
  test::SetFields f;
  std::vector<uint8_t> sector(512, 0);
  auto set = test::EntrySetBytes(f);
  std::copy(set.begin(), set.end(), sector.begin());
  EXPECT_TRUE(e.AddEntrySector(sector, 512, 40));
  sector[64 + 3] ^= 0x20;  // a name unit changed: the checksum no longer holds
  EXPECT_FALSE(e.AddEntrySector(sector, 512, 41));
  // A set cut by the end of what is given is read on from the disk, which holds zeros here.
  std::vector<uint8_t> cut(set.begin(), set.begin() + 64);
  cut.resize(512, 0);
  std::rotate(cut.begin(), cut.begin() + 64, cut.begin() + 512);  // the set at the sector's end
  EXPECT_FALSE(e.AddEntrySector(cut, 512, 42));
}

std::string Sha(const std::vector<uint8_t>& bytes) {
  // Not a cryptographic hash: equality of contents is all the test asks.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return std::to_string(h) + ":" + std::to_string(bytes.size());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A complete scan cancelled in its sweep and resumed finds the old files an uninterrupted
// one finds: the entry sectors met before the cancel are handed to the exFAT engine again.
TEST(ExFatCompleteScan, CancelledSweepResumesWithTheSameFinds) {
  test::UseExFatDataHome();
  auto img = test::Fixture("exfat_reformat_diff.img");
  if (img.empty()) GTEST_SKIP() << "exFAT fixtures not made";
  auto names = [&](IFileRecoveryParse& e) {
    std::set<std::string> out;
    for (const FoundFile& r : ListAll(e))
      if (r.sourceKind == kSourceFormattedExFat) out.insert(std::string(RecordName(r)));
    return out;
  };
  std::set<std::string> whole;
  {
    auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
    ASSERT_NE(e, nullptr);
    if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
      r->declineResume();
    ASSERT_EQ(e->Scan(nullptr), kOk);
    whole = names(*e);
  }
  ASSERT_FALSE(whole.empty());
  {
    auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
    ASSERT_NE(e, nullptr);
    if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
      r->declineResume();
    // Stop half way through the sweep.
    e->SetCallbacks(
        [](void*, int32_t value, int32_t weight, int32_t, uint64_t done, uint64_t total, uint64_t,
           uint32_t) -> int32_t {
          // The sweep's reports (the first stage's take a share of the bar, weight < 100).
          return weight == 100 && total > 0 && done * 2 >= total && value < 100 ? kCancelled : 0;
        },
        nullptr, nullptr, 100);
    ASSERT_EQ(e->Scan(nullptr), kCancelled);
  }
  auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
  ASSERT_NE(e, nullptr);
  auto* r = dynamic_cast<IResumableScan*>(e.get());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->resumeAvailable());
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(names(*e), whole);
}

// A card whose photos were written into the holes deleted ones left, then quick-formatted: the
// photos in pieces had FAT chains, gone with the table. Read through the clusters the other
// files do not take, where their JPEG structure proves the read whole, they come back under
// their names byte for byte; no photo is handed out whole that is not.
TEST(ExFatCompleteScan, ReformattedCardRebuildsPhotosWrittenIntoHoles) {
  test::UseExFatDataHome();
  auto img = test::Fixture("exfat_holes.img");
  if (img.empty()) GTEST_SKIP() << "exFAT placement fixture not made";
  auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
  ASSERT_NE(e, nullptr);
  if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
    r->declineResume();
  ASSERT_EQ(e->Scan(nullptr), kOk);
  std::map<std::string, FoundFile> byName;
  for (const FoundFile& r : ListAll(*e))
    if (r.sourceKind == kSourceFormattedExFat) byName[std::string(RecordName(r))] = r;
  test::ScratchDir out("exfat-holes");
  int fragmented = 0, placed = 0;
  for (const auto& p : test::ReadExFatManifest(img)) {
    const std::string name = fs::path(p.path).filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    const FoundFile& r = byName[name];
    const bool exact = Read(*e, r, out.path() / name) == test::ExFatOriginal(img, p);
    EXPECT_TRUE(exact || ContentIncomplete(r)) << "handed out whole, and it is not";
    if (p.state == "live") {
      // In one piece: read on from its first cluster, not called placed.
      EXPECT_TRUE(exact);
      EXPECT_FALSE(ContentFreeClusters(r));
      continue;
    }
    ++fragmented;
    EXPECT_TRUE(exact);
    EXPECT_TRUE(ContentFreeClusters(r));
    placed += ContentFreeClusters(r);
  }
  std::printf("[ placement ] exFAT card: %d photos in pieces, %d placed\n", fragmented, placed);
  EXPECT_GT(fragmented, 0) << "the fixture has no photo in pieces";
}

}  // namespace
}  // namespace kestrune
