// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/crash_report.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

TEST(CrashReport, FileNamesAreNotPadded) {
  EXPECT_EQ(CrashFileName(2016, 1, 1, 9, 5, 3), "2016-1-1&9-5-3.dmp");
  EXPECT_EQ(CrashFileName(2015, 3, 7, 14, 5, 9), "2015-3-7&14-5-9.dmp");
}

// Runs `fault` in a child with the reporter installed, in its own working folder; returns the
// report's text and the signal that ended the child.
std::pair<std::string, int> CrashChild(void (*fault)()) {
  // Made before the fork, so parent and child know the same folder. The child leaves through
  // _exit, which runs no destructors, so only the parent's copy of dir is ever destroyed.
  test::ScratchDir dir("crash");
  pid_t pid = fork();
  if (pid == 0) {
    // The report is looked for in D-Error below the working folder. Changing folder in the child
    // alone leaves the test process where it was; status 99 marks a child that never reached the
    // fault.
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    InstallCrashReporter("kestrune-test");
    fault();
    _exit(0);
  }
  int status = 0;
  // Once the child has ended nothing more is written, so the report can be read whole.
  waitpid(pid, &status, 0);
  std::string report;
  auto folder = dir.path() / "D-Error";
  if (std::filesystem::exists(folder))
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
      auto b = test::ReadWholeFile(f.path());
      report.assign(b.begin(), b.end());
      EXPECT_EQ(f.path().extension(), ".dmp");
    }
  // A child that exits normally gives 0, which matches no case below, so a reporter that swallowed
  // the fault would fail the test.
  return {report, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TEST(CrashReport, AFaultWritesAReportAndStillEndsTheProcess) {
  struct Case {
    void (*fault)();
    int signal;
    const char* text;
  } cases[] = {
      {[] { raise(SIGSEGV); }, SIGSEGV, "SIGSEGV"},
      {[] { raise(SIGFPE); }, SIGFPE, "SIGFPE"},
      {[] { abort(); }, SIGABRT, "SIGABRT"},
      {[] { std::thread([] { throw std::runtime_error("lost"); }).join(); }, SIGABRT,
       "unhandled C++ exception"},
  };
  for (const auto& c : cases) {
    auto [report, sig] = CrashChild(c.fault);
    EXPECT_EQ(sig, c.signal) << c.text;
    EXPECT_NE(report.find(c.text), std::string::npos) << c.text;
    EXPECT_NE(report.find("Backtrace:"), std::string::npos);
    EXPECT_NE(report.find("Memory map:"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune
