// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "fat_test_util.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/professional_fat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::CollectTree;
using test::FoundEntry;

// The formatted sweep's FAT part, as the formatted-recovery scan drives it: every sector that
// starts a subfolder or reads as directory entries goes to the engine.
void Sweep(CProfessionalFatRecovery& e, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(e.BeginFatSweep(nullptr), kOk);
  ASSERT_EQ(e.AddBootSector(), kOk);
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    Bytes s(bytes.data() + off, 512);
    if (PassesSubfolderStartTest(s))
      e.AddSubfolderStart(s, off / 512);
    else if (IsFatDirectorySector(s))
      e.AddDirectorySector(s, off / 512);
  }
  ASSERT_EQ(e.EndFatSweep(), kOk);
}

std::unique_ptr<CProfessionalFatRecovery> OpenOn(const std::vector<uint8_t>& bytes,
                                                 const test::ScratchDir& logs) {
  auto e = std::make_unique<CProfessionalFatRecovery>();
  e->setLogFolder(logs.path().string());
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(bytes), bytes.size() / 512);
  EXPECT_EQ(e->OpenReader(std::move(r), 0, 0, 3), kOk);
  return e;
}

struct Reformat {
  const char* image;
  uint32_t newClusterSectors;
};

// A FAT32 volume quick-formatted again: the old folders and files come back with their names
// and byte-exact data, with the old geometry inferred from the subfolder starts.
TEST(ProfessionalFat, ReformattedVolumeGivesBackOldTree) {
  test::UseScratchDataHome();
  for (const Reformat& c :
       {Reformat{"fat32_reformat_same.img", 4}, Reformat{"fat32_reformat_diff.img", 1}}) {
    SCOPED_TRACE(c.image);
    auto img = test::Fixture(c.image);
    if (img.empty()) GTEST_SKIP() << "FAT fixtures not made (mkfs.fat/mtools missing)";
    auto bytes = test::ReadWholeFile(img);
    test::ScratchDir logs("profat");
    auto e = OpenOn(bytes, logs);
    Sweep(*e, bytes);
    // The current boot sector's geometry comes first; the old one (4 sectors per cluster,
    // cluster 2 at sector 1312 as mkfs.fat laid it out) is among the candidates.
    ASSERT_FALSE(e->geometries().empty());
    EXPECT_EQ(e->geometries()[0].sectorsPerCluster, c.newClusterSectors);
    bool oldFound = false;
    for (const auto& g : e->geometries())
      oldFound |= g.sectorsPerCluster == 4 && g.dataStart == 1312;
    EXPECT_TRUE(oldFound);

    std::map<std::string, FoundEntry> tree;
    CollectTree(*e, nullptr, 0, "", tree);
    // Folder names lived in the old root, which the new format overwrote: the top folders come
    // back as LostFolder<cluster>; the names of deeper folders survive.
    std::map<std::string, std::string> folderOf;  // planted top folder -> found folder
    for (const auto& p : test::ReadManifest(img)) {
      SCOPED_TRACE(p.path);
      size_t slash = p.path.find('/');
      std::string top = p.path.substr(0, slash);
      std::string rest = p.path.substr(slash + 1);
      std::string name = test::FoundName(fs::path(rest).filename().string(), false);
      std::string sub = fs::path(rest).parent_path().string();
      const FoundEntry* hit = nullptr;
      std::string hitPath;
      const std::string want = "/" + (sub.empty() ? "" : test::FoundName(sub, false) + "/") + name;
      for (const auto& [path, fe] : tree) {
        // <top folder>/<the rest of the planted path>, the top folder being the only unknown.
        if (path.size() > want.size() && path.find('/') == path.size() - want.size() &&
            path.compare(path.size() - want.size(), want.size(), want) == 0) {
          hit = &fe;
          hitPath = path;
        }
      }
      ASSERT_NE(hit, nullptr) << "not found";
      std::string lost = hitPath.substr(0, hitPath.find('/'));
      EXPECT_EQ(lost.rfind("LostFolder", 0), 0u) << hitPath;
      if (folderOf.count(top)) {
        EXPECT_EQ(folderOf[top], lost) << "files of one folder stay together";
      }
      folderOf[top] = lost;
      const FoundFile& r = hit->record;
      EXPECT_EQ(+r.sourceKind, kSourceFormattedFat);
      EXPECT_EQ(+r.fileSize, p.size);
      EXPECT_NE(+r.modifiedTime, 0u);
      if (ExtensionOf(name) == "jpg") {
        EXPECT_EQ(+r.signatureOk, 1u);
      }
      fs::path dest = logs.path() / "out" / std::to_string(r.recordId);
      ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk);
      EXPECT_EQ(test::ReadWholeFile(dest), test::Original(img, p.path));
    }
    EXPECT_EQ(folderOf.size(), 3u);
  }
}

