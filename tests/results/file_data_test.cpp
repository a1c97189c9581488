// SPDX-License-Identifier: GPL-3.0-or-later
// The one reader of a found file's bytes: runs placed on the source, runs of zeros and resident
// bytes in order, unreadable sectors as zeros inside a damage scope (and a failure outside one),
// and the rules for the files it writes: never over a file that is there, preview copies
// readable by the user only, never written through a link, removed when they fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "core/read_damage.h"
#include "core/result_codes.h"
#include "results/file_data.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// 64 sectors whose bytes tell their place; sector 20 cannot be read.
class FileData : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_.resize(64 * 512);
    std::iota(bytes_.begin(), bytes_.end(), uint8_t{0});
    for (size_t i = 0; i < bytes_.size(); i += 512) bytes_[i] = static_cast<uint8_t>(i / 512);
    auto src = std::make_unique<test::FaultySource>(bytes_);
    src->failSector(20);
    reader_.Attach(std::move(src), 64);
  }
  std::vector<uint8_t> Read(const std::vector<FileExtent>& runs, uint64_t limit, int32_t& rc) {
    std::vector<uint8_t> out;
    rc = ReadRuns(reader_, runs, limit, [&](const uint8_t* p, size_t n) {
      out.insert(out.end(), p, p + n);
      return 0;
    });
    return out;
  }
  std::vector<uint8_t> At(uint64_t offset, uint64_t n) const {
    return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  std::vector<uint8_t> bytes_;
  SectorReader reader_;
};

