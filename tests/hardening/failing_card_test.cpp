// SPDX-License-Identifier: GPL-3.0-or-later
// A failing card as every program meets it: a real-tool image served through a small FUSE file
// system (failing_fs.py) that answers EIO for chosen ranges. The complete scan and recovery run
// through kestrune-cli; the file system counts how often each sector was asked for.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hardening/cli_run.h"
#include "hardening/failing_view.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using test::kPython;
using test::WhyNoFuse;

struct Expectation {
  std::string how, name;  // how: exact, damaged, lost
  std::vector<std::pair<uint64_t, uint64_t>> holes;  // damaged: offset, length in the file
};

std::vector<Expectation> ReadExpectations(const fs::path& p) {
  std::vector<Expectation> out;
  std::istringstream in(test::ReadText(p));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Expectation e;
    std::string holes;
    f >> e.how >> e.name >> holes;
    std::istringstream h(holes);
    std::string part;
    while (std::getline(h, part, ','))
      if (auto colon = part.find(':'); colon != std::string::npos)
        e.holes.emplace_back(std::stoull(part.substr(0, colon)), std::stoull(part.substr(colon + 1)));
    if (!e.how.empty()) out.push_back(e);
  }
  return out;
}

// Every recovered file under root, by content.
std::map<std::vector<uint8_t>, fs::path> RecoveredByContent(const fs::path& root) {
  std::map<std::vector<uint8_t>, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.emplace(test::ReadWholeFile(e.path()), e.path());
  return out;
}

class FailingCard : public ::testing::TestWithParam<const char*> {};

TEST_P(FailingCard, EveryReadableFileComesBackAndNoBadSectorIsAskedForMoreThanTwice) {
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  test::ScratchDir dir(std::string("failing-card-") + GetParam());
  const std::string make = std::string(kPython) + " '" KESTRUNE_SOURCE_DIR
                           "/tests/hardening/make_failing_card.py' " + GetParam() + " " +
                           test::Quote(dir.path()) + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the real tools could not make the card";
  std::string bad = test::ReadText(dir.path() / "bad.txt");
  while (!bad.empty() && bad.back() == '\n') bad.pop_back();
  const auto expect = ReadExpectations(dir.path() / "expect.txt");
  ASSERT_FALSE(expect.empty());

  test::FailingView mount(dir.path(), dir.path() / "card.img", {bad});
  ASSERT_TRUE(mount.ready()) << test::ReadText(dir.path() / "fs.log");
  const fs::path out = dir.path() / "out";
  // The scan, then the recovery in a second run that reuses it: what the first run found
  // unreadable is kept with its job, so the second does not ask the card for it again.
  const test::CliResult scan = test::RunCliIn(dir.path(), "scan " + test::Quote(mount.image()), 300);
  EXPECT_EQ(scan.exitCode, 3) << scan.err;
  const test::CliResult r =
      test::RunCliIn(dir.path(), "recover " + test::Quote(mount.image()) + " --to " + test::Quote(out), 300);
  // Then a copy of the card: it knows the scan's unreadable sectors as well, and keeps a
  // ddrescue mapfile that names them.
  const fs::path copy = dir.path() / "copy.img";
  const test::CliResult img = test::RunCliIn(
      dir.path(), "image " + test::Quote(mount.image()) + " " + test::Quote(copy) + " --skip-bad", 300);
  const nlohmann::json counts = mount.unmount();
  EXPECT_EQ(img.exitCode, 3) << img.err << img.out;
  const std::string map = test::ReadText(dir.path() / "copy.img.map");
  const auto card = test::ReadWholeFile(dir.path() / "card.img");
  const auto copied = test::ReadWholeFile(copy);
  ASSERT_EQ(copied.size(), card.size());
  std::istringstream each(bad);
  for (std::string part; std::getline(each, part, ',');) {
    const uint64_t at = std::stoull(part.substr(0, part.find(':')));
    const uint64_t len = std::stoull(part.substr(part.find(':') + 1));
    char line[64];
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  -", static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(len));
    EXPECT_NE(map.find(line), std::string::npos) << line << " not in the mapfile:\n" << map;
    EXPECT_TRUE(std::all_of(copied.begin() + static_cast<long>(at),
                            copied.begin() + static_cast<long>(at + len), [](uint8_t b) { return b == 0; }));
  }
  // Outside the bad ranges the copy is the card.
  std::vector<uint8_t> expectedCopy = card;
  std::istringstream again(bad);
  for (std::string part; std::getline(again, part, ',');)
    std::fill_n(expectedCopy.begin() + static_cast<long>(std::stoull(part.substr(0, part.find(':')))),
                std::stoull(part.substr(part.find(':') + 1)), 0);
  EXPECT_TRUE(copied == expectedCopy);

  // Finished, with read errors: said, and told by the exit status.
  EXPECT_EQ(r.exitCode, 3) << r.err << r.out;
  EXPECT_NE(r.err.find("finished with read errors"), std::string::npos) << r.err;
  std::istringstream ranges(bad);
  for (std::string part; std::getline(ranges, part, ',');) {
    const uint64_t first = std::stoull(part.substr(0, part.find(':'))) / 512;
    EXPECT_NE(r.err.find(std::to_string(first)), std::string::npos)
        << "the unreadable range at sector " << first << " is not named:\n" << r.err;
  }
  EXPECT_NE(r.err.find("were lost"), std::string::npos) << "lost records or entries not told";

  // Every lost file that touches no bad range comes back byte for byte; the damaged one keeps
  // every readable byte at its place, with zeros where it could not be read.
  const auto recovered = RecoveredByContent(out);
  size_t exact = 0;
  for (const Expectation& e : expect) {
    std::vector<uint8_t> want = test::ReadWholeFile(dir.path() / "files" / e.name);
    if (e.how == "exact") {
      ++exact;
      EXPECT_TRUE(recovered.count(want)) << e.name << " did not come back whole";
    } else if (e.how == "damaged") {
      for (const auto& [at, len] : e.holes) std::fill_n(want.begin() + static_cast<long>(at), len, 0);
      EXPECT_TRUE(recovered.count(want)) << e.name << " did not come back with its readable bytes";
      EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::to_string(e.holes[0].first) + "-"), std::string::npos)
          << "the damaged file's unreadable range is not named:\n" << r.out;
    }
  }
  EXPECT_GE(exact, 3u);

  // The file system's own count: no bad sector was asked for more than twice.
  ASSERT_TRUE(counts.contains("badSectorReads")) << test::ReadText(dir.path() / "fs.log");
  int most = 0;
  for (const auto& [sector, n] : counts["badSectorReads"].items()) {
    EXPECT_LE(n.get<int>(), 2) << "sector " << sector;
    most = std::max(most, n.get<int>());
  }
  EXPECT_GE(most, 1) << "the bad ranges were never read";
}

INSTANTIATE_TEST_SUITE_P(Cards, FailingCard, ::testing::Values("fat32", "ntfs"));

}  // namespace
}  // namespace kestrune
