// SPDX-License-Identifier: GPL-3.0-or-later
// A FAT16 volume made by mkfs.fat and mtools, then patched by hand into a hostile one: deleted
// files named "../../../escape.txt", with "/" and control characters, "..", very long names
// of two-byte characters, two files with the same name in one folder, a deleted folder that
// holds itself, a live folder that holds itself and whose cluster chain loops, a file whose
// cluster chain loops. Recovering it through kestrune-cli, in both scan modes, must end, write
// nothing outside the chosen folder, and give every recovered file a name of its own.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "hardening/cli_run.h"
#include "hardening/fat_image.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

struct Planted {
  std::string name;  // as mcopy writes it
  std::vector<uint8_t> content;
};

std::vector<uint8_t> Content(int n, size_t size) {
  std::vector<uint8_t> b(size);
  const std::string tag = "planted file " + std::to_string(n) + "\n";
  for (size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(tag[k % tag.size()]);
  return b;
}

class HostileFat : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "hostile.img";
    const fs::path staging = dir_.path() / "staging";
    fs::create_directories(staging);
    const std::string L(200, 'L'), M(200, 'M');
    deleted_ = {{"AB_CD_EF_escape.txt", {}},
                {"slash_in_the_name.txt", {}},
                {"control_chars_name.txt", {}},
                {"Zz", {}},
                {L + ".bin", {}},
                {M + "_a.bin", {}},
                {M + "_b.bin", {}},
                {"twin file number one.txt", {}},
                {"twin file number two.txt", {}}};
    const std::string img = test::Quote(image_);
    std::string cmd = "export MTOOLS_SKIP_CHECK=1; truncate -s 16M " + img +
                      " && mkfs.fat -F 16 -S 512 -s 4 " + img + " >/dev/null";
    auto put = [&](Planted& p, const std::string& to) {
      const fs::path f = staging / std::to_string(files_.size());
      test::WriteWholeFile(f, p.content);
      cmd += " && mcopy -i " + img + " " + test::Quote(f) + " " + test::Quote("::/" + to);
      files_.push_back(p.content);
    };
    int n = 0;
    for (Planted& p : deleted_) {
      p.content = Content(n, 3000 + 17 * n);
      ++n;
      put(p, p.name);
    }
    cmd += " && mmd -i " + img + " ::/GONE ::/GONE/INNER ::/LOOP ::/LOOP/SUB";
    Planted deep{"DEEP.TXT", Content(n++, 5000)}, gone1{"GONE1.TXT", Content(n++, 4000)},
        live{"LIVE.TXT", Content(n++, 4500)}, chain{"CHAIN.BIN", Content(n++, 20000)};
    put(deep, "GONE/INNER/DEEP.TXT");
    put(gone1, "LOOP/GONE1.TXT");
    put(live, "LOOP/SUB/LIVE.TXT");
    put(chain, "CHAIN.BIN");
    expected_ = deleted_;
    expected_.push_back(gone1);
    for (const Planted& p : deleted_)
      cmd += " && mdel -i " + img + " " + test::Quote("::/" + p.name);
    cmd += " && mdel -i " + img + " ::/LOOP/GONE1.TXT && mdeltree -i " + img + " ::/GONE";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "mkfs.fat / mtools failed";

    test::FatImage v(test::ReadWholeFile(image_));
    auto entry = [&](const std::string& name) {
      uint64_t e = v.findByLongName(0, U16(name));
      EXPECT_NE(e, 0u) << "no deleted entry for " << name;
      return e;
    };
    auto setUnits = [&](uint64_t e, std::initializer_list<std::pair<size_t, char16_t>> units) {
      for (auto [i, u] : units) v.setLongNameUnit(e, i, u);
    };
    uint64_t e = entry("AB_CD_EF_escape.txt");
    for (size_t i = 0; i < 9; ++i) v.setLongNameUnit(e, i, u"../../../"[i]);
    // "/" twice, and half a surrogate pair.
    setUnits(entry("slash_in_the_name.txt"), {{1, u'/'}, {3, u'/'}, {5, 0xD800}});
    setUnits(entry("control_chars_name.txt"),
             {{0, 0x01}, {1, 0x1B}, {2, 0x7F}, {3, u'\n'}, {4, 0x9B}});
    setUnits(entry("Zz"), {{0, u'.'}, {1, u'.'}});
    const uint64_t longOne = entry(L + ".bin"), a = entry(M + "_a.bin"), b = entry(M + "_b.bin");
    for (size_t i = 0; i < 200; ++i) {
      v.setLongNameUnit(longOne, i, 0x00E9);  // "é": 400 bytes of UTF-8
      v.setLongNameUnit(a, i, 0x00E9);
    }
    v.copyNameFrom(b, a);
    v.copyNameFrom(entry("twin file number two.txt"), entry("twin file number one.txt"));

    // A deleted folder whose subfolder is the folder itself.
    const uint64_t gone = v.findEntry(0, "GONE       ");
    ASSERT_NE(gone, 0u);
    const uint32_t g = v.entryCluster(gone);
    const uint64_t inner = v.findEntry(g, "INNER      ");
    ASSERT_NE(inner, 0u);
    v.setEntryCluster(inner, g);
    // A live folder that holds itself and whose chain points back to its own cluster.
    const uint64_t loop = v.findEntry(0, "LOOP       ");
    ASSERT_NE(loop, 0u);
    const uint32_t l = v.entryCluster(loop);
    const uint64_t sub = v.findEntry(l, "SUB        ");
    ASSERT_NE(sub, 0u);
    v.setEntryCluster(sub, l);
    v.setFatEntry(l, static_cast<uint16_t>(l));
    // A live file whose chain's end points back to its start.
    const uint64_t ch = v.findEntry(0, "CHAIN   BIN");
    ASSERT_NE(ch, 0u);
    const uint32_t first = v.entryCluster(ch);
    uint32_t last = first;
    for (int i = 0; i < 100 && v.fatEntry(last) >= 2 && v.fatEntry(last) < 0xFFF8; ++i)
      last = v.fatEntry(last);
    ASSERT_NE(last, first) << "CHAIN.BIN should span several clusters";
    v.setFatEntry(last, static_cast<uint16_t>(first));
    test::WriteWholeFile(image_, v.bytes());
  }

  test::ScratchDir dir_{"hostile-fat"};
  fs::path image_;
  std::vector<Planted> deleted_, expected_;
  std::vector<std::vector<uint8_t>> files_;
};