TEST_F(FileData, RunsAreReadInOrderAsFarAsTheLimit) {
  const std::vector<FileExtent> runs = {
      {0, 1024, 700, FileExtent::kPlaced},                      // ends inside a sector
      {700, 0, 300, FileExtent::kSparse},                       // zeros
      {1000, 0, 5, FileExtent::kResident, {9, 8, 7, 6, 5, 4}},  // bytes of a record
      {1005, 4096 + 3, 100, FileExtent::kPlaced},               // not on a sector boundary
  };
  std::vector<uint8_t> whole = At(1024, 700);
  whole.insert(whole.end(), 300, 0);
  whole.insert(whole.end(), {9, 8, 7, 6, 5});
  const std::vector<uint8_t> tail = At(4096 + 3, 100);
  whole.insert(whole.end(), tail.begin(), tail.end());
  struct Case {
    uint64_t limit;
    size_t expect;
  };
  for (const Case c : {Case{UINT64_MAX, 1105}, Case{1105, 1105}, Case{1002, 1002}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    int32_t rc = -1;
    const auto got = Read(runs, c.limit, rc);
    EXPECT_EQ(rc, kOk);
    EXPECT_EQ(got, std::vector<uint8_t>(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(c.expect)));
  }
  // Runs that leave a gap, overlap, or claim more resident bytes than they carry are refused
  // before anything is read.
  const std::vector<std::vector<FileExtent>> refused = {
      {{0, 0, 100, FileExtent::kPlaced}, {200, 512, 100, FileExtent::kPlaced}},
      {{0, 0, 100, FileExtent::kPlaced}, {50, 512, 100, FileExtent::kPlaced}},
      {{0, 0, 10, FileExtent::kResident, {1, 2}}},
  };
  for (const auto& r : refused) {
    int32_t rc = -1;
    EXPECT_TRUE(Read(r, UINT64_MAX, rc).empty());
    EXPECT_EQ(rc, kInvalidParameter);
  }
}

TEST_F(FileData, AnUnreadableSectorIsZerosInADamageScopeAndAFailureOutsideOne) {
  const std::vector<FileExtent> runs = {{0, 18 * 512, 4 * 512, FileExtent::kPlaced}};
  int32_t rc = -1;
  // Without a scope: the two sectors before the bad one, then the failure.
  EXPECT_EQ(Read(runs, UINT64_MAX, rc), At(18 * 512, 2 * 512));
  EXPECT_EQ(rc, kReadFault);
  // In a scope: every byte at its place, zeros for the bad sector, the range noted.
  test::ScratchDir dir("file-data");
  const auto dest = dir.path() / "f.bin";
  FoundFile record{};
  record.fileSize = 4 * 512;
  DamageScope scope;
  ASSERT_EQ(CopyRunsToFile(reader_, record, runs, dest.string(), nullptr), kOk);
  std::vector<uint8_t> expect = At(18 * 512, 4 * 512);
  std::fill_n(expect.begin() + 2 * 512, 512, 0);
  EXPECT_EQ(test::ReadWholeFile(dest), expect);
  ASSERT_EQ(scope.fileRanges().size(), 1u);
  EXPECT_EQ(scope.fileRanges()[0].offset, 2 * 512u);
  EXPECT_EQ(scope.fileRanges()[0].length, 512u);
}

// Only a whole (or damaged but written) copy ever stands under the found name: a copy that fails
// or is stopped leaves nothing, not even its partial file; one a killed process left is removed.
TEST_F(FileData, ACopyIsPlacedUnderItsNameOnlyWhenWhole) {
  test::ScratchDir dir("file-data");
  FoundFile record{};
  record.fileSize = 4 * 512;
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    const char* what;
    std::vector<FileExtent> runs;
    bool stop;  // the progress answers "stop" half-way
    int32_t result;
  };
  const Case cases[] = {
      {"a read fault outside a damage scope",
       {{0, 18 * 512, 4 * 512, FileExtent::kPlaced}},
       false,
       kReadFault},
      {"past the end of the source",
       {{0, 62 * 512, 4 * 512, FileExtent::kPlaced}},
       false,
       kReadFault},
      {"stopped", {{0, 0, 2u << 20, FileExtent::kSparse}}, true, kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record.fileSize = c.runs[0].length;
    int calls = 0;
    auto progress = [&](int32_t, int32_t) { return c.stop && ++calls > 1 ? kCancelled : 0; };
    const int32_t rc =
        CopyRunsToFile(reader_, record, c.runs, (dir.path() / "f.bin").string(), progress);
    if (c.result == kReadFault)
      EXPECT_NE(rc, kOk);
    else
      EXPECT_EQ(rc, c.result);
    EXPECT_TRUE(entries().empty()) << entries()[0];
  }
  // Whole: under its name, nothing beside it; a partial file a killed run left is removed by
  // the next recovery into the folder, one of a running process is not.
  record.fileSize = 2 * 512;
  ASSERT_EQ(CopyRunsToFile(reader_, record, {{0, 0, 2 * 512, FileExtent::kPlaced}},
                           (dir.path() / "f.bin").string(), nullptr),
            kOk);
  EXPECT_EQ(entries(), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(test::ReadWholeFile(dir.path() / "f.bin"), At(0, 2 * 512));
  const std::string dead = std::string(kPartialFilePrefix) + "999999999-3" + kPartialFileSuffix;
  const std::string alive =
      std::string(kPartialFilePrefix) + std::to_string(::getppid()) + "-1" + kPartialFileSuffix;
  test::WriteWholeFile(dir.path() / dead, {1});
  test::WriteWholeFile(dir.path() / alive, {2});
  test::WriteWholeFile(dir.path() / ".kestrune-part-notes.txt", {3});  // not one of ours
  EXPECT_EQ(RemoveStalePartialFiles(dir.path().string()), 1);
  std::vector<std::string> left{".kestrune-part-notes.txt", alive, "f.bin"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
}

TEST_F(FileData, CopiesAreNewFilesAndPreviewCopiesArePrivateAndNeverFollowALink) {
  test::ScratchDir dir("file-data");
  const std::vector<FileExtent> runs = {{0, 512, 1000, FileExtent::kPlaced}};
  FoundFile record{};
  record.fileSize = 1000;
  std::vector<std::pair<int32_t, int32_t>> told;
  auto progress = [&](int32_t percent, int32_t error) {
    told.emplace_back(percent, error);
    return 0;
  };
  // A file already there is never written over, and the refusal is told.
  const auto there = dir.path() / "there.bin";
  test::WriteWholeFile(there, {1, 2, 3});
  EXPECT_EQ(CopyRunsToFile(reader_, record, runs, there.string(), progress), kFileExists);
  EXPECT_EQ(test::ReadWholeFile(there), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), std::make_pair(100, static_cast<int32_t>(kFileExists)));

  // The preview copy of a photo: a link planted at its name is removed, not followed.
  std::snprintf(record.name, sizeof record.name, "%s", "holiday.jpg");
  const auto temp = dir.path() / "temp";
  fs::create_directories(temp);
  const auto victim = dir.path() / "victim";
  test::WriteWholeFile(victim, {42});
  fs::create_symlink(victim, temp / "tmp.jpg");
  std::string tempPath;
  uint32_t count = 0;
  ASSERT_EQ(
      PreviewRuns(reader_, record, runs, temp.string(), tempPath, nullptr, count, nullptr, nullptr),
      kOk);
  EXPECT_EQ(tempPath, (temp / "tmp.jpg").string());
  EXPECT_EQ(test::ReadWholeFile(tempPath), At(512, 1000));
  EXPECT_EQ(test::ReadWholeFile(victim), std::vector<uint8_t>{42});
  struct stat st {};
  ASSERT_EQ(::lstat(tempPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A preview copy that fails is removed again.
  const std::vector<FileExtent> bad = {{0, 19 * 512, 1024, FileExtent::kPlaced}};
  EXPECT_EQ(
      PreviewRuns(reader_, record, bad, temp.string(), tempPath, nullptr, count, nullptr, nullptr),
      kReadFault);
  EXPECT_TRUE(tempPath.empty());
  EXPECT_FALSE(fs::exists(temp / "tmp.jpg"));

  // A kind not previewed from a file goes into the buffer, never past its end.
  std::snprintf(record.name, sizeof record.name, "%s", "notes");
  std::vector<uint8_t> buffer(300, 0xEE);
  count = 200;
  ASSERT_EQ(PreviewRuns(reader_, record, runs, temp.string(), tempPath, buffer.data(), count,
                        nullptr, nullptr),
            kOk);
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 200), At(512, 200));
  EXPECT_EQ(buffer[200], 0xEE);
}

}  // namespace
}  // namespace kestrune
