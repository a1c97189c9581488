// SPDX-License-Identifier: GPL-3.0-or-later
// A recovery interrupted (Ctrl-C, SIGKILL) and run again: the same command goes on where it
// stopped and says so; every file ends up once under its own name, whole, with no "(1)" copy
// and no partial file left; the summary after a stop counts what is on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "hardening/cli_run.h"
#include "hardening/failing_view.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A 16 MiB FAT16 volume (mkfs.fat, mtools) whose `count` files of distinct sizes were deleted;
// the content by size.
std::map<uint64_t, std::vector<uint8_t>> MakeImage(const fs::path& image, const fs::path& staging,
                                                   int count) {
  std::map<uint64_t, std::vector<uint8_t>> bySize;
  const fs::path folder = staging / "D";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes(20000 + 700 * i);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 13 + i);
    test::WriteWholeFile(folder / ("FILE" + std::to_string(i) + ".BIN"), bytes);
    bySize[bytes.size()] = bytes;
  }
  const std::string q = test::Quote(image);
  const std::string cmd = "truncate -s 16M " + q + " && mkfs.fat -F 16 " + q +
                          " >/dev/null && mcopy -i " + q + " " + test::Quote(folder) +
                          "/* ::/ && mdel -i " + q + " '::/*.BIN'";
  if (std::system(cmd.c_str()) != 0) bySize.clear();
  return bySize;
}

// Every file, partial copies included unless `wholeOnly`.
std::vector<fs::path> FilesUnder(const fs::path& root, bool wholeOnly = false) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() &&
        !(wholeOnly && e.path().filename().string().rfind(".kestrune-part-", 0) == 0))
      out.push_back(e.path());
  return out;
}

// Starts kestrune-cli in the background; its pid.
pid_t StartCli(const fs::path& work, const std::string& args) {
  fs::create_directories(work / "data");
  const std::string cmd =
      "cd " + test::Quote(work) + " && (XDG_DATA_HOME=" + test::Quote(work / "data") +
      " exec '" KESTRUNE_CLI "' " + args + " </dev/null >cli.out 2>cli.err & echo $! >cli.pid)";
  if (std::system(cmd.c_str()) != 0) return -1;
  return static_cast<pid_t>(std::stol(test::ReadText(work / "cli.pid")));
}

