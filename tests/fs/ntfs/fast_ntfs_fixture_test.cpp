// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-file engine on a volume made by mkntfs and changed through ntfs-3g.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "fs/ntfs/fast_ntfs_recovery.h"
#include "ntfs_test_util.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

class FastNtfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseScratchDataHome();
    ScanJobStore::Instance().beginNewJob();  // each scan gets a log of its own
    image_ = test::Fixture("ntfs_deleted.img");
    if (image_.empty())
      GTEST_SKIP() << "ntfs_deleted.img not made (needs mkntfs, ntfs-3g, root and /dev/fuse)";
    engine_.setJobStore(&ScanJobStore::Instance());
    ASSERT_EQ(engine_.OpenImage(image_.string(), 7), kOk);
  }
  std::filesystem::path image_;
  CFastNtfsRecovery engine_;
};

TEST_F(FastNtfsFixture, ListsDeletedFilesWithPathsAndRecoversThemByteExact) {
  std::vector<int32_t> percents;
  engine_.SetCallbacks(
      [](void* user, int32_t value, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
        static_cast<std::vector<int32_t>*>(user)->push_back(value);
        return 0;
      },
      nullptr, &percents, 100);
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  const auto tree = test::CollectTree(engine_);
  ASSERT_TRUE(tree.count("Docs")) << "live folder of deleted files";
  EXPECT_EQ(+tree.at("Docs").isFolder, 1u);
  test::ScratchDir out("ntfs-recover");
  int checked = 0;
  for (const auto& e : test::ReadManifest(image_)) {
    if (e.state != "deleted") continue;
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(tree.count(e.path)) << "not listed";
    const FoundFile& f = tree.at(e.path);
    EXPECT_EQ(+f.isFolder, 0u);
    EXPECT_EQ(+f.sourceKind, kSourceFastNtfs);
    EXPECT_EQ(+f.driveLetter, 7);
    EXPECT_EQ(+f.fileSize, e.size);
    EXPECT_NE(+f.modifiedTime, 0u);
    EXPECT_NE(+f.createdTime, 0u);
    EXPECT_EQ(+f.signatureOk, 1u);
    std::string path;
    EXPECT_EQ(engine_.GetRecordPath(f, path), kOk);
    EXPECT_EQ(path + f.name, e.path);
    if (e.path == "frag.bin") {  // the fixture forced it over several holes
      std::vector<ntfs::Extent> runs;
      ntfs::RecordReader records(engine_.reader(), engine_.geometry());
      ASSERT_EQ(records.ExtentsOfAttribute(f.locationSector, ntfs::kAttrData, runs,
                                           ntfs::ListPolicy::kFollow),
                kOk);
      EXPECT_GE(runs.size(), 2u) << "frag.bin is not fragmented";
    }
    const auto dest = out.path() / ("r" + std::to_string(checked) + "_" + f.name);
    ASSERT_EQ(engine_.Recover(f, dest.string(), 0), kOk);
    EXPECT_EQ(std::filesystem::file_size(dest), e.size);
    EXPECT_EQ(test::Sha256Of(dest), e.sha256);
    ++checked;
  }
  EXPECT_GE(checked, 6);
  // Live files are not listed.
  EXPECT_FALSE(tree.count("Docs/keep.txt"));
}

TEST_F(FastNtfsFixture, OrphanOfAReusedFolderRecordLandsInALostFolder) {
  std::string lost;
  for (const auto& e : test::ReadManifest(image_))
    if (e.path.rfind("LostFolder", 0) == 0) lost = e.path;
  if (lost.empty()) GTEST_SKIP() << "the fixture could not get the folder's record reused";
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine_);
  const std::string folder = lost.substr(0, lost.find('/'));
  ASSERT_TRUE(tree.count(folder));
  const FoundFile& f = tree.at(folder);
  EXPECT_EQ(+f.isFolder, 1u);
  EXPECT_EQ(+f.clusterBytes, kNoClusterSize);
  EXPECT_EQ(std::to_string(f.firstUnit), folder.substr(10));
  EXPECT_TRUE(tree.count(lost));
}

TEST_F(FastNtfsFixture, FolderRecoveryRebuildsTheTree) {
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine_);
  ASSERT_TRUE(tree.count("Docs"));
  test::ScratchDir out("ntfs-folder");
  const auto dest = out.path() / "Docs";
  EXPECT_EQ(engine_.Recover(tree.at("Docs"), dest.string(), 0), kOk);
  for (const auto& e : test::ReadManifest(image_)) {
    if (e.state != "deleted" || e.path.rfind("Docs/", 0) != 0) continue;
    const auto file = out.path() / e.path;
    ASSERT_TRUE(std::filesystem::exists(file)) << e.path;
    EXPECT_EQ(test::Sha256Of(file), e.sha256) << e.path;
  }
  // A second recovery into the same place never writes over what is there.
  const FoundFile& report = tree.at("Docs/report.txt");
  EXPECT_EQ(engine_.Recover(report, (dest / "report.txt").string(), 0), kFileExists);
}

TEST_F(FastNtfsFixture, RecoveredFileGetsTheRecordsTimes) {
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine_);
  ASSERT_TRUE(tree.count("root_blob.bin"));
  const FoundFile& f = tree.at("root_blob.bin");
  test::ScratchDir out("ntfs-times");
  const auto dest = out.path() / "blob.bin";
  ASSERT_EQ(engine_.Recover(f, dest.string(), 0), kOk);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(UnixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)),
            +f.modifiedTime);
}

