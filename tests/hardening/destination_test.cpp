// SPDX-License-Identifier: GPL-3.0-or-later
// Destination faults through kestrune-cli recover: a destination that fills up, and one that
// cannot be written at all. Both need a small tmpfs, so they run as root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "hardening/cli_run.h"
#include "hardening/small_tmpfs.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
constexpr int kExitFailed = 1;  // kestrune-cli: something could not be done

using test::SmallTmpfs;

// A FAT16 volume made by mkfs.fat and mtools holding `count` deleted files of distinct sizes
// (so that a recovered file is known by its size); returns the content by size.
std::map<uint64_t, std::vector<uint8_t>> MakeDeletedFilesImage(const fs::path& image,
                                                               const fs::path& staging, int count) {
  std::map<uint64_t, std::vector<uint8_t>> bySize;
  std::string cmd = "truncate -s 16M " + test::Quote(image) + " && mkfs.fat -F 16 " +
                    test::Quote(image) + " >/dev/null";
  fs::create_directories(staging);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes(30000 + 1000 * i);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7 + i);
    const fs::path f = staging / ("FILE" + std::to_string(i) + ".BIN");
    test::WriteWholeFile(f, bytes);
    bySize[bytes.size()] = bytes;
    cmd += " && mcopy -i " + test::Quote(image) + " " + test::Quote(f) + " ::/";
  }
  for (int i = 0; i < count; ++i)
    cmd += " && mdel -i " + test::Quote(image) + " ::/FILE" + std::to_string(i) + ".BIN";
  if (std::system(cmd.c_str()) != 0) bySize.clear();
  return bySize;
}

std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

TEST(Destination, AFullDestinationFailsPerFileKeepsWholeFilesAndLeavesNoPartOfTheFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  test::ScratchDir dir("dest-full");
  const fs::path image = dir.path() / "card.img";
  // Ten files of 30-39 kB, some 345 kB in all: a 256 KiB destination holds only some.
  auto planted = MakeDeletedFilesImage(image, dir.path() / "staging", 10);
  if (planted.empty()) GTEST_SKIP() << "mkfs.fat or mtools failed";
  SmallTmpfs dest(dir.path() / "dest", "size=256k");
  if (!dest.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  fs::create_directories(dest.path() / "earlier");
  test::WriteWholeFile(dest.path() / "earlier" / "keep.txt", {'k', 'e', 'e', 'p'});

  test::CliResult r = test::RunCliIn(
      dir.path() / "work", "recover --deleted " + test::Quote(image) + " --types other --to " +
                               test::Quote(dest.path() / "out"));
  EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("the destination is full"), std::string::npos) << r.out;

  // Every file the summary did not list as failed is whole.
  std::istringstream summary(r.out);
  std::string line;
  std::vector<std::string> failed;
  while (std::getline(summary, line))
    if (line.rfind("  failed: ", 0) == 0)
      failed.push_back(line.substr(10, line.find(": ", 10) - 10));
  EXPECT_FALSE(failed.empty());
  int whole = 0;
  for (const fs::path& p : FilesUnder(dest.path() / "out")) {
    SCOPED_TRACE(p.string());
    const bool isFailed = std::find(failed.begin(), failed.end(), p.string()) != failed.end();
    if (isFailed) continue;
    auto it = planted.find(fs::file_size(p));
    ASSERT_NE(it, planted.end()) << "a recovered file of a size never written";
    EXPECT_EQ(test::ReadWholeFile(p), it->second);
    ++whole;
  }
  EXPECT_GE(whole, 3) << r.out;
  EXPECT_EQ(whole + failed.size(), planted.size()) << r.out;
  // Nothing that was there before was touched; a failed file leaves nothing behind, neither
  // under its name nor as a partial copy.
  EXPECT_EQ(test::ReadText(dest.path() / "earlier" / "keep.txt"), "keep");
  for (const std::string& f : failed) EXPECT_FALSE(fs::exists(f)) << f << " was left behind";
  for (const auto& e : fs::recursive_directory_iterator(dest.path() / "out"))
    EXPECT_EQ(e.path().filename().string().rfind(".kestrune-part-", 0), std::string::npos)
        << e.path();
}

TEST(Destination, AReadOnlyDestinationIsRefusedBeforeAnythingIsScanned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  auto image = test::Fixture("fat32_card.img");
  if (image.empty()) GTEST_SKIP() << "fixture fat32_card.img not made";
  test::ScratchDir dir("dest-ro");
  SmallTmpfs dest(dir.path() / "dest", "size=1m");
  if (!dest.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here";
  fs::create_directories(dest.path() / "out");
  ASSERT_TRUE(dest.remountReadOnly());

  for (const char* to : {"out", "out/new/deeper"}) {
    SCOPED_TRACE(to);
    test::ScratchDir work("dest-ro-work");
    test::CliResult r = test::RunCliIn(
        work.path(), "recover " + test::Quote(image) + " --to " + test::Quote(dest.path() / to));
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write to"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Recovered"), std::string::npos) << "a copy was started: " << r.out;
    // Refused before the scan: no scan job was made.
    EXPECT_TRUE(!fs::exists(work.path() / "data" / "Kestrune" / "ScanLog") ||
                fs::is_empty(work.path() / "data" / "Kestrune" / "ScanLog"));
  }
  EXPECT_TRUE(fs::is_empty(dest.path() / "out"));
}

}  // namespace
}  // namespace kestrune