// Waits until `count` files stand in the folder (or the program ended); true when they do.
bool WaitForFiles(const fs::path& folder, size_t count, pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (FilesUnder(folder, true).size() >= count) return true;
    if (::kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WaitForExit(pid_t pid) {
  for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class InterruptedRecovery : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRecovery, TheSameCommandGoesOnWhereItStoppedWithoutCopies) {
  const int signal = GetParam();
  if (const std::string why = test::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  test::ScratchDir dir(std::string("interrupted-") + std::to_string(signal));
  const auto planted = MakeImage(dir.path() / "card.img", dir.path() / "staging", 30);
  if (planted.empty()) GTEST_SKIP() << "mkfs.fat or mtools failed";
  // Every read takes 20 ms: the recovery is still at work when it is interrupted.
  test::FailingView view(dir.path(), dir.path() / "card.img", {"", 0, 0.02});
  ASSERT_TRUE(view.ready());
  const fs::path out = dir.path() / "out";
  const fs::path work = dir.path() / "work";
  const std::string args =
      "recover --deleted " + test::Quote(view.image()) + " --to " + test::Quote(out);

  const pid_t pid = StartCli(work, args);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFiles(out, 5, pid)) << test::ReadText(work / "cli.err");
  ::kill(pid, signal);
  WaitForExit(pid);
  const size_t first = FilesUnder(out, true).size();
  ASSERT_LT(first, planted.size()) << "the recovery ended before it was interrupted";
  if (signal == SIGINT) {
    // The summary counts what was written: the file being copied at the stop left nothing.
    const std::string said = test::ReadText(work / "cli.out");
    EXPECT_NE(said.find("Recovered " + std::to_string(first) + " of "), std::string::npos) << said;
  }

  const fs::path report = dir.path() / "report.xml";
  const test::CliResult again = test::RunCliIn(work, args + " --report " + test::Quote(report));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  // The report of the continued run lists every file, those of the first run said to be
  // recovered before, with the digests of the file as it lies there.
  const std::string xml = test::ReadText(report);
  size_t objects = 0, before = 0;
  for (size_t at = xml.find("<fileobject"); at != std::string::npos;
       at = xml.find("<fileobject", at + 1)) {
    ++objects;
    const std::string object = xml.substr(at, xml.find("</fileobject>", at) - at);
    if (object.find("<kestrune:recovered_before>1<") == std::string::npos) continue;
    ++before;
    auto field = [&](const std::string& open, const std::string& close) {
      const size_t from = object.find(open);
      if (from == std::string::npos) return std::string();
      const size_t start = from + open.size();
      return object.substr(start, object.find(close, start) - start);
    };
    const std::string where = field("<kestrune:destination>", "</kestrune:destination>");
    SCOPED_TRACE(where);
    EXPECT_EQ(field("<hashdigest type=\"sha256\">", "</hashdigest>"), test::Sha256(where));
    EXPECT_NE(object.find("<byte_run "), std::string::npos);
  }
  EXPECT_EQ(objects, planted.size()) << xml;
  EXPECT_EQ(before, first) << xml;
  EXPECT_NE(again.err.find("Going on where the recovery stopped"), std::string::npos) << again.err;
  EXPECT_NE(again.out.find(", " + std::to_string(first) + " of them before"), std::string::npos)
      << again.out;
  // Each planted file once, whole, under its own name.
  std::map<uint64_t, int> seen;
  for (const fs::path& p : FilesUnder(out)) {
    SCOPED_TRACE(p.string());
    const std::string name = p.filename().string();
    EXPECT_EQ(name.find("(1)"), std::string::npos);
    EXPECT_NE(name.rfind(".kestrune-part-", 0), 0u) << "a partial file was left";
    const auto it = planted.find(fs::file_size(p));
    ASSERT_NE(it, planted.end()) << "a file of a size never written";
    EXPECT_EQ(test::ReadWholeFile(p), it->second);
    ++seen[it->first];
  }
  EXPECT_EQ(seen.size(), planted.size());
  for (const auto& [size, n] : seen) EXPECT_EQ(n, 1) << size;

  // Started afresh (the journal forgotten), a "(1)" copy is made only of a file that differs
  // from the one under its name.
  if (signal != SIGKILL) return;
  const fs::path changed = FilesUnder(out, true).front();
  std::ofstream(changed, std::ios::app) << "changed";
  const test::CliResult fresh = test::RunCliIn(work, args + " --fresh");
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  std::vector<fs::path> copies;
  for (const fs::path& p : FilesUnder(out))
    if (p.filename().string().find("(1)") != std::string::npos) copies.push_back(p);
  ASSERT_EQ(copies.size(), 1u) << fresh.out;
  EXPECT_EQ(copies[0].parent_path(), changed.parent_path());
  EXPECT_EQ(FilesUnder(out).size(), planted.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRecovery, ::testing::Values(SIGINT, SIGKILL));

// SIGTERM while the results are being collected (every read slowed by strace, so that the
// collection lasts) ends the run as a stopped one (exit 130), not as a finished one.
TEST(InterruptedCollection, SigtermWhileCollectingStopsTheRun) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  test::ScratchDir dir("interrupted-collect");
  const auto planted = MakeImage(dir.path() / "card.img", dir.path() / "staging", 30);
  if (planted.empty()) GTEST_SKIP() << "mkfs.fat or mtools failed";
  const fs::path work = dir.path() / "work";
  const std::string args = "scan " + test::Quote(dir.path() / "card.img");
  // A complete scan first; the second run takes it as it stands and only collects.
  ASSERT_EQ(test::RunCliIn(work, args).exitCode, 0);
  const std::string cmd =
      "cd " + test::Quote(work) + " && (XDG_DATA_HOME=" + test::Quote(work / "data") +
      // The leak check cannot run in a program that strace traces (ASan builds).
      " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\""
      " sh -c 'echo $$ >strace.pid; exec strace -o /dev/null -e trace=pread64 -e "
      "inject=pread64:delay_enter=30000 \"$0\" \"$@\"' '" KESTRUNE_CLI "' " +
      args + " </dev/null >cli.out 2>cli.err; echo $? >cli.rc) &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The program is strace's one child.
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string tracer = test::ReadText(work / "strace.pid");
    if (tracer.empty()) continue;
    const std::string task = std::to_string(std::stol(tracer));
    const std::string children = test::ReadText("/proc/" + task + "/task/" + task + "/children");
    if (!children.empty()) pid = static_cast<pid_t>(std::stol(children));
  }
  ASSERT_GT(pid, 0);
  bool collecting = false;
  for (int i = 0; i < 600 && !collecting && ::kill(pid, 0) == 0; ++i) {
    collecting = test::ReadText(work / "cli.err").find("Collecting") != std::string::npos;
    if (!collecting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(collecting) << test::ReadText(work / "cli.err");
  ::kill(pid, SIGTERM);
  std::string rc;
  for (int i = 0; i < 600 && rc.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = test::ReadText(work / "cli.rc");
  }
  EXPECT_EQ(rc, "130\n") << test::ReadText(work / "cli.err");
  EXPECT_NE(test::ReadText(work / "cli.out").find("before the scan was stopped"), std::string::npos)
      << test::ReadText(work / "cli.out");
}

}  // namespace
}  // namespace kestrune
