// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of kestrune-cli over a read-only image file: the image is never opened for
// writing (seen by strace), and its bytes are the same afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hardening/cli_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The strace lines (open, openat, creat, truncate, rename, unlink …) that name `image` and could
// change it.
std::vector<std::string> WritingCalls(const std::string& trace, const std::string& image) {
  std::vector<std::string> bad;
  std::istringstream in(trace);
  std::string line;
  // strace prints a path argument as a quoted string, so the closing quote makes the match exact:
  // a line about "card.img.tmp" does not count as one about "card.img".
  const std::string quoted = "\"" + image + "\"";
  while (std::getline(in, line)) {
    if (line.find(quoted) == std::string::npos) continue;
    // Matches both open( and openat(. An open counts only together with one of the flags below, so
    // a plain O_RDONLY open of the image passes.
    const bool opens = line.find("open") != std::string::npos;
    const bool writes =
        line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
        line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos;
    // These calls change a file or its name without any open flag, so naming the image is enough.
    // "rename" and "unlink" carry no parenthesis, so that renameat, renameat2 and unlinkat match
    // too.
    if ((opens && writes) || line.find("creat(") != std::string::npos ||
        line.find("truncate(") != std::string::npos || line.find("rename") != std::string::npos ||
        line.find("unlink") != std::string::npos)
      bad.push_back(line);
  }
  return bad;
}

TEST(ReadOnlyImage, NoCommandOpensItForWritingOrChangesIt) {
  // A trial run on `true` fails both when strace is missing and when tracing is refused; either
  // way the test has nothing to look at.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  const struct {
    const char* fixture;
  } images[] = {{"fat32_card.img"}, {"ntfs_deleted.img"}, {"storage_mbr_disk.img"}};
  for (const auto& c : images) {
    SCOPED_TRACE(c.fixture);
    auto fixture = test::Fixture(c.fixture);
    // GTEST_SKIP returns from the whole test, so one missing fixture also leaves out the images
    // after it.
    if (fixture.empty()) GTEST_SKIP() << "fixture " << c.fixture << " not made";
    test::ScratchDir dir("readonly");
    const fs::path image = dir.path() / "card.img";
    fs::copy_file(fixture, image);
    // The mode alone would not stop a run as root from opening the file for writing, which is why
    // the trace is read as well.
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::string before = test::Sha256(image);
    // 64 hex digits make a SHA-256. Without this check two empty results would compare as equal
    // below.
    ASSERT_EQ(before.size(), 64u);

    const std::string img = test::Quote(image);
    const std::string commands[] = {
        "list " + img,
        "info " + img,
        "info --json " + img,
        "scan --deleted " + img,
        "scan --fresh " + img,
        "scan --resume --json " + img,
        "recover --fresh " + img + " --to " + test::Quote(dir.path() / "out"),
        "recover " + img + " --to " + test::Quote(dir.path() / "out"),
        "image " + img + " " + test::Quote(dir.path() / "copy.img"),
    };
    int n = 0;
    for (const std::string& args : commands) {
      SCOPED_TRACE(args);
      const fs::path trace = dir.path() / ("trace-" + std::to_string(n++) + ".txt");
      // With -f the children of the command are traced too. Only the two exit codes below count as
      // failures here: a command that ends with another error still has its trace checked.
      test::CliResult r = test::RunCliIn(
          dir.path() / "work", args, 300,
          "strace -f -qq -e trace=open,openat,creat,truncate,rename,renameat,renameat2,unlink,"
          "unlinkat -o " +
              test::Quote(trace));
      EXPECT_NE(r.exitCode, 137) << "timed out";
      EXPECT_NE(r.exitCode, -1) << "ended by a signal";
      const std::string text = test::ReadText(trace);
      EXPECT_NE(text.find("\"" + image.string() + "\""), std::string::npos)
          << "the image was never opened: the trace proves nothing\n"
          << r.err;
      for (const std::string& line : WritingCalls(text, image.string()))
        ADD_FAILURE() << "opened for writing: " << line;
    }
    // The copy made by `image` is whole, and the source was not touched.
    EXPECT_EQ(test::Sha256(dir.path() / "copy.img"), before);
    EXPECT_EQ(test::Sha256(image), before);
    // chmod is not among the traced calls, so a changed mode would show only here.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
}

}  // namespace
}  // namespace kestrune
