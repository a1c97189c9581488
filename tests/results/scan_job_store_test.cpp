// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/scan_job_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/scan_log.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// regionDone starts at 5 so that a later save with another value shows up on reload. freeBytes
// stays 0 unless a test wants the job to look stale.
ScanJob PartitionJob(uint64_t first, uint64_t count, uint64_t freeBytes = 0) {
  ScanJob j{};
  j.diskNumber = 1;
  j.firstSector = first;
  j.sectorCount = count;
  j.regionStart = 10;
  j.regionLength = 100;
  j.regionDone = 5;
  j.freeBytes = freeBytes;
  return j;
}

void Touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// Saving the same disk, first sector and sector count twice must replace the entry, not add one.
// The inner scope ends the first store, so the second one can know the job just from the index on
// disk.
TEST(ScanJobStore, SaveReloadAndUpdateInPlace) {
  test::ScratchDir dir("jobs");
  const std::string root = (dir.path() / "ScanLog").string();
  {
    ScanJobStore store(root);
    EXPECT_EQ(store.jobCounter(), 0u);
    EXPECT_EQ(store.currentJobFolder(), root + "/0/");
    store.beginNewJob();
    EXPECT_EQ(store.currentJobFolder(), root + "/1/");
    ASSERT_EQ(store.saveJob(PartitionJob(2048, 4096), store.currentJobFolder(), ""), kOk);
    ScanJob progress = PartitionJob(2048, 4096);
    progress.regionDone = 77;
    progress.filesFound = 3;
    ASSERT_EQ(store.saveJob(progress, store.currentJobFolder(), ""), kOk);
    EXPECT_EQ(store.jobs().size(), 1u);
    EXPECT_FALSE(fs::exists(root + "/config.tmp"));
  }
  // The index is 8 bytes followed by the job records, so its size also proves that the second save
  // left a single record.
  EXPECT_EQ(fs::file_size(root + "/config"), 8 + sizeof(ScanJob));
  ScanJobStore store(root);
  EXPECT_EQ(store.jobCounter(), 1u);
  ScanJob found{};
  // A successful lookup does more than fill in found: it makes the job's folder the current one
  // and marks the store as resumed, which the checks below rely on.
  ASSERT_TRUE(store.findJobForPartition(1, 2048, 4096, 0, found));
  EXPECT_EQ(+found.regionDone, 77u);
  EXPECT_EQ(+found.filesFound, 3u);
  EXPECT_EQ(Utf16ToUtf8(found.jobFolder, 260), root + "/1/");
  EXPECT_TRUE(store.resumed());
  EXPECT_EQ(store.currentJobFolder(), root + "/1/");
  // One sector more is another partition, so 4097 must not match the job saved with 4096.
  EXPECT_FALSE(store.findJobForPartition(1, 2048, 4097, 0, found));
  // Starting a new job ends the resumed state and moves the counter on from the reloaded 1 to 2.
  store.beginNewJob();
  EXPECT_FALSE(store.resumed());
  EXPECT_EQ(store.currentJobFolder(), root + "/2/");
}

TEST(ScanJobStore, ChangedVolumeDropsTheJobAndItsFolder) {
  test::ScratchDir dir("jobs");
  const std::string root = (dir.path() / "ScanLog").string();
  ScanJobStore store(root);
  store.beginNewJob();
  const std::string job = store.currentJobFolder();
  fs::create_directories(job);
  Touch(job + "Pro_Fat_0_x");
  // Free bytes of an unknown volume are 0; a job saved with other free bytes is stale.
  ASSERT_EQ(store.saveJob(PartitionJob(63, 1000, 12345), job, ""), kOk);
  ScanJob found{};
  // The lookup itself does the dropping: finding 12345 saved against 0 now, it returns false,
  // removes the entry and deletes the folder with the log in it.
  EXPECT_FALSE(store.findJobForPartition(1, 63, 1000, 0, found));
  EXPECT_TRUE(store.jobs().empty());
  EXPECT_FALSE(fs::exists(job));
}

