// SPDX-License-Identifier: GPL-3.0-or-later
// Deleted and formatted-away FAT files written around other files, read through the clusters
// no other file takes: the placement rules on their own, then the engines on volumes made by
// mkfs.fat and mtools (make_fat_placement.sh).
#include <gtest/gtest.h>

#include <cstdio>

#include "core/result_codes.h"
#include "fat_test_util.h"
#include "fs/common/cluster_placement.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/fast_fat_recovery.h"
#include "fs/fat/professional_fat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using placement::Outcome;

// ---- the rules ----------------------------------------------------------------------------

struct PlacedFile {
  uint32_t first;
  std::vector<uint32_t> truth;  // where the file really lies
  bool checkable;
};
struct PlacementCase {
  const char* what;
  uint32_t limit;
  std::vector<uint32_t> inUse;
  std::vector<PlacedFile> files;
  // Per file: the outcome kind, or -1 for none (read contiguously); the clusters when placed.
  std::vector<int> kinds;
  std::vector<std::vector<uint32_t>> placed;
};

TEST(ClusterPlacement, PlacesOnlyWhatIsCheckedOrUnique) {
  const std::vector<PlacementCase> cases = {
      {"around a live file, nothing to check",
       40,
       {12, 13},
       {{10, {10, 11, 14, 15}, false}},
       {Outcome::kFreeClusters},
       {{10, 11, 14, 15}}},
      {"around a deleted file, nothing to check: it may be the other's clusters",
       40,
       {},
       {{10, {10, 13}, false}, {11, {11, 12}, false}},
       {Outcome::kUnplaced, -1},
       {{}, {}}},
      {"around a deleted file, checked",
       40,
       {},
       {{10, {10, 13}, true}, {11, {11, 12}, false}},
       {Outcome::kFreeClusters, -1},
       {{10, 13}, {}}},
      // The second file's contiguous read meets nothing: it is read so, unchecked, and not
      // called placed; the first may not be placed around it unless its check says whole.
      {"interleaved, nothing to check: neither is placed",
       40,
       {},
       {{10, {10, 12, 14}, false}, {11, {11, 13, 15}, false}},
       {Outcome::kUnplaced, -1},
       {{}, {}}},
      {"interleaved and checked: not whole, so known in part",
       40,
       {},
       {{10, {10, 12, 14}, true}, {11, {11, 13, 15}, true}},
       {Outcome::kIncomplete, -1},
       {{}, {}}},
      {"competing, one checked whole: it is placed, the other follows",
       40,
       {15},
       {{10, {10, 11, 13}, true}, {12, {12, 14, 16, 17}, false}},
       {Outcome::kFreeClusters, Outcome::kFreeClusters},
       {{10, 11, 13}, {12, 14, 16, 17}}},
      {"a contiguous read that is whole stands",
       40,
       {11},
       {{10, {10, 11, 12}, true}},
       {Outcome::kUnplaced},
       {{}}},
      {"wraps from the last cluster, clear", 20, {}, {{18, {18, 19, 2, 3}, false}}, {-1}, {{}}},
      {"wraps from the last cluster around a live one",
       20,
       {19},
       {{18, {18, 2, 3, 4}, false}},
       {Outcome::kFreeClusters},
       {{18, 2, 3, 4}}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.what);
    placement::Placer p(c.limit);
    for (uint32_t u : c.inUse) p.Take(u);
    for (size_t i = 0; i < c.files.size(); ++i)
      p.Add(static_cast<uint32_t>(i), c.files[i].first, c.files[i].truth.size());
    // The format's check: whole on the true clusters; broken where a read first leaves them.
    auto check = [&](uint32_t h, const std::vector<uint32_t>& read) {
      const PlacedFile& f = c.files[h];
      if (!f.checkable) return placement::Check{};
      size_t k = 0;
      while (k < read.size() && k < f.truth.size() && read[k] == f.truth[k]) ++k;
      if (k == f.truth.size()) return placement::Check{placement::Verdict::kWhole, k * 512};
      return placement::Check{placement::Verdict::kBroken, k * 512};
    };
    std::vector<Outcome> out;
    ASSERT_TRUE(p.Run(check, nullptr, out));
    for (size_t i = 0; i < c.files.size(); ++i) {
      const Outcome* o = nullptr;
      for (const Outcome& x : out)
        if (x.handle == i) o = &x;
      SCOPED_TRACE(i);
      EXPECT_EQ(o ? int{o->kind} : -1, c.kinds[i]);
      if (o && o->kind == Outcome::kFreeClusters) {
        EXPECT_EQ(o->clusters, c.placed[i]);
      }
      if (o && o->kind == Outcome::kIncomplete) {
        EXPECT_EQ(o->validBytes, 512u);  // the first cluster is all that holds up
      }
    }
  }
}

// ---- the engines ----------------------------------------------------------------------------

std::map<std::string, FoundFile> RecordsByName(ScanLog& log, uint64_t count) {
  std::map<std::string, FoundFile> out;
  log.flush();
  for (uint32_t i = 1; i <= count; ++i) {
    FoundFile f{};
    if (log.readRecord(i, f) == kOk && !f.isFolder) out[std::string(RecordName(f))] = f;
  }
  return out;
}

