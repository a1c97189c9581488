// SPDX-License-Identifier: GPL-3.0-or-later
// Names of deleted files and their folders as the volume stores them, compared with what The
// Sleuth Kit's fls lists on the same images made by mkfs.fat and mtools: short names upper
// case unless their entry's case flags lower the base or the extension, long names as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/result_codes.h"
#include "fat_test_util.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/fast_fat_recovery.h"
#include "fs/fat/professional_fat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// fls's deleted files with their paths ("DCIM/100CANON/_MG_0002.JPG"), orphans left out (they
// have no path to compare).
std::set<std::string> FlsDeletedFiles(const fs::path& img, bool& ran) {
  std::set<std::string> out;
  const std::string cmd = "fls -r -p -d -F '" + img.string() + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ran = p != nullptr;
  if (!p) return out;
  char line[4096];
  size_t lines = 0;
  while (std::fgets(line, sizeof line, p)) {
    ++lines;
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t tab = s.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = s.substr(tab + 1);
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    out.insert(path);
  }
  ran = ::pclose(p) == 0 || lines > 0;
  return out;
}

// The engine marks a deleted entry's lost first byte "!"; fls shows it as "_".
std::string AsFls(const std::string& path) {
  std::string out = path;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '!' && (i == 0 || out[i - 1] == '/')) out[i] = '_';
  return out;
}