TEST(ScanJobStore, ImageJobsFollowTheImageWriteTime) {
  test::ScratchDir dir("jobs");
  const std::string root = (dir.path() / "ScanLog").string();
  const fs::path image = dir.path() / "card.img";
  Touch(image);
  ScanJobStore store(root);
  store.beginNewJob();
  const std::string job = store.currentJobFolder();
  fs::create_directories(job);
  ScanJob values = PartitionJob(0, 8);
  values.diskNumber = kImageDiskNumber;
  // The write time is not set in values; saveJob takes it from the image at the given path, so the
  // image has to exist by now.
  ASSERT_EQ(store.saveJob(values, job, image.string()), kOk);
  ScanJob found{};
  ASSERT_TRUE(store.findJobForImage(image.string(), found));
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The stored time keeps the part below a second, so the expected value is built from both the
  // seconds and the nanoseconds of stat.
  EXPECT_EQ(+found.imageWriteTime,
            UnixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)));
  EXPECT_FALSE(store.findJobForImage(image.string() + "x", found));
  // The image was written since: the job and its folder go.
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
  EXPECT_FALSE(store.findJobForImage(image.string(), found));
  EXPECT_FALSE(fs::exists(job));
}

// Three new jobs but one save leave the counter at 3 with a single entry, which shows that the
// counter is stored in the index and not derived from the number of jobs.
TEST(ScanJobStore, RecoversTheIndexFromConfigTmp) {
  test::ScratchDir dir("jobs");
  const std::string root = (dir.path() / "ScanLog").string();
  {
    ScanJobStore store(root);
    for (int i = 0; i < 3; ++i) store.beginNewJob();
    ASSERT_EQ(store.saveJob(PartitionJob(1, 2), store.currentJobFolder(), ""), kOk);
  }
  // A save that died after writing "config.tmp" and before renaming it.
  fs::rename(root + "/config", root + "/config.tmp");
  // Opening the store is what completes the interrupted save: it reads the index and leaves it
  // under its final name.
  ScanJobStore store(root);
  EXPECT_EQ(store.jobCounter(), 3u);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_TRUE(fs::exists(root + "/config"));
  EXPECT_FALSE(fs::exists(root + "/config.tmp"));
}

// The jobs expected are the whole records after the first 8 bytes: one byte short of a record
// gives 0, and two records with 300 bytes behind them give 2.
TEST(ScanJobStore, TruncatedOrGarbageIndexKeepsWholeRecords) {
  struct Case {
    size_t bytes;
    size_t jobs;
  } cases[] = {{0, 0},
               {5, 0},
               {8, 0},
               {8 + sizeof(ScanJob) - 1, 0},
               {8 + sizeof(ScanJob), 1},
               {8 + 2 * sizeof(ScanJob) + 300, 2}};
  for (const auto& c : cases) {
    test::ScratchDir dir("jobs");
    const fs::path root = dir.path() / "ScanLog";
    fs::create_directories(root);
    // Garbage bytes: the paths are not NUL-terminated anywhere.
    test::WriteWholeFile(root / "config", std::vector<uint8_t>(c.bytes, 0xD8));
    ScanJobStore store(root.string());
    EXPECT_EQ(store.jobs().size(), c.jobs) << c.bytes;
    for (const ScanJob& j : store.jobs()) {
      // The file holds no zero byte, so this one must come from loading; it bounds the path for
      // whoever reads it as a terminated string.
      EXPECT_EQ(+j.jobFolder[259], 0);
      store.removeJob(Utf16ToUtf8(j.jobFolder, 260));  // nothing outside may be touched
    }
    EXPECT_TRUE(fs::exists(root / "config"));
  }
}