// The four times come from $STANDARD_INFORMATION, as planted through ntfs-3g, not from the
// file name (which keeps the time the file was made under that name).
TEST_F(FastNtfsFixture, TimesAreTheStandardInformationsAsPlanted) {
  std::ifstream in(image_.string() + ".times");
  if (!in) GTEST_SKIP() << "no planted times (fixture made by an older script)";
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine_);
  test::ScratchDir out("ntfs-planted-times");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    for (size_t at = 0, bar; at <= line.size(); at = bar + 1) {
      bar = line.find('|', at);
      if (bar == std::string::npos) bar = line.size();
      f.push_back(line.substr(at, bar - at));
    }
    ASSERT_EQ(f.size(), 4u) << line;
    SCOPED_TRACE(f[0]);
    ASSERT_TRUE(tree.count(f[0]));
    const FoundFile& r = tree.at(f[0]);
    EXPECT_EQ(+r.createdTime, UnixToFileTime(std::stoll(f[1])));
    EXPECT_EQ(+r.modifiedTime, UnixToFileTime(std::stoll(f[2])));
    EXPECT_EQ(+r.accessedTime, UnixToFileTime(std::stoll(f[3])));
    // The record changed when the times were planted, after all three of them.
    EXPECT_GT(RecordChangedTime(r), UnixToFileTime(std::stoll(f[3])));
    const auto dest = out.path() / ("t" + std::to_string(checked++));
    ASSERT_EQ(engine_.Recover(r, dest.string(), 0), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, std::stoll(f[2]));
    EXPECT_EQ(st.st_atim.tv_sec, std::stoll(f[3]));
  }
  EXPECT_EQ(checked, 3);
}

// A deleted file whose first cluster a live file grew into is overwritten; one whose clusters
// are still free is whole.
TEST(FastNtfsOverwritten, ADeletedFileWhoseClustersALiveFileTookIsOverwritten) {
  test::UseScratchDataHome();
  ScanJobStore::Instance().beginNewJob();
  const auto image = test::Fixture("ntfs_overwritten.img");
  if (image.empty()) GTEST_SKIP() << "ntfs_overwritten.img not made";
  CFastNtfsRecovery engine;
  engine.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(engine.OpenImage(image.string(), 7), kOk);
  ASSERT_EQ(engine.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine);
  int checked = 0;
  for (const auto& e : test::ReadManifest(image)) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(tree.count(e.path));
    const FoundFile& f = tree.at(e.path);
    EXPECT_EQ(ContentOverwritten(f), e.state == "overwritten");
    EXPECT_EQ(SignatureOk(f), e.state != "overwritten");
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST_F(FastNtfsFixture, FreeExtentsMatchTheSleuthKit) {
  std::ifstream in(image_.string() + ".unalloc");
  if (!in) GTEST_SKIP() << "no blkls listing made (sleuthkit missing)";
  std::set<uint64_t> expected;
  for (uint64_t c; in >> c;) expected.insert(c);
  ASSERT_FALSE(expected.empty());

  ASSERT_EQ(engine_.LoadAllocationBitmap(), kOk);
  const uint64_t spc = engine_.geometry().sectorsPerCluster;
  std::set<uint64_t> free;
  uint64_t pos = 0, len = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    ASSERT_EQ(engine_.NextFreeExtent(pos, len), 1);
    if (len == 0) break;
    for (uint64_t s = pos; s < pos + len; s += spc) free.insert(s / spc);
    pos += len;
  }
  EXPECT_EQ(free, expected);
}

TEST_F(FastNtfsFixture, PreviewGoesToTempFileOrBuffer) {
  ASSERT_EQ(engine_.Scan(nullptr), kOk);
  const auto tree = test::CollectTree(engine_);
  ASSERT_TRUE(tree.count("tiny.txt"));
  FoundFile tiny = tree.at("tiny.txt");
  // No preview list holds "txt": the bytes go to the caller's buffer.
  std::vector<uint8_t> buf(4096);
  uint32_t count = static_cast<uint32_t>(buf.size());
  std::string temp;
  ASSERT_EQ(engine_.ReadFileData(&tiny, temp, buf.data(), count, nullptr, nullptr), kOk);
  EXPECT_TRUE(temp.empty());
  EXPECT_EQ(count, +tiny.fileSize);
  // A picture name goes to "tmp.jpg" beside the scan logs, readable by its owner only.
  std::snprintf(tiny.name, sizeof tiny.name, "photo.jpg");
  count = 0;
  ASSERT_EQ(engine_.ReadFileData(&tiny, temp, nullptr, count, nullptr, nullptr), kOk);
  EXPECT_EQ(temp, ScanJobStore::Instance().scanLogFolder() + "/tmp.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), +tiny.fileSize);
  // A document keeps its (sanitised) name.
  std::snprintf(tiny.name, sizeof tiny.name, "../../evil.pdf");
  ASSERT_EQ(engine_.ReadFileData(&tiny, temp, nullptr, count, nullptr, nullptr), kOk);
  EXPECT_EQ(std::filesystem::path(temp).parent_path().string(),
            ScanJobStore::Instance().scanLogFolder());
  EXPECT_EQ(engine_.ReadFileData(nullptr, temp, nullptr, count, nullptr, nullptr),
            kInvalidParameter);
}

}  // namespace
}  // namespace kestrune
