// SPDX-License-Identifier: GPL-3.0-or-later
// The formatted NTFS engine on a volume that mkntfs formatted over another one: the test does
// the whole-disk sweep's part and hands every file record it finds to AddFileRecord.
#include <gtest/gtest.h>

#include <fstream>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "fs/ntfs/fast_ntfs_recovery.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "ntfs_test_util.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Every sector that starts a FILE record passing the sweep's record test, directories left
// out, goes to the engine. Returns the number handed over.
size_t SweepRecords(CProfessionalNtfsRecovery& engine, const std::vector<uint8_t>& image) {
  constexpr uint32_t kSector = 512, kRecord = 1024;
  size_t handed = 0;
  for (size_t off = 0; off + kRecord <= image.size(); off += kSector) {
    const Bytes sector(image.data() + off, kRecord);
    if (!ntfs::PassesRecordTest(sector, kRecord, kSector)) continue;
    if (ntfs::IsDirectoryRecord(sector)) continue;
    engine.AddFileRecord(image.data() + off, kRecord, off / kSector);
    ++handed;
  }
  return handed;
}

TEST(ProfessionalNtfsFixture, OldFilesOfAReformattedVolumeComeBackWithFoldersAndData) {
  test::UseScratchDataHome();
  ScanJobStore::Instance().beginNewJob();
  const auto image = test::Fixture("ntfs_reformat.img");
  if (image.empty())
    GTEST_SKIP() << "ntfs_reformat.img not made (needs mkntfs, ntfs-3g, root and /dev/fuse)";
  CProfessionalNtfsRecovery engine;
  engine.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(engine.OpenImage(image.string(), 3), kOk);
  EXPECT_EQ(engine.mftMap().size(), 1u) << "the current volume's MFT from its boot sector";
  ASSERT_EQ(engine.BeginNtfsSweep(nullptr), kOk);
  const auto bytes = test::ReadWholeFile(image);
  EXPECT_GT(SweepRecords(engine, bytes), 4u);
  EXPECT_EQ(engine.EndNtfsSweep(), kOk);
  // The old volume used 4 KiB clusters, the new one 2 KiB: the old files' data attributes
  // taught the engine the old size.
  EXPECT_EQ(engine.sectorsPerCluster(), 8u);

  const auto tree = test::CollectTree(engine);
  test::ScratchDir out("ntfs-pro");
  int n = 0, intact = 0;
  for (const auto& e : test::ReadManifest(image)) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(tree.count(e.path)) << "old file not listed under its folders";
    const FoundFile& f = tree.at(e.path);
    EXPECT_EQ(+f.sourceKind, kSourceFormattedNtfs);
    EXPECT_EQ(+f.fileSize, e.size);
    EXPECT_EQ(+f.volumeStart, 0u);
    const auto dest = out.path() / ("f" + std::to_string(n++));
    ASSERT_EQ(engine.Recover(f, dest.string(), 0), kOk);
    if (e.state == "old") {  // its clusters survived the new format
      EXPECT_EQ(test::Sha256Of(dest), e.sha256);
      ++intact;
    }
  }
  EXPECT_GE(intact, 2);
  EXPECT_EQ(+tree.at("Photos").isFolder, 1u);
  EXPECT_EQ(+tree.at("Photos/2019").isFolder, 1u);
  // The old files' times are their $STANDARD_INFORMATION's, as planted through ntfs-3g.
  std::ifstream times(image.string() + ".times");
  std::string line;
  int timed = 0;
  while (std::getline(times, line)) {
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == '|')
        f.emplace_back();
      else
        f.back().push_back(c);
    }
    ASSERT_EQ(f.size(), 4u) << line;
    SCOPED_TRACE(f[0]);
    ASSERT_TRUE(tree.count(f[0]));
    const FoundFile& r = tree.at(f[0]);
    EXPECT_EQ(+r.createdTime, UnixToFileTime(std::stoll(f[1])));
    EXPECT_EQ(+r.modifiedTime, UnixToFileTime(std::stoll(f[2])));
    EXPECT_EQ(+r.accessedTime, UnixToFileTime(std::stoll(f[3])));
    EXPECT_GT(RecordChangedTime(r), UnixToFileTime(std::stoll(f[3])));
    ++timed;
  }
  if (times.is_open()) {
    EXPECT_EQ(timed, 2);
  }
}

TEST(ProfessionalNtfsFixture, LiveVolumeSweptWholeListsItsFilesOnce) {
  // On a volume that was not formatted over, every file record (live or deleted) is taken,
  // each once, placed through the MFT the boot sector names.
  test::UseScratchDataHome();
  ScanJobStore::Instance().beginNewJob();
  const auto image = test::Fixture("ntfs_deleted.img");
  if (image.empty()) GTEST_SKIP() << "ntfs_deleted.img not made";
  CProfessionalNtfsRecovery engine;
  engine.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(engine.OpenImage(image.string(), 3), kOk);
  ASSERT_EQ(engine.BeginNtfsSweep(nullptr), kOk);
  SweepRecords(engine, test::ReadWholeFile(image));
  EXPECT_EQ(engine.EndNtfsSweep(), kOk);
  const auto tree = test::CollectTree(engine);
  for (const auto& e : test::ReadManifest(image)) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(tree.count(e.path));
    EXPECT_EQ(+tree.at(e.path).fileSize, e.size);
  }
  std::vector<FoundFile> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), kOk);
  size_t docs = 0;
  for (const auto& f : root) docs += std::string(f.name) == "Docs";
  EXPECT_EQ(docs, 1u);
}

}  // namespace
}  // namespace kestrune