// Deleting is recursive, so removeJob has to refuse a path that is the store itself, lies outside
// it, or leads out of it through ".." or a link.
TEST(ScanJobStore, RemoveJobDeletesOnlyInsideTheScanLogFolder) {
  test::ScratchDir dir("jobs");
  const fs::path root = dir.path() / "ScanLog";
  const fs::path outside = dir.path() / "precious";
  fs::create_directories(root / "4" / "sub");
  fs::create_directories(outside);
  Touch(outside / "keep.txt");
  Touch(root / "4" / "sub" / "log");
  fs::create_directory_symlink(outside, root / "link");
  fs::create_directory_symlink(outside, root / "4" / "escape");
  ScanJobStore store(root.string());
  // This folder has to exist so that "/5/../../precious" really resolves to the outside folder,
  // and it must itself survive that call.
  fs::create_directories(root / "5");

  const std::string refused[] = {
      outside.string(),
      outside.string() + "/",
      root.string(),
      root.string() + "/",
      root.string() + "/../precious/",
      root.string() + "/link/",
      root.string() + "/5/../../precious",
      "relative/path",
      "",
      "/",
  };
  for (const auto& f : refused) {
    store.removeJob(f);
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << f;
    EXPECT_TRUE(fs::exists(root)) << f;
  }
  EXPECT_TRUE(fs::exists(root / "5"));
  // A job folder holding a link out of the store: the folder goes, the target stays.
  store.removeJob(root.string() + "/4/");
  EXPECT_FALSE(fs::exists(root / "4"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // The index file is never taken for a job folder.
  std::ofstream(root / "config") << "12345678";
  // The index lies directly in the root, just where a job folder would, so its place alone does
  // not tell the two apart.
  store.removeJob(root.string() + "/config");
  EXPECT_TRUE(fs::exists(root / "config"));
}

// The companions share the log's prefix and a folder is listed in no fixed order, so the main log
// must be picked whichever name comes first.
TEST(ScanJobStore, FindLogByPrefixSkipsHiddenAndCompanions) {
  test::ScratchDir dir("jobs");
  const fs::path d = dir.path();
  Touch(d / ".Fast_hidden");
  Touch(d / "Fast_0_2026121810 5_Relation");
  Touch(d / "Fast_0_2026121810 5_DirInfo");
  Touch(d / "Fast_0_2026121810 5");
  Touch(d / "File_Type_0_2026121810 5");
  ScanJobStore store((d / "ScanLog").string());
  EXPECT_EQ(store.findLogByPrefix("Fast_", d.string()), "Fast_0_2026121810 5");
  EXPECT_EQ(store.findLogByPrefix("File_Type_", d.string()), "File_Type_0_2026121810 5");
  EXPECT_EQ(store.findLogByPrefix("Pro_Ntfs_", d.string()), "");
  // A missing folder gives the same empty name as a folder without a match, not an error.
  EXPECT_EQ(store.findLogByPrefix("Fast_", (d / "missing").string()), "");
}

// Every test of this program that reaches the process-wide store works in a scratch data
// folder, never in the user's own: set before the first test runs.
class ScratchDataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::ScratchDir>("xdg-data");
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  // Valid only once SetUp has run: before that the variable may be unset, and a string cannot be
  // built from null.
  static std::string Path() { return getenv("XDG_DATA_HOME"); }

 private:
  std::unique_ptr<test::ScratchDir> dir_;
};
// Initializing this constant registers the environment before main runs the tests. GoogleTest owns
// the object and deletes it, so nothing here may.
const auto* const kScratchDataHome = ::testing::AddGlobalTestEnvironment(new ScratchDataHome);

TEST(ScanJobStore, InstanceLivesUnderXdgDataHome) {
  ScanJobStore& store = ScanJobStore::Instance();
  EXPECT_EQ(store.scanLogFolder(), ScratchDataHome::Path() + "/Kestrune/ScanLog");
  // openLog uses the current job folder of the store, creating it.
  ScanLog log;
  ASSERT_EQ(log.openLog(store, "Fast_0_x"), kOk);
  // Compared with the store's own current folder and not a fixed number, because the instance is
  // shared by the whole process and other tests may have moved its counter.
  EXPECT_EQ(log.mainPath(), store.currentJobFolder() + "Fast_0_x");
  EXPECT_TRUE(fs::exists(log.mainPath()));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The reloaded counter is 2, so simply adding one would give folder 3, which belongs to the saved
// job. The new job has to skip to 4.
TEST(ScanJobStore, NewJobsNeverReuseASavedJobsFolder) {
  test::ScratchDir dir("jobs");
  const std::string root = (dir.path() / "ScanLog").string();
  {
    ScanJobStore store(root);
    store.beginNewJob();
    store.beginNewJob();  // counter 2
    // A job saved for folder 3, ahead of the counter (an index written by another run).
    ASSERT_EQ(store.saveJob(PartitionJob(1, 2), root + "/3/", ""), kOk);
  }
  fs::create_directories(root + "/3");
  // This log stands for the saved job's results; it would be lost or mixed with new ones if folder
  // 3 were handed out again.
  Touch(root + "/3/Pro_Fat_1_x");
  ScanJobStore store(root);
  store.beginNewJob();
  EXPECT_EQ(store.currentJobFolder(), root + "/4/");
  EXPECT_TRUE(fs::exists(root + "/3/Pro_Fat_1_x"));
}

}  // namespace
}  // namespace kestrune
