// SPDX-License-Identifier: GPL-3.0-or-later
// The quick pass over bad regions, on a card made by real tools (make_failing_card.py) served
// through failing_fs.py with runs of unreadable sectors: it asks the card for far fewer failed
// reads than the thorough pass, finds the same files, never asks for a bad sector more than
// twice, says what it left unread, and keeps that with the job (deferred lines of the map) so
// that a later thorough scan reads it.
#include <gtest/gtest.h>

#include <set>

#include "hardening/failing_view.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
constexpr int kExitReadErrors = 3;

struct PassRun {
  test::CliResult cli;
  nlohmann::json counts;
  std::set<std::string> names;  // the listed files' lines
};

PassRun ScanThrough(const fs::path& dir, const fs::path& card, const std::string& bad,
                    const fs::path& work, const std::string& options) {
  PassRun run;
  const fs::path at = dir / ("view-" + work.filename().string());
  fs::create_directories(at);
  test::FailingView view(at, card, {bad, 0.01, 0});
  if (!view.ready()) return run;
  run.cli = test::RunCliIn(work, "scan " + test::Quote(view.image()) + " " + options);
  run.counts = view.unmount();
  std::istringstream lines(run.cli.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) == 0) run.names.insert(line);
  return run;
}

uint64_t MostReadsOfABadSector(const nlohmann::json& counts) {
  uint64_t most = 0;
  for (const auto& [sector, n] : counts["badSectorReads"].items())
    most = std::max<uint64_t>(most, n.get<uint64_t>());
  return most;
}

TEST(QuickPass, SkipsBadRunsFindsTheSameFilesAndKeepsWhatItLeftForLater) {
  if (const std::string why = test::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  test::ScratchDir dir("quick-pass");
  const std::string make = std::string(test::kPython) +
                           " '" KESTRUNE_SOURCE_DIR
                           "/tests/hardening/make_failing_card.py' fat32 " +
                           test::Quote(dir.path()) + " >/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the real tools could not make the card";
  // The card's own bad places and two runs of bad sectors in free space (64 KiB each).
  constexpr uint64_t kMiB = 1u << 20;
  std::string own = test::ReadText(dir.path() / "bad.txt");
  while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
  const std::string bad =
      own + "," + std::to_string(40 * kMiB) + ":65536," + std::to_string(48 * kMiB) + ":65536";
  const fs::path card = dir.path() / "card.img";

  const PassRun thorough = ScanThrough(dir.path(), card, bad, dir.path() / "thorough", "");
  const PassRun quick = ScanThrough(dir.path(), card, bad, dir.path() / "quick", "--quick");
  ASSERT_FALSE(thorough.counts.is_null());
  ASSERT_FALSE(quick.counts.is_null());
  EXPECT_EQ(thorough.cli.exitCode, kExitReadErrors) << thorough.cli.err;
  EXPECT_EQ(quick.cli.exitCode, kExitReadErrors) << quick.cli.err;
  EXPECT_EQ(quick.names, thorough.names);
  EXPECT_FALSE(quick.names.empty());
  EXPECT_LE(MostReadsOfABadSector(quick.counts), 2u);
  EXPECT_LE(MostReadsOfABadSector(thorough.counts), 2u);
  const auto failed = [](const nlohmann::json& c) { return c["failedReads"].get<uint64_t>(); };
  EXPECT_LT(failed(quick.counts) * 3, failed(thorough.counts))
      << "quick " << failed(quick.counts) << ", thorough " << failed(thorough.counts);
  EXPECT_NE(quick.cli.err.find("The quick pass left"), std::string::npos) << quick.cli.err;
  EXPECT_EQ(thorough.cli.err.find("The quick pass left"), std::string::npos);
  // When the first bad sector is met, what they cost is said (10 ms a failed read here).
  EXPECT_NE(thorough.cli.err.find("Unreadable sectors: each failed read takes about"),
            std::string::npos)
      << thorough.cli.err;

  // What was left unread is kept with the job as deferred ("*") lines of its map.
  bool deferredKept = false;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "quick" / "data"))
    if (e.path().filename() == "badsectors")
      deferredKept = deferredKept || test::ReadText(e.path()).find("  *") != std::string::npos;
  EXPECT_TRUE(deferredKept);
}

}  // namespace
}  // namespace kestrune
