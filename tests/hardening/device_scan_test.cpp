// SPDX-License-Identifier: GPL-3.0-or-later
// The complete scan of a card as a device, not as a page-cached image file: a read-only loop
// device over a real-tool camera card, and the same card behind a FUSE view that answers every
// read late (a slow card), and late with read errors (a failing one). kestrune-cli runs with the
// thread plans of 8- and 16-processor machines, several times each: every run ends, finds what
// the image file gives, and Ctrl-C or SIGTERM stops it within a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "hardening/cli_run.h"
#include "hardening/failing_view.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::WhyNoFuse;

std::string Run(const std::string& cmd) {
  test::ScratchDir tmp("run");
  const auto out = tmp.path() / "out";
  if (std::system((cmd + " >" + test::Quote(out) + " 2>/dev/null").c_str()) != 0) return "";
  std::string s = test::ReadText(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A read-only loop device over an image while the object lives ("" when none can be made).
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    if (::geteuid() == 0) path_ = Run("losetup -f --show -r " + test::Quote(image));
  }
  ~LoopDevice() {
    if (!path_.empty()) std::system(("losetup -d " + path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Find = std::tuple<std::string, std::string, uint64_t, uint64_t, bool>;

// What a scan found: name, engine, first sector, size, content check.
std::set<Find> Finds(const std::string& json) {
  std::set<Find> out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("files")) return out;
  for (const auto& f : doc["files"])
    out.emplace(f.value("name", ""), f.value("engine", ""), f.value("firstSector", uint64_t{0}),
                f.value("size", uint64_t{0}), f.value("signatureOk", false));
  return out;
}

std::string Plan(unsigned processors) {
  return "env KESTRUNE_PROCESSORS=" + std::to_string(processors);
}

// Two bad ranges of a failing card: one among the photos, one in the free space after them.
const char* const kBadRanges = "12582912:4096,25165824:512";

TEST(DeviceScan, EveryRunOnADeviceOrASlowCardEndsWithTheImageFileFindings) {
  const auto image = test::Fixture("sweep_card.img");
  if (image.empty()) GTEST_SKIP() << "sweep card fixture not made";
  test::ScratchDir dir("device-scan");
  const auto reference =
      test::RunCliIn(dir.path() / "ref", "scan " + test::Quote(image) + " --fresh --json");
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  const std::set<Find> expected = Finds(reference.out);
  ASSERT_GE(expected.size(), 8u);

  struct Target {
    std::string what, path;
    int exitCode;
    std::set<Find> expected;
  };
  std::vector<Target> targets;
  LoopDevice loop(image);
  if (!loop.path().empty()) targets.push_back({"loop device", loop.path(), 0, expected});
  const std::string noFuse = WhyNoFuse();
  std::unique_ptr<test::FailingView> slow, failing;
  if (noFuse.empty()) {
    slow = std::make_unique<test::FailingView>(dir.path() / "slow", image,
                                               test::ViewFaults{"", 0, 0.002});
    failing = std::make_unique<test::FailingView>(dir.path() / "failing", image,
                                                  test::ViewFaults{kBadRanges, 0, 0.002});
    if (slow->ready()) targets.push_back({"slow view", slow->image().string(), 0, expected});
    if (failing->ready()) {
      // One thread in order reads the failing card first: what it gives is what every thread
      // plan must give.
      const auto one =
          test::RunCliIn(dir.path() / "one",
                         "scan " + test::Quote(failing->image()) + " --fresh --json", 300, Plan(2));
      EXPECT_EQ(one.exitCode, 3) << one.err;
      targets.push_back({"failing view", failing->image().string(), 3, Finds(one.out)});
    }
  }
  if (targets.empty()) GTEST_SKIP() << "no loop device and no FUSE here: " << noFuse;
  for (const Target& t : targets) {
    for (const unsigned processors : {8u, 16u}) {
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(t.what + ", " + std::to_string(processors) + " processors, round " +
                     std::to_string(round));
        const auto r = test::RunCliIn(dir.path() / "run", "scan " + t.path + " --fresh --json", 120,
                                      Plan(processors));
        ASSERT_NE(r.exitCode, 137) << "the scan did not end\n" << r.err;
        EXPECT_EQ(r.exitCode, t.exitCode) << r.err;
        EXPECT_EQ(Finds(r.out), t.expected);
      }
    }
  }
}

// Starts kestrune-cli through the shell; its process id.
pid_t Start(const std::string& cmd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The exit status of `pid`, waited for at most `limit` (-1 when it did not end: then killed).
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Ctrl-C and SIGTERM stop the complete scan of a slow card within a second, whatever the sweep's
// threads are waiting for at that moment, with the thread plan of a 16-processor machine.
TEST(DeviceScan, CtrlCAndSigtermStopTheScanOfASlowCardWithinASecond) {
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  const auto image = test::Fixture("sweep_card.img");
  if (image.empty()) GTEST_SKIP() << "sweep card fixture not made";
  test::ScratchDir dir("device-stop");
  test::FailingView slow(dir.path(), image, {kBadRanges, 0, 0.02});
  ASSERT_TRUE(slow.ready());
  fs::create_directories(dir.path() / "data");
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const auto after : {400ms, 1500ms}) {
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                   std::to_string(after.count()) + " ms");
      const pid_t pid =
          Start("env XDG_DATA_HOME=" + test::Quote(dir.path() / "data") + " " + Plan(16) +
                " '" KESTRUNE_CLI "' scan " + test::Quote(slow.image()) +
                " --fresh </dev/null >/dev/null 2>" + test::Quote(dir.path() / "err"));
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(after);
      ::kill(pid, sig);
      const auto sent = std::chrono::steady_clock::now();
      const int code = WaitFor(pid, 10s);
      const auto took = std::chrono::steady_clock::now() - sent;
      EXPECT_EQ(code, 130) << test::ReadText(dir.path() / "err");
      EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
    }
  }
}

}  // namespace
}  // namespace kestrune
