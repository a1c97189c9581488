// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-file engine on hand-made volumes: parent loops, name namespaces, lost folders,
// resident and sparse data, cancellation.
#include <gtest/gtest.h>

#include "core/read_damage.h"
#include "core/result_codes.h"
#include "fs/ntfs/fast_ntfs_recovery.h"
#include "ntfs_builder.h"
#include "ntfs_test_util.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using test::RecordBuilder;
constexpr uint16_t kDeleted = 0, kLiveFile = 1, kDeletedDir = 2, kLiveDir = 3;

class FastNtfsEngine : public ::testing::Test {
 protected:
  FastNtfsEngine() : vol_(4096, 64) {
    test::UseScratchDataHome();
    ScanJobStore::Instance().beginNewJob();
    vol_.put(5, RecordBuilder(5, kLiveDir).fileName(5, ".").bytes());
  }
  void Open() {
    engine_.setJobStore(&ScanJobStore::Instance());
    engine_.reader().Attach(std::make_unique<MemoryByteSource>(vol_.image()),
                            vol_.image().size() / 512);
    ASSERT_EQ(engine_.OpenAttached(0, vol_.image().size() / 512, 4), kOk);
  }
  std::map<std::string, FoundFile> Scan() {
    EXPECT_EQ(engine_.Scan(nullptr), kOk);
    return test::CollectTree(engine_);
  }
  test::VolumeBuilder vol_;
  CFastNtfsRecovery engine_;
};

TEST_F(FastNtfsEngine, SelfParentAndParentLoopsEndTheChainAndStayReachable) {
  vol_.put(20, RecordBuilder(20, kDeleted).fileName(21, "self.txt").bytes());
  vol_.put(21, RecordBuilder(21, kDeletedDir).fileName(21, "SelfDir").bytes());
  vol_.put(22, RecordBuilder(22, kDeleted).fileName(23, "loop.txt").bytes());
  vol_.put(23, RecordBuilder(23, kLiveDir).fileName(24, "A").bytes());
  vol_.put(24, RecordBuilder(24, kLiveDir).fileName(23, "B").bytes());
  Open();
  const auto tree = Scan();
  EXPECT_TRUE(tree.count("SelfDir/self.txt"));
  EXPECT_TRUE(tree.count("B/A/loop.txt"));
  EXPECT_EQ(tree.size(), 5u);
}

TEST_F(FastNtfsEngine, NamesFoldersAndLostFolders) {
  vol_.put(20, RecordBuilder(20, kDeleted)
                   .fileName(5, "LONGNA~1.TXT", 2)
                   .fileName(5, "longname.txt", 1)
                   .bytes());
  vol_.put(21, RecordBuilder(21, kDeleted)
                   .fileName(5, "first.txt", 1)
                   .fileName(5, "FIRST~1.TXT", 2)
                   .bytes());
  vol_.put(22, RecordBuilder(22, kDeleted).fileName(30, "in-live.txt").bytes());
  vol_.put(30, RecordBuilder(30, kLiveDir).fileName(5, "Live").bytes());
  vol_.put(23, RecordBuilder(23, kDeleted).fileName(40, "orphan.txt").bytes());
  vol_.put(40, RecordBuilder(40, kLiveFile).fileName(5, "now-a-file.txt").bytes());
  vol_.put(24, RecordBuilder(24, kDeleted).fileName(41, "gone.txt").bytes());  // 41 is blank
  vol_.put(25, RecordBuilder(25, kLiveFile).fileName(5, "live.txt").bytes());
  vol_.put(
      26,
      RecordBuilder(26, kDeletedDir).fileName(5, "DeletedDir").bytes());  // no files: not listed
  vol_.put(11, RecordBuilder(11, kDeleted).fileName(5, "$System").bytes());
  Open();
  const auto tree = Scan();
  EXPECT_TRUE(tree.count("longname.txt"));
  EXPECT_TRUE(tree.count("first.txt"));
  EXPECT_TRUE(tree.count("Live/in-live.txt"));
  EXPECT_TRUE(tree.count("LostFolder40/orphan.txt"));
  EXPECT_TRUE(tree.count("LostFolder41/gone.txt"));
  EXPECT_FALSE(tree.count("live.txt"));
  EXPECT_FALSE(tree.count("DeletedDir"));
  EXPECT_FALSE(tree.count("$System"));
  EXPECT_EQ(+tree.at("Live").isFolder, 1u);
  EXPECT_EQ(+tree.at("LostFolder40").clusterBytes, kNoClusterSize);
  uint32_t count = 0;
  EXPECT_EQ(engine_.CountFiles(nullptr, 0, count), kOk);
  EXPECT_EQ(count, 5u);
  std::vector<FoundFile> none;
  EXPECT_EQ(engine_.ListChildren(nullptr, 1, none), kInvalidParameter);
}

