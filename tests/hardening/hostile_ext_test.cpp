// SPDX-License-Identifier: GPL-3.0-or-later
// The ext2 volume made by mke2fs and debugfs (ext2_1k.img), patched into a hostile one: the
// deleted entries hidden in directory records renamed to "../…" (a "/" makes it no entry: the
// inode is listed as a lost file), to a name with a control character, and two deleted files
// to one name in one folder. Recovering it through kestrune-cli must end, stay inside the
// chosen folder, give every file a name of its own and still get every deleted file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hardening/cli_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Renames every stored copy of `from` to `to` (the same length) in the image.
size_t Rename(std::vector<uint8_t>& b, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  size_t n = 0;
  for (auto it = b.begin(); (it = std::search(it, b.end(), from.begin(), from.end())) != b.end();
       ++n)
    it = std::copy(to.begin(), to.end(), it);
  return n;
}

TEST(HostileExt, RecoveryEndsStaysInsideItsFolderAndNamesEveryFileApart) {
  auto fixture = test::Fixture("ext2_1k.img");
  if (fixture.empty()) GTEST_SKIP() << "fixture ext2_1k.img not made";
  std::set<std::string> wanted;
  {
    std::istringstream in(test::ReadText(test::Fixture("ext2_1k.img.manifest")));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("deleted\t", 0) == 0) wanted.insert(line.substr(line.rfind('\t') + 1));
  }
  ASSERT_GE(wanted.size(), 5u);
  test::ScratchDir dir("hostile-ext");
  const fs::path image = dir.path() / "hostile.img";
  auto bytes = test::ReadWholeFile(fixture);
  EXPECT_GT(Rename(bytes, "notes_3.txt", "../a_3.txtx"), 0u);
  EXPECT_GT(Rename(bytes, "report_5.pdf", std::string("rep\x01rt_5.pdf")), 0u);
  EXPECT_GT(Rename(bytes, "IMG_0006.JPG", "IMG_0009.JPG"), 0u);
  test::WriteWholeFile(image, bytes);

  for (const char* mode : {"--deleted", "--formatted"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir.path() / (std::string("out") + mode);
    test::CliResult r = test::RunCliIn(dir.path() / "work",
                                       std::string("recover --fresh --keep-folders ") + mode + " " +
                                           test::Quote(image) +
                                           " --types photo,audio,video,document,archive,other"
                                           " --to " +
                                           test::Quote(out),
                                       180);
    ASSERT_NE(r.exitCode, 137) << "recovery did not end within 180 s";
    ASSERT_NE(r.exitCode, -1) << "ended by a signal\n" << r.err;
    ASSERT_TRUE(fs::is_directory(out)) << r.out << r.err;
    std::map<std::string, std::set<fs::path>> byHash;
    size_t jpegs = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      for (unsigned char c : e.path().filename().string())
        EXPECT_GE(c, 0x20) << "control byte in " << e.path();
      if (!e.is_regular_file()) continue;
      byHash[test::Sha256(e.path())].insert(e.path());
      jpegs += e.path().filename().string().rfind("IMG_0009", 0) == 0;
    }
    for (const std::string& sha : wanted) EXPECT_TRUE(byHash.count(sha)) << sha << "\n" << r.out;
    EXPECT_GE(jpegs, 2u) << "two files of one name must both be written";
  }
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string top = fs::relative(e.path(), dir.path()).begin()->string();
    EXPECT_TRUE(top == "hostile.img" || top == "work" || top.rfind("out--", 0) == 0)
        << "written outside the destination: " << e.path();
  }
  for (fs::path p = dir.path(); p != p.parent_path(); p = p.parent_path())
    EXPECT_FALSE(fs::exists(p / "a_3.txtx")) << p;
}

}  // namespace
}  // namespace kestrune
