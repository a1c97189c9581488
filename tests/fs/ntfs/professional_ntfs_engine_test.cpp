// SPDX-License-Identifier: GPL-3.0-or-later
// The formatted NTFS engine on hand-made records: cluster size learned from data attributes,
// records placed by old MFTs or by an assumed contiguous MFT, folders written once.
#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "ntfs_builder.h"
#include "ntfs_test_util.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

using test::RecordBuilder;
constexpr uint16_t kFile = 1, kDir = 3;

class ProNtfsEngine : public ::testing::Test {
 protected:
  ProNtfsEngine() : img_(200000 * 512, 0) {
    test::UseScratchDataHome();
    ScanJobStore::Instance().beginNewJob();
  }
  void put(uint64_t sector, const std::vector<uint8_t>& rec) {
    std::copy(rec.begin(), rec.end(), img_.begin() + static_cast<long>(sector * 512));
  }
  void Open() {
    engine_.setJobStore(&ScanJobStore::Instance());
    // No boot sector: every MFT has to be learned from the sweep.
    engine_.reader().Attach(std::make_unique<MemoryByteSource>(img_), img_.size() / 512);
    ASSERT_EQ(engine_.OpenAttached(0, img_.size() / 512, 9), kOk);
    ASSERT_EQ(engine_.BeginNtfsSweep(nullptr), kOk);
  }
  int32_t Add(uint64_t sector) {
    return engine_.AddFileRecord(img_.data() + sector * 512, 1024, sector);
  }
  std::vector<uint8_t> img_;
  CProfessionalNtfsRecovery engine_;
};

TEST_F(ProNtfsEngine, ClusterSizeIsLearnedFromDataAttributes) {
  Open();
  EXPECT_EQ(engine_.sectorsPerCluster(), 1u) << "default for a 97 MiB partition";
  // 100 clusters allocated for 409600 bytes: 8 sectors per cluster.
  put(5000, RecordBuilder(40, kFile)
                .fileName(5, "a.bin")
                .nonResidentData({0x11, 100, 0x20}, 409600, 409600)
                .bytes());
  EXPECT_EQ(Add(5000), kOk);
  EXPECT_EQ(engine_.sectorsPerCluster(), 8u);
  std::vector<FoundFile> root;
  engine_.EndNtfsSweep();
  ASSERT_EQ(engine_.ListChildren(nullptr, 0, root), kOk);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(+root[0].clusterBytes, 4096u);
  EXPECT_EQ(+root[0].sourceKind, kSourceFormattedNtfs);
}

TEST_F(ProNtfsEngine, ParentFoundThroughAnAssumedContiguousMft) {
  // Record 50 at sector 10100 with no known MFT: its parent 45 is looked for at
  // 10100 - (50 - 45) * 2.
  put(10100, RecordBuilder(50, kFile).fileName(45, "child.txt").residentData({'x'}).bytes());
  put(10090, RecordBuilder(45, kDir).fileName(5, "Folder").bytes());
  Open();
  EXPECT_EQ(Add(10100), kOk);
  EXPECT_EQ(engine_.EndNtfsSweep(), kOk);
  const auto tree = test::CollectTree(engine_);
  EXPECT_TRUE(tree.count("Folder/child.txt"));
  EXPECT_EQ(tree.size(), 2u) << "the folder record is written once, as the file's parent";
}

TEST_F(ProNtfsEngine, RecordsBelongToTheMftWhoseLayoutPlacesThem) {
  // Two old MFTs, learned from their "$MFT" records: one at sector 2000 (clusters 2000..),
  // one fragmented at 50000 whose second run starts at cluster 80000.
  put(2000, RecordBuilder(0, kFile)
                .fileName(5, "$MFT")
                .nonResidentData({0x22, 0x00, 0x01, 0xD0, 0x07}, 0, 0)
                .bytes());
  put(50000,
      RecordBuilder(0, kFile)
          .fileName(5, "$mft")
          .nonResidentData({0x31, 0x40, 0x50, 0xC3, 0x00, 0x22, 0x00, 0x01, 0x30, 0x75}, 0, 0)
          .bytes());
  // Record 40 of the second MFT lies in its second run: 80000 + (80 - 64) sectors.
  put(80016, RecordBuilder(40, kFile).fileName(30, "second.txt").residentData({'2'}).bytes());
  // Its parent 30 lies in the first run (30 * 2 = 60 < 64); the same number in the first MFT
  // is another folder, which must not be taken.
  put(50000 + 60, RecordBuilder(30, kDir).fileName(5, "SecondDir").bytes());
  put(2000 + 60, RecordBuilder(30, kDir).fileName(5, "FirstDir").bytes());
  // Record 40 of the first MFT.
  put(2080, RecordBuilder(40, kFile).fileName(5, "first.txt").residentData({'1'}).bytes());
  Open();
  EXPECT_EQ(Add(2000), kOk);
  EXPECT_EQ(Add(50000), kOk);
  EXPECT_EQ(engine_.mftMap().size(), 2u);
  EXPECT_EQ(Add(80016), kOk);
  EXPECT_EQ(Add(2080), kOk);
  EXPECT_EQ(engine_.EndNtfsSweep(), kOk);
  const auto tree = test::CollectTree(engine_);
  ASSERT_TRUE(tree.count("SecondDir/second.txt"));
  ASSERT_TRUE(tree.count("first.txt"));
  EXPECT_FALSE(tree.count("FirstDir"));
  EXPECT_EQ(+tree.at("SecondDir/second.txt").volumeStart, 0u)
      << "MFT at cluster 50000 of a volume at 0";
}

TEST_F(ProNtfsEngine, BadRecordsAreRefusedAndSystemRecordsSkipped) {
  auto bad = RecordBuilder(40, kFile).fileName(5, "bad.txt").bytes();
  put32(&bad[0x18], 2000);  // bytes in use above the record size
  put(3000, bad);
  put(3002, RecordBuilder(7, kFile).fileName(5, "$Boot").bytes());
  Open();
  EXPECT_EQ(Add(3000), kInvalidParameter);
  EXPECT_EQ(Add(3002), kOk);
  EXPECT_EQ(engine_.AddFileRecord(img_.data(), 100, 0), kInvalidParameter)
      << "shorter than a record";
  EXPECT_EQ(engine_.RecordCount(), 0u);
  EXPECT_EQ(engine_.EndNtfsSweep(), kOk);
}

}  // namespace
}  // namespace kestrune
