// SPDX-License-Identifier: GPL-3.0-or-later
// A target that goes away under a running kestrune-cli scan (the image file cut short, as a
// card pulled out reads): the scan ends with a clear message, keeps its job, and the next run
// with --resume goes on in the same job and finishes.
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

size_t JobFolders(const fs::path& data) {
  const fs::path logs = data / "Kestrune" / "ScanLog";
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec))
    if (e.is_directory()) ++n;
  return n;
}

TEST(CliVanish, AScanWhoseTargetGoesAwayStopsClearlyAndResumesLater) {
  test::ScratchDir dir("vanish-cli");
  const fs::path image = dir.path() / "big.img", head = dir.path() / "head.bin";
  const std::string img = test::Quote(image);
  // All of a new FAT32 volume that is not zero lies in its first 64 MiB (reserved area, FATs,
  // root folder): that much is kept to put the "device" back afterwards.
  const std::string make = "truncate -s 8G " + img + " && mkfs.fat -F 32 -s 8 -i 1234ABCD " + img +
                           " >/dev/null && head -c 64M " + img + " > " + test::Quote(head);
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make a sparse 8 GiB FAT32 image";
  const fs::path work = dir.path() / "work", data = work / "data", err = dir.path() / "err.txt";
  fs::create_directories(data);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(99);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (!freopen("/dev/null", "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(98);
    execl(KESTRUNE_CLI, "kestrune-cli", "scan", "--fresh", image.c_str(), nullptr);
    _exit(97);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the scan ended before its target went";
  fs::resize_file(image, 1 << 20);  // gone: from here on nothing reads
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the scan did not end within 60 s of its target going away";
  }
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = test::ReadText(err);
  EXPECT_NE(text.find("The scan stopped: the device is not ready or has been removed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  ASSERT_EQ(JobFolders(data), 1u) << "the job was not kept";

  // Put it back as it was, and go on.
  const std::string restore = "dd if=" + test::Quote(head) + " of=" + img +
                              " conv=notrunc status=none && truncate -s 8G " + img;
  ASSERT_EQ(std::system(restore.c_str()), 0);
  test::CliResult r = test::RunCliIn(work, "scan --resume " + img, 300);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("The scan stopped"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("found"), std::string::npos) << r.out;
  EXPECT_EQ(JobFolders(data), 1u) << "the resumed scan started a job of its own";
}

}  // namespace
}  // namespace kestrune