TEST_F(HostileFat, RecoveryEndsStaysInsideItsFolderAndNamesEveryFileApart) {
  // Also with the found folders restored, where every folder name from the disk becomes a
  // path component, and with a report, where every name becomes XML text.
  const std::string keep = " --keep-folders";
  for (const std::string& mode : std::vector<std::string>{"--deleted", "--formatted",
                                                          "--deleted" + keep, "--formatted" + keep}) {
    SCOPED_TRACE(mode);
    const bool keepFolders = mode.find(keep) != std::string::npos;
    const fs::path out = dir_.path() / ("out" + mode.substr(0, mode.find(' ')) +
                                        (keepFolders ? "-folders" : ""));
    const fs::path report = dir_.path() / "work" / ("report" + mode.substr(0, mode.find(' ')) + ".xml");
    fs::remove(report);
    test::CliResult r =
        test::RunCliIn(dir_.path() / "work",
                       std::string("recover --fresh ") + mode + " " + test::Quote(image_) +
                           " --types photo,audio,video,document,archive,other"
                           " --to " +
                           test::Quote(out) + (keepFolders ? " --report " + test::Quote(report) : ""),
                       120);
    ASSERT_NE(r.exitCode, 137) << "recovery did not end within 120 s";
    ASSERT_NE(r.exitCode, -1) << "ended by a signal\n" << r.err;
    ASSERT_TRUE(fs::is_directory(out)) << r.out << r.err;
    if (keepFolders && std::system("command -v xmllint >/dev/null 2>&1") == 0) {
      const fs::path schema = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/dfxml/dfxml.xsd";
      const std::string check = fs::exists(schema) ? " --schema " + test::Quote(schema) : "";
      EXPECT_EQ(std::system(("xmllint --noout" + check + " " + test::Quote(report) +
                             " >/dev/null 2>&1").c_str()),
                0)
          << "the report of hostile names is not valid XML";
    }

    // Every recovered file lies inside `out`, under a name with no control characters.
    std::map<std::vector<uint8_t>, std::set<fs::path>> byContent;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const fs::path rel = fs::relative(e.path(), out);
      EXPECT_NE(*rel.begin(), "..") << e.path();
      for (unsigned char c : e.path().filename().string())
        EXPECT_GE(c, 0x20) << "control byte in " << rel;
      if (e.is_regular_file()) byContent[test::ReadWholeFile(e.path())].insert(e.path());
    }
    for (const Planted& p : expected_) {
      SCOPED_TRACE(p.name.substr(0, 40));
      auto it = byContent.find(p.content);
      EXPECT_NE(it, byContent.end()) << "not recovered whole\n" << r.out;
    }
    // Files of the same name in one folder each got a file of their own.
    std::set<fs::path> distinct;
    for (const Planted& p : expected_)
      if (auto it = byContent.find(p.content); it != byContent.end())
        distinct.insert(it->second.begin(), it->second.end());
    EXPECT_GE(distinct.size(), expected_.size());
  }
  // The listings of the same volume: valid JSON, and no control bytes sent to a terminal.
  for (const char* mode : {"--deleted", "--formatted"}) {
    SCOPED_TRACE(mode);
    const std::string args = std::string("scan --resume ") + mode + " " + test::Quote(image_) +
                             " --types photo,audio,video,document,archive,other";
    test::CliResult json = test::RunCliIn(dir_.path() / "work", args + " --json", 120);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_GE(j["files"].size(), expected_.size());
    test::CliResult text = test::RunCliIn(dir_.path() / "work", args, 120);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (unsigned char c : text.out)
      EXPECT_TRUE(c >= 0x20 || c == '\n') << "control byte " << int{c} << " in the listing";
    EXPECT_NE(text.out.find("\\x01\\x1b\\x7f\\x0a\\x9bol_chars_name.txt"), std::string::npos)
        << "the control characters of a name are shown escaped\n"
        << text.out;
  }
  // Nothing was written beside `out` or above it.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    const std::string top = fs::relative(e.path(), dir_.path()).begin()->string();
    EXPECT_TRUE(top == "hostile.img" || top == "staging" || top == "work" ||
                top.rfind("out--", 0) == 0)
        << "written outside the destination: " << e.path();
  }
  for (fs::path p = dir_.path(); p != p.parent_path(); p = p.parent_path())
    EXPECT_FALSE(fs::exists(p / "escape.txt")) << p;
}

}  // namespace
}  // namespace kestrune