// Lost-geometry arithmetic: two subfolder starts give the cluster size and cluster 2.
TEST(ProfessionalFat, GeometryFromTwoSubfolderStarts) {
  test::UseScratchDataHome();
  std::vector<uint8_t> blank(512 * 64, 0);
  auto start = [](uint32_t cluster) {
    std::vector<uint8_t> s(512, 0);
    test::PutEntries(s, 0, 0,
                     {test::ShortEntry(".          ", fat::kAttrDirectory, cluster, 0),
                      test::ShortEntry("..         ", fat::kAttrDirectory, 0, 0)});
    return s;
  };
  struct Case {
    uint64_t s10, s30;
    bool derived;
    uint32_t spc, dataStart;
  } cases[] = {
      {20480, 21120, true, 32, 12032},   // cluster 2 at 20,224 of a partition starting at 8192
      {20480, 21120 + 20, false, 0, 0},  // 33 sectors per cluster is no cluster size
      {20480, 20480 + 20 * 3, false, 0, 0},
      {8300, 8940, false, 0, 0},  // cluster 2 would lie before the partition
  };
  for (const auto& c : cases) {
    test::ScratchDir logs("profat");
    CProfessionalFatRecovery e;
    e.setLogFolder(logs.path().string());
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(blank), 1 << 20);
    ASSERT_EQ(e.OpenReader(std::move(r), 8192, 100000, 1), kOk);
    ASSERT_EQ(e.BeginFatSweep(nullptr), kOk);
    auto a = start(10), b = start(30);
    e.AddSubfolderStart(a, c.s10);
    e.AddSubfolderStart(b, c.s30);
    ASSERT_EQ(e.geometries().size(), c.derived ? 1u : 0u) << c.s30;
    if (c.derived) {
      EXPECT_EQ(e.geometries()[0].sectorsPerCluster, c.spc);
      EXPECT_EQ(e.geometries()[0].dataStart, c.dataStart);
      EXPECT_EQ(e.geometries()[0].volumeStart, 8192u);
    }
    EXPECT_EQ(e.EndFatSweep(), kOk);
  }
}

// A long name cut at a sector's end is joined with the sector that continues it; files seen
// before any geometry is known wait and are written once the geometry is found.
TEST(ProfessionalFat, CutLongNamesAndPendingFiles) {
  test::UseScratchDataHome();
  // A lost volume of 1 sector per cluster with cluster 2 at sector 100.
  std::vector<uint8_t> img(512 * 256, 0);
  auto cs = [](uint32_t c) { return 98 + c; };
  using test::ShortEntry;
  auto dot = [](uint32_t c) {
    return std::vector<std::vector<uint8_t>>{ShortEntry(".          ", fat::kAttrDirectory, c, 0),
                                             ShortEntry("..         ", fat::kAttrDirectory, 0, 0)};
  };
  test::PutEntries(img, cs(10), 0, dot(10));
  std::vector<std::vector<uint8_t>> fillers;
  for (int i = 0; i < 11; ++i) {
    char n[12];
    std::snprintf(n, sizeof n, "FILE%02d  TXT", i);
    fillers.push_back(ShortEntry(n, fat::kAttrArchive, 70 + i, 5));
  }
  test::PutEntries(img, cs(10), 2, fillers);
  const std::u16string longName = u"A long name that is cut between sectors.txt";  // 4 entries
  auto shortEntry = ShortEntry("ALONGN~1TXT", fat::kAttrArchive, 50, 11);
  auto lfn = test::LongEntries(longName, shortEntry);
  ASSERT_EQ(lfn.size(), 4u);
  test::PutEntries(img, cs(10), 13, {lfn[0], lfn[1], lfn[2]});
  test::PutEntries(img, cs(11), 0, {lfn[3], shortEntry});
  test::PutEntries(img, cs(20), 0, dot(20));
  test::PutEntries(img, cs(20), 2, {ShortEntry("OTHER   TXT", fat::kAttrArchive, 60, 5)});
  std::memcpy(&img[cs(50) * 512], "hello world", 11);
  std::memcpy(&img[cs(60) * 512], "other", 5);
  ASSERT_TRUE(IsFatDirectorySector(Bytes(&img[cs(11) * 512], 512)));

  test::ScratchDir logs("profat");
  auto e = OpenOn(img, logs);
  Sweep(*e, img);
  ASSERT_EQ(e->geometries().size(), 1u);
  std::map<std::string, FoundEntry> tree;
  CollectTree(*e, nullptr, 0, "", tree);
  const std::string cut = "LostFolder10/A long name that is cut between sectors.txt";
  ASSERT_TRUE(tree.count(cut)) << "cut long name not joined";
  EXPECT_TRUE(tree.count("LostFolder10/FILE00.TXT"));
  EXPECT_TRUE(tree.count("LostFolder20/OTHER.TXT"));
  std::vector<uint8_t> buf(64);
  uint32_t n = static_cast<uint32_t>(buf.size());
  std::string temp;
  ASSERT_EQ(e->ReadFileData(&tree[cut].record, temp, buf.data(), n, nullptr, nullptr), kOk);
  ASSERT_EQ(n, 11u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 11), "hello world");
  std::string path;
  EXPECT_EQ(e->GetRecordPath(tree[cut].record, path), kOk);
  EXPECT_EQ(path, "LostFolder10/");
}

TEST(ProfessionalFat, OperationsBeforeAnySweep) {
  test::UseScratchDataHome();
  CProfessionalFatRecovery e;
  std::vector<FoundFile> out;
  uint32_t count = 7;
  EXPECT_EQ(e.ListChildren(nullptr, 0, out), kOk);
  EXPECT_EQ(e.CountFiles(nullptr, 0, count), kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(e.RecordCount(), 0u);
  std::string path;
  EXPECT_EQ(e.GetRecordPath(FoundFile{}, path), kInvalidParameter);
  uint64_t pos = 5, len = 9;
  EXPECT_EQ(e.NextFreeExtent(pos, len), 0);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(e.Scan(nullptr), 0);
  EXPECT_EQ(e.LoadAllocationBitmap(), 0);
}

}  // namespace
}  // namespace kestrune
