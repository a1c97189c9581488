// SPDX-License-Identifier: GPL-3.0-or-later
// A real fault in a running kestrune-cli leaves a crash report in "D-Error" under its working
// folder, and the process still ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hardening/cli_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(CliCrash, SegfaultDuringAScanWritesAReportToDError) {
  test::ScratchDir dir("crash-cli");
  const fs::path image = dir.path() / "big.img";
  // A large, mostly sparse FAT32 volume: its complete scan runs long enough to be hit mid-way.
  const std::string make = "truncate -s 8G " + test::Quote(image) + " && mkfs.fat -F 32 " +
                           test::Quote(image) + " >/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make a sparse 8 GiB FAT32 image";
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "data");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(99);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(98);
    execl(KESTRUNE_CLI, "kestrune-cli", "scan", "--fresh", image.c_str(), nullptr);
    _exit(97);
  }
  // Let it get well into the sweep.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the scan ended before it could be hit";
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  // The report is written, then the signal is raised again; bound the wait.
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "kestrune-cli did not end within 30 s of the fault";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const fs::path folder = work / "D-Error";
  ASSERT_TRUE(fs::is_directory(folder)) << "no D-Error folder in the working folder";
  int reports = 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    ++reports;
    EXPECT_EQ(f.path().extension(), ".dmp");
    const std::string text = test::ReadText(f.path());
    EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("kestrune-cli"), std::string::npos) << text.substr(0, 400);
  }
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace kestrune
