// SPDX-License-Identifier: GPL-3.0-or-later
// The progress lines of kestrune-cli written to a log (not a terminal): the scan's last line
// counts what the listing then shows, though the file system and the carving each found the
// same files, and no line is printed before anything was done (a "0/n files" line above the
// summary, a collection percentage twice).
#include <gtest/gtest.h>

#include <sstream>

#include "hardening/cli_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ProgressLines, PlainLinesEndOnTheListingAndShowNoStaleStart) {
  test::ScratchDir dir("progress-lines");
  const fs::path img = dir.path() / "card.img", staging = dir.path() / "st";
  // Twelve compressed change logs of Debian packages, written by mtools and deleted: the FAT
  // engine finds each by its entry, the carving by its gzip header.
  const std::string q = test::Quote(img), st = test::Quote(staging);
  const std::string make =
      "mkdir -p " + st +
      " && n=0 && for f in $(ls /usr/share/doc/*/changelog.Debian.gz); do "
      "[ $(stat -c %s \"$f\") -gt 4096 ] || continue; n=$((n + 1)); cp \"$f\" " +
      st + "/C$n.GZ; [ $n -lt 12 ] || break; done && [ $n -eq 12 ] && truncate -s 40M " + q +
      " && mkfs.fat -F 32 " + q + " >/dev/null && mcopy -i " + q + " " + st + "/* ::/ && mdel -i " +
      q + " '::/*.GZ'";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no change logs to plant, or no mtools";

  const test::CliResult scan = test::RunCliIn(dir.path() / "w1", "scan " + q);
  ASSERT_EQ(scan.exitCode, 0) << scan.err;
  ASSERT_NE(scan.out.find("12 files found."), std::string::npos) << scan.out;
  std::string last;
  size_t collecting = 0;
  for (const std::string& line : Lines(scan.err)) {
    if (line.find("  files ") != std::string::npos) last = line;
    if (line.rfind("Collecting the results:", 0) == 0) ++collecting;
  }
  EXPECT_NE(last.find("  files 12  "), std::string::npos) << scan.err;
  EXPECT_EQ(collecting, 1u) << scan.err;

  const fs::path out = dir.path() / "out";
  const test::CliResult rec =
      test::RunCliIn(dir.path() / "w2", "recover --deleted " + q + " --to " + test::Quote(out));
  ASSERT_EQ(rec.exitCode, 0) << rec.err;
  EXPECT_NE(rec.out.find("Recovered 12 of 12 files"), std::string::npos) << rec.out;
  for (const std::string& line : Lines(rec.err))
    EXPECT_NE(line.rfind("0/12 files", 0), 0u) << rec.err;
}

}  // namespace
}  // namespace kestrune