// The record's pieces are the ones FileExtents gives.
void ExpectExtentsAreRuns(IFileRecoveryParse& e, ScanLog& log, const FoundFile& r) {
  std::vector<StoredRun> runs;
  ASSERT_TRUE(log.runsOf(r.recordId, runs));
  std::vector<FileExtent> extents;
  ASSERT_EQ(e.FileExtents(r, extents), kOk);
  ASSERT_EQ(extents.size(), runs.size());
  EXPECT_GT(runs.size(), 1u) << "placed around other files: more than one piece";
  for (size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(extents[k].imageOffset, runs[k].offset);
    EXPECT_EQ(extents[k].length, runs[k].length);
  }
}

bool RecoversExactly(IFileRecoveryParse& e, const FoundFile& r, const fs::path& img,
                     const std::string& planted, const fs::path& dest) {
  return e.Recover(r, dest.string(), 0) == kOk &&
         test::ReadWholeFile(dest) == test::Original(img, planted);
}

TEST(FatPlacement, DeletedFilesAroundOthersOnARealVolume) {
  test::UseScratchDataHome();
  struct Case {
    const char* image;
    // Files that must come back exact and placed; the others of the manifest must be exact
    // or not called placed.
    std::vector<std::string> mustPlace;
    int placedAtLeast;
  };
  const std::vector<Case> cases = {
      {"fat16_interleaved.img", {"dir1/dir2/frag3.dat"}, 1},
      {"fat32_photos.img",
       {"photos/pic0.jpg", "photos/pic1.png", "photos/pic2.jpg", "photos/pic3.png",
        "photos/pic4.jpg", "photos/pic5.png", "photos/pic6.jpg", "photos/pic7.png",
        "photos/pic8.jpg", "photos/pic9.png"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto img = test::Fixture(c.image);
    if (img.empty()) GTEST_SKIP() << "placement fixtures not made (mkfs.fat/mtools missing)";
    test::ScratchDir logs("fatplace");
    CFastFatRecovery e;
    e.setLogFolder(logs.path().string());
    ASSERT_EQ(e.OpenImage(img.string(), 2), kOk);
    ASSERT_EQ(e.Scan(nullptr), kOk);
    auto byName = RecordsByName(*e.log(), e.RecordCount());
    int exact = 0, deleted = 0, placed = 0;
    for (const auto& p : test::ReadManifest(img)) {
      if (p.state != "deleted") continue;
      ++deleted;
      std::string name = fs::path(p.path).filename().string();
      // A lower-case 8.3 name is kept as a short name with its case flags (no long name).
      if (!byName.count(name)) name = "!" + name.substr(1);
      SCOPED_TRACE(name);
      ASSERT_TRUE(byName.count(name));
      const FoundFile& r = byName[name];
      const bool ok = RecoversExactly(e, r, img, p.path, logs.path() / "out" / name);
      exact += ok;
      const bool must =
          std::find(c.mustPlace.begin(), c.mustPlace.end(), p.path) != c.mustPlace.end();
      if (ContentFreeClusters(r)) ExpectExtentsAreRuns(e, *e.log(), r);
      if (must) {
        // Exact; and placed, unless it happens to lie in one piece.
        EXPECT_TRUE(ok);
        placed += ContentFreeClusters(r);
      } else {
        EXPECT_TRUE(ok || !ContentFreeClusters(r)) << "claimed placed, and wrong";
      }
    }
    std::printf("[ placement ] %s: %d of %d deleted files byte-exact, %d placed\n", c.image, exact,
                deleted, placed);
    EXPECT_GE(placed, c.placedAtLeast);

    // A log written before pieces were kept: the placed record without its pieces and bit. It
    // is placed again when read, as such logs always were.
    std::string keep;
    for (const std::string& m : c.mustPlace) {
      std::string n = fs::path(m).filename().string();
      if (!byName.count(n)) n = "!" + n.substr(1);
      if (keep.empty() && ContentFreeClusters(byName[n])) keep = m;
    }
    ASSERT_FALSE(keep.empty());
    std::string keepName = fs::path(keep).filename().string();
    if (!byName.count(keepName)) keepName = "!" + keepName.substr(1);
    FoundFile old = byName[keepName];
    old.signatureOk &= ~kContentFreeClusters;
    e.log()->setRuns(old.recordId, {});
    ASSERT_EQ(e.log()->rewriteRecord(old), kOk);
    ASSERT_EQ(e.log()->flush(), kOk);
    const std::string logName = fs::path(e.log()->mainPath()).filename().string();
    CFastFatRecovery again;
    again.setLogFolder(logs.path().string());
    ASSERT_EQ(again.OpenImage(img.string(), 2), kOk);
    ASSERT_EQ(again.Scan(logName.c_str()), kOk);
    std::vector<StoredRun> none;
    EXPECT_FALSE(again.log()->runsOf(old.recordId, none));
    EXPECT_TRUE(RecoversExactly(again, old, img, keep, logs.path() / "again.bin"));
  }
}

void Sweep(CProfessionalFatRecovery& e, const std::vector<uint8_t>& bytes, int32_t ends = kOk) {
  ASSERT_EQ(e.BeginFatSweep(nullptr), kOk);
  ASSERT_EQ(e.AddBootSector(), kOk);
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    Bytes s(bytes.data() + off, 512);
    if (PassesSubfolderStartTest(s))
      e.AddSubfolderStart(s, off / 512);
    else if (IsFatDirectorySector(s))
      e.AddDirectorySector(s, off / 512);
  }
  ASSERT_EQ(e.EndFatSweep(), ends);
}

// The card: photos written into the holes that deleted ones left, then the card formatted.
// The photos rebuilt through the clusters the others do not take are whole; none that is not
// is handed out as whole.
TEST(FatPlacement, FormattedCardRebuildsPhotosWrittenIntoHoles) {
  test::UseScratchDataHome();
  const auto img = test::Fixture("fat16_card.img");
  if (img.empty()) GTEST_SKIP() << "placement fixtures not made (mkfs.fat/mtools missing)";
  const auto bytes = test::ReadWholeFile(img);
  test::ScratchDir logs("fatcard");
  CProfessionalFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(bytes), bytes.size() / 512);
  ASSERT_EQ(e.OpenReader(std::move(reader), 0, 0, 3), kOk);
  Sweep(e, bytes);
  auto byName = RecordsByName(*e.log(), e.RecordCount());
  int exact = 0, fragmented = 0, exactFragmented = 0, placed = 0;
  for (const auto& p : test::ReadManifest(img)) {
    const std::string name = test::FoundName(fs::path(p.path).filename().string(), false);
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    const FoundFile& r = byName[name];
    const bool ok = RecoversExactly(e, r, img, p.path, logs.path() / "out" / name);
    exact += ok;
    placed += ContentFreeClusters(r);
    if (p.state == "fragmented") {
      ++fragmented;
      exactFragmented += ok;
    }
    // Whole, or said not to be. The photos in pieces are all whole: the clusters of the
    // folder that grew while they were written are held by its entries.
    EXPECT_TRUE(ok || ContentIncomplete(r)) << "handed out whole, and it is not";
    if (p.state == "fragmented") {
      EXPECT_TRUE(ok);
    }
    if (ContentFreeClusters(r)) {
      EXPECT_TRUE(ok);
      ExpectExtentsAreRuns(e, *e.log(), r);
    }
  }
  std::printf("[ placement ] card: %d byte-exact; written into holes %d, %d exact; %d placed\n",
              exact, fragmented, exactFragmented, placed);
  EXPECT_GT(placed, 0);
}