TEST_F(FastNtfsEngine, FolderRecoveryKeepsHostileNamesInsideTheDestination) {
  vol_.put(30, RecordBuilder(30, kLiveDir).fileName(5, "Dir").bytes());
  vol_.put(20, RecordBuilder(20, kDeleted).fileName(30, "..").residentData({'1'}).bytes());
  vol_.put(21, RecordBuilder(21, kDeleted).fileName(30, "a/../../b").residentData({'2'}).bytes());
  Open();
  const auto tree = Scan();
  ASSERT_TRUE(tree.count("Dir"));
  test::ScratchDir out("ntfs-hostile");
  const auto dest = out.path() / "in" / "Dir";
  EXPECT_EQ(engine_.Recover(tree.at("Dir"), dest.string(), 0), kOk);
  size_t inside = 0, total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
    if (!e.is_regular_file()) continue;
    ++total;
    inside += e.path().parent_path() == dest;
  }
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(inside, 2u);
}

TEST_F(FastNtfsEngine, ParentsAreReadOncePerFolder) {
  vol_.put(30, RecordBuilder(30, kLiveDir).fileName(5, "Top").bytes());
  vol_.put(31, RecordBuilder(31, kLiveDir).fileName(30, "Mid").bytes());
  for (uint32_t n = 40; n < 60; ++n)
    vol_.put(n, RecordBuilder(n, kDeleted).fileName(31, "f" + std::to_string(n)).bytes());
  Open();
  const auto tree = Scan();
  EXPECT_TRUE(tree.count("Top/Mid/f45"));
  // Two folders: each read once for the chains and once by the folder pass.
  EXPECT_EQ(engine_.recordReads(), 4u);
}

TEST_F(FastNtfsEngine, ResidentCopyIsBoundedByTheAttribute) {
  vol_.put(20, RecordBuilder(20, kDeleted)
                   .fileName(5, "ten.bin")
                   .residentData({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
                   .bytes());
  auto lying = RecordBuilder(21, kDeleted).fileName(5, "lying.bin").residentData({9, 9, 9}).bytes();
  // The value length claims 900 bytes; the attribute holds 8 (value and padding).
  const size_t data = 0x38 + ((0x18 + 0x42 + 2 * 9 + 7) & ~size_t{7});  // after the file name
  put32(&lying[data + 0x10], 900);
  vol_.put(21, lying);
  Open();
  const auto tree = Scan();
  test::ScratchDir out("ntfs-resident");
  std::vector<int32_t> reports;
  engine_.SetCallbacks(
      nullptr,
      [](void* u, int32_t pct, int32_t, int32_t, const char*) {
        static_cast<std::vector<int32_t>*>(u)->push_back(pct);
        return 0;
      },
      &reports, 100);
  ASSERT_EQ(engine_.Recover(tree.at("ten.bin"), (out.path() / "ten.bin").string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(out.path() / "ten.bin"),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(reports, std::vector<int32_t>{100});
  EXPECT_EQ(+tree.at("lying.bin").fileSize, 900u);
  ASSERT_EQ(engine_.Recover(tree.at("lying.bin"), (out.path() / "lying.bin").string(), 0), kOk);
  EXPECT_EQ(std::filesystem::file_size(out.path() / "lying.bin"), 8u);
}

TEST_F(FastNtfsEngine, SparseRunReadsAsZerosAndSizeCutsTheLastCluster) {
  // 2 clusters at 1000, 2 sparse, 2 at 1100 (1 sector per cluster).
  const std::vector<uint8_t> runs = {0x21, 0x02, 0xE8, 0x03, 0x01, 0x02, 0x21, 0x02, 0x64, 0x00};
  const uint64_t size = 6 * 512 - 100;
  vol_.put(20, RecordBuilder(20, kDeleted)
                   .fileName(5, "sparse.bin")
                   .nonResidentData(runs, size, 6 * 512)
                   .bytes());
  std::fill_n(vol_.image().begin() + 1000 * 512, 1024, 'A');
  std::fill_n(vol_.image().begin() + 1100 * 512, 1024, 'C');
  Open();
  const auto tree = Scan();
  ASSERT_TRUE(tree.count("sparse.bin"));
  test::ScratchDir out("ntfs-sparse");
  ASSERT_EQ(engine_.Recover(tree.at("sparse.bin"), (out.path() / "s").string(), 0), kOk);
  std::vector<uint8_t> want(size, 0);
  std::fill_n(want.begin(), 1024, 'A');
  std::fill(want.begin() + 2048, want.end(), 'C');
  EXPECT_EQ(test::ReadWholeFile(out.path() / "s"), want);
  // A preview into a buffer stops when the buffer is full.
  FoundFile f = tree.at("sparse.bin");
  std::snprintf(f.name, sizeof f.name, "sparse");
  std::vector<uint8_t> buf(1000);
  uint32_t count = static_cast<uint32_t>(buf.size());
  std::string temp;
  ASSERT_EQ(engine_.ReadFileData(&f, temp, buf.data(), count, nullptr, nullptr), kOk);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(buf, std::vector<uint8_t>(want.begin(), want.begin() + 1000));
}

TEST_F(FastNtfsEngine, CancelStopsScanAndRecovery) {
  for (uint32_t n = 20; n < 24; ++n)
    vol_.put(n, RecordBuilder(n, kDeleted)
                    .fileName(30, "f" + std::to_string(n))
                    .nonResidentData({0x11, 0x08, 0x64}, 4096, 4096)
                    .bytes());
  vol_.put(30, RecordBuilder(30, kLiveDir).fileName(5, "Dir").bytes());
  Open();
  const auto tree = Scan();
  ASSERT_TRUE(tree.count("Dir"));
  engine_.SetCallbacks(
      [](void*, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
        return int32_t{kCancelled};
      },
      [](void*, int32_t, int32_t, int32_t, const char*) { return int32_t{kCancelled}; }, nullptr,
      100);
  test::ScratchDir out("ntfs-cancel");
  EXPECT_EQ(engine_.Recover(tree.at("Dir"), (out.path() / "Dir").string(), 0), kCancelled);
  EXPECT_TRUE(std::filesystem::is_directory(out.path() / "Dir"));
  ScanJobStore::Instance().beginNewJob();
  EXPECT_EQ(engine_.Scan(nullptr), kCancelled);
}

TEST_F(FastNtfsEngine, AnUnreadableMftRecordCostsThatRecordAndTheScanGoesOn) {
  vol_.put(20, RecordBuilder(20, kDeleted).fileName(5, "a.txt").bytes());
  vol_.put(22, RecordBuilder(22, kDeleted).fileName(5, "lost.txt").bytes());
  vol_.put(23, RecordBuilder(23, kDeleted).fileName(5, "b.txt").bytes());
  vol_.put(40, RecordBuilder(40, kDeleted).fileName(5, "c.txt").bytes());
  // Sector 60 holds the second half of record 22; the records around it, in the same read of
  // the MFT and after it, are still read.
  auto src = std::make_unique<test::FaultySource>(vol_.image());
  src->failSector(60);
  engine_.setJobStore(&ScanJobStore::Instance());
  engine_.reader().Attach(std::move(src), vol_.image().size() / 512);
  ASSERT_EQ(engine_.OpenAttached(0, vol_.image().size() / 512, 4), kOk);
  ResetLostEntries();
  const auto tree = Scan();
  EXPECT_TRUE(tree.count("a.txt"));
  EXPECT_TRUE(tree.count("b.txt"));
  EXPECT_TRUE(tree.count("c.txt"));
  EXPECT_FALSE(tree.count("lost.txt"));
  EXPECT_EQ(LostEntries(), 1u);
  EXPECT_EQ(engine_.reader().badSectors()->ranges(), (std::vector<ByteRange>{{60 * 512, 512}}));
}

TEST_F(FastNtfsEngine, EmptyMftRunMapFindsNothing) {
  // Record 0 unreadable: the open still succeeds and the scan reports 100 % with nothing.
  std::fill_n(vol_.image().begin() + 16 * 512, 1024, 0);
  vol_.put(20, RecordBuilder(20, kDeleted).fileName(5, "x.txt").bytes());
  Open();
  std::vector<int32_t> pct;
  engine_.SetCallbacks(
      [](void* u, int32_t v, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
        static_cast<std::vector<int32_t>*>(u)->push_back(v);
        return 0;
      },
      nullptr, &pct, 100);
  EXPECT_EQ(engine_.Scan(nullptr), kOk);
  EXPECT_EQ(pct, std::vector<int32_t>{100});
  EXPECT_EQ(engine_.RecordCount(), 0u);
}

}  // namespace
}  // namespace kestrune