TEST(FatNames, DeletedFilesAndTheirFoldersAreNamedAsFlsNamesThem) {
  if (std::system("command -v fls >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "fls (sleuthkit) not installed";
  const char* const images[] = {"fat12_floppy.img", "fat32_card.img",      "fat16_lfn.img",
                                "fat32_photos.img", "fat16_fragments.img", "fat16_interleaved.img",
                                "fat_names.img"};
  int compared = 0;
  for (const char* name : images) {
    SCOPED_TRACE(name);
    const fs::path img = test::Fixture(name);
    if (img.empty()) continue;
    bool ran = false;
    const std::set<std::string> fls = FlsDeletedFiles(img, ran);
    ASSERT_TRUE(ran);
    test::ScratchDir logs("fat-names");
    CFastFatRecovery e;
    e.setLogFolder(logs.path().string());
    e.setTempFolder((logs.path() / "tmp").string());
    ASSERT_EQ(e.OpenImage(img.string(), 7), kOk);
    ASSERT_EQ(e.Scan(nullptr), kOk);
    // Every file of the log, those the listing hides (a photo whose data is gone) included.
    e.log()->flush();
    std::set<std::string> ours;
    for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
      FoundFile f{};
      ASSERT_EQ(e.log()->readRecord(i, f), kOk);
      std::string folder;
      ASSERT_EQ(e.GetRecordPath(f, folder), kOk);
      const std::string path = folder + std::string(RecordName(f));
      if (!f.isFolder && path.rfind("LostFolder", 0) != 0) ours.insert(AsFls(path));
    }
    EXPECT_EQ(ours, fls);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no FAT fixtures made";
}

// The path under which the engine lists a deleted file of a live folder: a name that a
// short entry holds alone (8.3, base and extension each of one case, which the case flags
// keep) loses its first letter to "!"; a long name is listed as written.
std::string DeletedFilePath(const std::string& planted) {
  const size_t slash = planted.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = planted.substr(at);
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto oneCase = [](const std::string& s) {
    bool lower = false, upper = false;
    for (char c : s) {
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      if (c == ' ' || c == '.' || c == '~') return false;
    }
    return !(lower && upper);
  };
  if (base.empty() || base.size() > 8 || ext.size() > 3 || !oneCase(base) || !oneCase(ext))
    return planted;
  std::string out = planted;
  out[at] = '!';
  return out;
}

std::map<std::string, FoundFile> ScanTree(const fs::path& img, const test::ScratchDir& logs,
                                          CFastFatRecovery& e) {
  e.setLogFolder(logs.path().string());
  e.setTempFolder((logs.path() / "tmp").string());
  EXPECT_EQ(e.OpenImage(img.string(), 7), kOk);
  EXPECT_EQ(e.Scan(nullptr), kOk);
  // Every record of the log by its path, those the listing hides (a photo whose data does
  // not look like one) included.
  e.log()->flush();
  std::map<std::string, FoundFile> out;
  for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
    FoundFile f{};
    EXPECT_EQ(e.log()->readRecord(i, f), kOk);
    std::string folder;
    EXPECT_EQ(e.GetRecordPath(f, folder), kOk);
    out[folder + std::string(RecordName(f))] = f;
  }
  return out;
}

// Live folders keep their stored case (DCIM, and docs by its flags); a deleted file whose
// clusters dvd.mpg took is overwritten, whatever its data looks like, and its data is not
// taken as its own; files whose clusters are free are not.
TEST(FatNames, ADeletedFileWhoseClustersALiveFileTookIsOverwritten) {
  const fs::path img = test::Fixture("fat_names.img");
  if (img.empty()) GTEST_SKIP() << "fat_names.img not made";
  test::ScratchDir logs("fat-overwritten");
  CFastFatRecovery e;
  const auto tree = ScanTree(img, logs, e);
  ASSERT_TRUE(tree.count("DCIM") && tree.count("docs") && tree.count("Documents"));
  const std::vector<uint8_t> image = test::ReadWholeFile(img);
  int gone = 0;
  for (const auto& m : test::ReadManifest(img)) {
    if (m.state == "live") continue;
    SCOPED_TRACE(m.path);
    const std::string found = DeletedFilePath(m.path);
    ASSERT_TRUE(tree.count(found)) << found;
    const FoundFile& f = tree.at(found);
    const bool overwritten = m.state == "overwritten";
    EXPECT_EQ(ContentOverwritten(f), overwritten);
    // The record knows its directory entry: the entry at that position holds its size and
    // first cluster (the report gives the position as the file's inode).
    uint64_t position = 0;
    ASSERT_TRUE(EntryPosition(f, 512, position));
    ASSERT_LE((position + 1) * 32, image.size());
    const Bytes entry(image.data() + position * 32, 32);
    EXPECT_EQ(le32(entry, 28), uint64_t{f.fileSize});
    EXPECT_EQ(le16(entry, 26), f.firstUnit & 0xFFFFu);
    EXPECT_EQ(entry[0], 0xE5);
    if (overwritten) {
      EXPECT_FALSE(SignatureOk(f));
    }
    ++gone;
  }
  EXPECT_EQ(gone, 6);
}

// Two deleted folders name one cluster: the folder whose cluster's ".." names the folder it
// was found in keeps the files, with its whole path; the other stays where it was found,
// with its own parents, empty and marked overwritten.
TEST(FatNames, OfTwoDeletedFoldersOnOneClusterTheOneThatPointsBackKeepsTheFiles) {
  const fs::path img = test::Fixture("fat_two_claims.img");
  if (img.empty()) GTEST_SKIP() << "fat_two_claims.img not made";
  test::ScratchDir logs("fat-two-claims");
  CFastFatRecovery e;
  const auto tree = ScanTree(img, logs, e);
  for (const char* file : {"dir1/!ir2/!rag1.dat", "dir1/!ir2/!rag2.dat", "dir1/!ir2/!rag3.dat"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(tree.count(file));
    std::string folder;
    ASSERT_EQ(e.GetRecordPath(tree.at(file), folder), kOk);
    EXPECT_EQ(folder + std::string(RecordName(tree.at(file))), file);
  }
  EXPECT_FALSE(ContentOverwritten(tree.at("dir1/!ir2")));
  const std::string other = "System Volume Information/_restore{7A3B}/!P1";
  ASSERT_TRUE(tree.count(other));
  EXPECT_EQ(+tree.at(other).isFolder, 1u);
  EXPECT_TRUE(ContentOverwritten(tree.at(other)));
  for (const auto& [path, f] : tree) {
    EXPECT_NE(path.rfind(other + "/", 0), 0u) << path << " is dir2's, not RP1's";
  }
  // Each file once.
  size_t files = 0;
  for (const auto& [path, f] : tree) files += !f.isFolder;
  EXPECT_EQ(files, 3u);
}

// The same names where the volume was formatted over: the sweep finds the old folders'
// entries, and their short names keep their stored case (upper, or lowered by the flags).
TEST(FatNames, AFormattedVolumesShortNamesKeepTheirCase) {
  const fs::path img = test::Fixture("fat_names_reformat.img");
  if (img.empty()) GTEST_SKIP() << "fat_names_reformat.img not made";
  const std::vector<uint8_t> bytes = test::ReadWholeFile(img);
  test::ScratchDir logs("fat-names-reformat");
  CProfessionalFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(bytes), bytes.size() / 512);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, 0, 3), kOk);
  ASSERT_EQ(e.BeginFatSweep(nullptr), kOk);
  ASSERT_EQ(e.AddBootSector(), kOk);
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    const Bytes s(bytes.data() + off, 512);
    if (PassesSubfolderStartTest(s))
      e.AddSubfolderStart(s, off / 512);
    else if (IsFatDirectorySector(s))
      e.AddDirectorySector(s, off / 512);
  }
  ASSERT_EQ(e.EndFatSweep(), kOk);
  std::map<std::string, test::FoundEntry> tree;
  test::CollectTree(e, nullptr, 0, "", tree);
  std::set<std::string> names;
  for (const auto& [path, entry] : tree) names.insert(std::string(RecordName(entry.record)));
  // (The photos of the fixture are not pictures: the listing leaves them out.)
  for (const char* name : {"OLD.TXT", "!otes.txt"})
    EXPECT_TRUE(names.count(name)) << name << " among " << testing::PrintToString(names);
  for (const char* lowered : {"old.txt", "!OTES.TXT"})
    EXPECT_FALSE(names.count(lowered)) << lowered;
}

}  // namespace
}  // namespace kestrune