// A stop asked while the card's files are placed ends the placement there: the progress
// callback is not asked again, the end of the sweep says so, every file found is still
// written, and the files placed before the stop are whole.
TEST(FatPlacement, AStopDuringThePlacementEndsItThere) {
  test::UseScratchDataHome();
  const auto img = test::Fixture("fat16_card.img");
  if (img.empty()) GTEST_SKIP() << "placement fixtures not made (mkfs.fat/mtools missing)";
  const auto bytes = test::ReadWholeFile(img);
  auto open = [&](CProfessionalFatRecovery& e, const test::ScratchDir& logs) {
    e.setLogFolder(logs.path().string());
    SectorReader reader;
    reader.Attach(std::make_unique<MemoryByteSource>(bytes), bytes.size() / 512);
    ASSERT_EQ(e.OpenReader(std::move(reader), 0, 0, 3), kOk);
  };
  uint64_t records = 0;
  {
    test::ScratchDir logs("fatstop");
    CProfessionalFatRecovery whole;
    open(whole, logs);
    Sweep(whole, bytes);
    records = whole.RecordCount();
  }
  struct Asked {
    int calls = 0, stopAt = 0;
  };
  for (const int stopAt : {1, 6}) {
    SCOPED_TRACE(stopAt);
    test::ScratchDir logs("fatstop");
    CProfessionalFatRecovery e;
    open(e, logs);
    Asked asked;
    asked.stopAt = stopAt;
    e.SetCallbacks(
        [](void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t,
           uint32_t) -> int32_t {
          auto* a = static_cast<Asked*>(user);
          return ++a->calls >= a->stopAt ? kCancelled : 0;
        },
        nullptr, &asked, 90);
    Sweep(e, bytes, kCancelled);
    EXPECT_EQ(asked.calls, stopAt);
    EXPECT_EQ(e.RecordCount(), records);
    auto byName = RecordsByName(*e.log(), e.RecordCount());
    int placed = 0;
    for (const auto& p : test::ReadManifest(img)) {
      const std::string name = test::FoundName(fs::path(p.path).filename().string(), false);
      ASSERT_TRUE(byName.count(name)) << name;
      const FoundFile& r = byName[name];
      if (!ContentFreeClusters(r)) continue;
      ++placed;
      EXPECT_TRUE(RecoversExactly(e, r, img, p.path, logs.path() / "out" / name)) << name;
    }
    EXPECT_LT(placed, stopAt) << "placed after the stop";
  }
}

}  // namespace
}  // namespace kestrune
