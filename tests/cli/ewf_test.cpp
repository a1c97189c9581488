// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli on an EnCase image: the same findings, and the same recovered files, as the raw
// image it was acquired from, whole or in segments.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "scan/target_resolution.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory, a way to run the program and a way to compare
// recovered folders by content.
class Ewf : public ::testing::Test {
 protected:
  // Returns the exit code, or -1 when there was no ordinary exit. Each call overwrites the same
  // log files, so stdout has to be taken through `out` in the call that made it. The data
  // directory is shared by the calls of one test, so what the program keeps there can carry over
  // from one call to the next.
  int Cli(const std::string& args, std::string* out = nullptr) {
    const fs::path log = dir_.path() / "out.txt";
    const std::string cmd = "XDG_DATA_HOME='" + (dir_.path() / "data").string() + "' '" KESTRUNE_CLI
                            "' " + args + " >'" + log.string() + "' 2>'" +
                            (dir_.path() / "err.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    if (out) {
      auto b = test::ReadWholeFile(log);
      out->assign(b.begin(), b.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Names and order do not count, and files of equal content count once. A folder that gives no
  // files yields an empty set.
  std::set<std::string> Sums(const fs::path& folder) {
    std::set<std::string> sums;
    FILE* p = popen(("find '" + folder.string() + "' -type f -exec sha256sum {} +").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) sums.insert(std::string(line).substr(0, 64));
    if (p) pclose(p);
    return sums;
  }
  test::ScratchDir dir_{"ewf_cli"};
};

TEST_F(Ewf, EncaseImagesAreTargetsOfTheRawImagesSize) {
  // The desktop program loads image files through the same target list.
  const fs::path raw = test::Fixture("ewf_card.img");
  if (raw.empty()) GTEST_SKIP() << "the EWF fixtures were not made (ewf-tools missing)";
  const auto expected = ImageTargets(raw.string());
  ASSERT_EQ(expected.size(), 1u);
  // A segmented image is named by its first segment alone; the others must be found from it.
  for (const fs::path& image : {test::Fixture("ewf_card.E01"), test::Fixture("ewf_split/card.E01")}) {
    const auto targets = ImageTargets(image.string());
    ASSERT_EQ(targets.size(), 1u) << image;
    // The length is that of the acquired disk, not of the E01 file that holds it.
    EXPECT_EQ(targets[0]->target.length, expected[0]->target.length) << image;
    EXPECT_EQ(targets[0]->imagePath, image.string());
  }
}

TEST_F(Ewf, EncaseImagesGiveTheFindingsOfTheRawImage) {
  const fs::path raw = test::Fixture("ewf_card.img");
  if (raw.empty()) GTEST_SKIP() << "the EWF fixtures were not made (ewf-tools missing)";
  // --fresh makes each run scan anew, so a result kept from an earlier run in the shared data
  // directory cannot stand in for it.
  const std::string types = " --types photo,audio,video,document,archive,other --fresh";
  // The empty string adds no option, and that selects the complete scan.
  for (const char* mode : {"--deleted", ""}) {
    SCOPED_TRACE(*mode ? mode : "complete scan");
    std::string expected;
    ASSERT_EQ(Cli("scan '" + raw.string() + "' --json " + mode + types, &expected), 0);
    // Two empty results would be equal too, so the raw image must first be shown to give findings.
    ASSERT_NE(expected.find("\"name\""), std::string::npos) << "the raw image gave no findings";
    // The folder still holds the files of the mode before; left in place, they would add their
    // sums to this mode's set.
    fs::remove_all(dir_.path() / "raw");
    ASSERT_EQ(Cli("recover '" + raw.string() + "' --to '" + (dir_.path() / "raw").string() + "' " +
                  mode + types),
              0);
    const std::set<std::string> rawSums = Sums(dir_.path() / "raw");
    for (const fs::path& image : {test::Fixture("ewf_card.E01"), test::Fixture("ewf_split/card.E01")}) {
      SCOPED_TRACE(image.string());
      std::string found;
      ASSERT_EQ(Cli("scan '" + image.string() + "' --json " + mode + types, &found), 0);
      // Compares the JSON as text, so the order of the findings and each of their fields must
      // agree, not just their number.
      EXPECT_EQ(found, expected);
      const fs::path to = dir_.path() / "ewf";
      fs::remove_all(to);
      ASSERT_EQ(Cli("recover '" + image.string() + "' --to '" + to.string() + "' " + mode + types), 0);
      EXPECT_EQ(Sums(to), rawSums);
    }
  }
}

TEST_F(Ewf, DamagedChunksAreUnreadableSectorsOfDamagedFiles) {
  const fs::path split = test::Fixture("ewf_split");
  if (split.empty()) GTEST_SKIP() << "the EWF fixtures were not made (ewf-tools missing)";
  const std::string types = " --deleted --types photo,audio,video,document,archive,other";
  const fs::path raw = dir_.path() / "raw", bad = dir_.path() / "bad";
  // The undamaged raw image gives the reference files that the damaged run is measured against at
  // the end.
  ASSERT_EQ(Cli("recover '" + test::Fixture("ewf_card.img").string() + "' --to '" + raw.string() +
                "'" + types),
            0);
  // A byte changed every 32 KiB of the first segment past its first 150,000 bytes: the chunks
  // there fail their checksums.
  const fs::path set = dir_.path() / "set";
  // The damage is done to a copy, because other tests read the same fixture.
  fs::copy(split, set);
  std::vector<uint8_t> first = test::ReadWholeFile(set / "card.E01");
  // Changes the bytes at 150000, 182768, 215536 and so on, and stops 4096 bytes short of the end.
  // XOR with a value other than zero is sure to change the byte.
  for (size_t at = 150000; at + 4096 < first.size(); at += 32768) first[at] ^= 0x5A;
  test::WriteWholeFile(set / "card.E01", first);
  const fs::path xml = dir_.path() / "report.xml";
  std::string out;
  EXPECT_EQ(Cli("recover '" + (set / "card.E01").string() + "' --to '" + bad.string() + "'" + types +
                    " --report '" + xml.string() + "'",
                &out),
            3)  // finished with read errors
      << out;
  size_t damaged = 0;
  // Counts the matches: each find starts one character after the last hit, and npos ends the loop.
  for (size_t at = 0; (at = out.find("  damaged: ", at)) != std::string::npos; ++at) ++damaged;
  EXPECT_GT(damaged, 0u) << out;
  auto report = test::ReadWholeFile(xml);
  const std::string text(report.begin(), report.end());
  size_t said = 0;
  for (size_t at = 0; (at = text.find("<error>Recovered, but ", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, damaged) << "each damaged file says so in the report";
  // Every file is there, whole where it could be read and zeros where it could not.
  for (const auto& e : fs::recursive_directory_iterator(raw)) {
    // Walks the reference folder, so a file that the damaged run failed to write is caught by the
    // size check below.
    if (!e.is_regular_file()) continue;
    const fs::path mine = bad / fs::relative(e.path(), raw);
    const std::vector<uint8_t> want = test::ReadWholeFile(e.path()), got = test::ReadWholeFile(mine);
    // Must come before the byte loop, which uses one index for both files. It also means that an
    // unreadable part may not shorten a file.
    ASSERT_EQ(got.size(), want.size()) << mine;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == want[i]) continue;
      // A byte may differ only by being zero, so unreadable parts are filled in place and the data
      // after them keeps its position.
      ASSERT_EQ(got[i], 0) << mine << " byte " << i << " is neither the data nor zero";
    }
  }
}

}  // namespace
}  // namespace kestrune
