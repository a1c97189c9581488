// SPDX-License-Identifier: GPL-3.0-or-later
// The scan logs' folder under faults, through kestrune-cli: too small before the scan, filling
// up during it, read-only, and another folder chosen by option or by setting. A scan that
// cannot keep its logs fails with a reason; it never prints an empty list as a success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "hardening/cli_run.h"
#include "hardening/small_tmpfs.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::SmallTmpfs;
constexpr int kExitFailed = 1;

// A 64 MiB FAT32 volume made by mkfs.fat and mtools whose folder of `count` small text files
// was deleted: the complete scan logs a record or two for each file.
bool MakeManyFilesImage(const fs::path& image, const fs::path& staging, int count) {
  const fs::path folder = staging / "D";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i)
    std::ofstream(folder / ("F" + std::to_string(i) + ".TXT")) << "file " << i << " some text\n";
  const std::string cmd = "truncate -s 64M " + test::Quote(image) + " && mkfs.fat -F 32 " +
                          test::Quote(image) + " >/dev/null 2>&1 && mcopy -s -i " +
                          test::Quote(image) + " " + test::Quote(folder) + " ::/ && mdeltree -i " +
                          test::Quote(image) + " ::/D";
  return std::system(cmd.c_str()) == 0;
}

// The ScanLog folder kestrune-cli uses under RunCliIn's data folder.
fs::path ScanLogUnder(const fs::path& data) { return data / "Kestrune" / "ScanLog"; }

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    image_ = dir_.path() / "many.img";
    if (!MakeManyFilesImage(image_, dir_.path() / "staging", 3000))
      GTEST_SKIP() << "mkfs.fat or mtools failed";
  }
  // Runs kestrune-cli with its data folder (and so the scan logs) on a tmpfs.
  test::CliResult runWithDataOn(SmallTmpfs& data, const std::string& args) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    const std::string cmd =
        "cd " + test::Quote(work) + " && XDG_DATA_HOME=" + test::Quote(data.path()) +
        " XDG_CONFIG_HOME=" + test::Quote(work / "config") +
        " timeout -s KILL 120 '" KESTRUNE_CLI "' " + args + " </dev/null >out 2>err";
    test::CliResult r;
    const int status = std::system(cmd.c_str());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::ReadText(work / "out");
    r.err = test::ReadText(work / "err");
    return r;
  }
  void expectFailedWithReason(const test::CliResult& r, const fs::path& logs,
                              const std::string& why) {
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_NE(r.err.find(logs.string()), std::string::npos) << "names the folder: " << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--log-folder"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("LogFolder= in the section [Scan]"), std::string::npos) << r.err;
    // Nothing is listed, and nothing said to be recovered.
    EXPECT_EQ(r.out.find("\"files\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Recovered"), std::string::npos) << r.out;
  }

  test::ScratchDir dir_{"log-folder"};
  fs::path image_;
};

TEST_F(LogFolder, TooSmallBeforeTheScanIsRefusedWithTheRoomNeeded) {
  SmallTmpfs data(dir_.path() / "data", "size=64k");
  if (!data.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  for (const std::string& command :
       {"scan " + test::Quote(image_) + " --json",
        "recover " + test::Quote(image_) + " --to " + test::Quote(dir_.path() / "out")}) {
    SCOPED_TRACE(command);
    const test::CliResult r = runWithDataOn(data, command);
    expectFailedWithReason(r, ScanLogUnder(data.path()), "but only 64.00 KB is free there");
    EXPECT_EQ(r.err.find("Scanning image"), std::string::npos) << "the scan was started: " << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "document"));
}

TEST_F(LogFolder, FillingUpDuringTheScanStopsItAndGivesTheRoomBack) {
  // Room for the check before the scan, not for the logs of 3000 files.
  SmallTmpfs data(dir_.path() / "data", "size=5m");
  if (!data.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  const test::CliResult r = runWithDataOn(data, "scan " + test::Quote(image_) + " --json");
  expectFailedWithReason(r, ScanLogUnder(data.path()), "is free there");
  EXPECT_NE(r.err.find("Scanning image"), std::string::npos) << r.err;
  // The incomplete job is gone: its logs no longer fill the folder, and no later run takes it
  // up as if it were whole.
  for (const auto& e : fs::directory_iterator(ScanLogUnder(data.path())))
    EXPECT_FALSE(e.is_directory()) << e.path() << " was left behind";
}

TEST_F(LogFolder, AReadOnlyFolderIsNamedWithItsReason) {
  SmallTmpfs data(dir_.path() / "data", "size=1m");
  if (!data.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  ASSERT_TRUE(data.remountReadOnly());
  const test::CliResult r = runWithDataOn(data, "scan " + test::Quote(image_));
  expectFailedWithReason(r, ScanLogUnder(data.path()), "cannot keep its logs in");
  EXPECT_EQ(r.err.find("file not found"), std::string::npos) << r.err;
}

TEST_F(LogFolder, AnotherFolderIsChosenByOptionOrBySetting) {
  SmallTmpfs data(dir_.path() / "data", "size=64k");
  if (!data.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  const fs::path roomy = dir_.path() / "roomy logs";
  // The option may stand before or after the command's name.
  const std::pair<std::string, std::string> runs[] = {
      {"a", "scan " + test::Quote(image_) + " --json --log-folder " + test::Quote(roomy / "a")},
      {"b",
       "--log-folder " + test::Quote(roomy / "b") + " scan " + test::Quote(image_) + " --json"}};
  for (const auto& [folder, args] : runs) {
    SCOPED_TRACE(args);
    const test::CliResult r = runWithDataOn(data, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("2999.TXT"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(roomy / folder / "config"));
  }
  // The setting, in the user's settings file.
  const fs::path config = dir_.path() / "work" / "config" / "Kestrune";
  fs::create_directories(config);
  std::ofstream(config / "config.ini") << "[Scan]\nLogFolder=" << (roomy / "c").string() << "\n";
  const test::CliResult r = runWithDataOn(data, "scan " + test::Quote(image_) + " --json");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("2999.TXT"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(roomy / "c" / "config"));
}

}  // namespace
}  // namespace kestrune
