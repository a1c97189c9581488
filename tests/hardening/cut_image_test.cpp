// SPDX-License-Identifier: GPL-3.0-or-later
// Images cut short (a full disk under dd, a download that stopped), made from real-tool
// volumes: the scan says how many sectors the image lacks, treats them as unreadable (exit 3,
// as for read errors) and lists what lies before the cut; recovery gives the files before the
// cut whole, those across it as damaged, and leaves no empty files.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "hardening/cli_run.h"
#include "storage/loop_device.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
constexpr int kExitReadErrors = 3;

struct CutCase {
  const char* name;
  const char* make;     // shell: makes $IMG (64 MiB) with deleted files where there are any
  uint64_t keepBytes;   // the cut copy's length
  uint64_t missing;     // sectors the cut copy lacks
  size_t atLeastFound;  // files still listed
};

// Forty files of 30-69 KB, written by mtools and deleted again: the FAT engine lists them.
constexpr const char* kFat32 =
    "truncate -s 64M \"$IMG\" && mkfs.fat -F 32 \"$IMG\" >/dev/null 2>&1 && mkdir -p \"$DIR/st\" "
    "&& for i in $(seq 1 40); do head -c $((30000 + i * 1000)) /dev/urandom > \"$DIR/st/R$i.BIN\"; "
    "done && mcopy -i \"$IMG\" \"$DIR\"/st/* ::/ && mdel -i \"$IMG\" '::/R*.BIN'";
// An NTFS volume whose MFT lies past the cut.
constexpr const char* kNtfs =
    "truncate -s 64M \"$IMG\" && mkntfs -F -q -Q \"$IMG\" >/dev/null 2>&1";

class CutImage : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutImage, TheShortfallIsToldAndTreatedAsUnreadable) {
  const CutCase& c = GetParam();
  test::ScratchDir dir(std::string("cut-") + c.name);
  const fs::path whole = dir.path() / "whole.img", cut = dir.path() / "cut.img";
  const std::string make = "IMG=" + test::Quote(whole) + " DIR=" + test::Quote(dir.path()) +
                           " sh -c " + test::Quote(c.make) + " && head -c " +
                           std::to_string(c.keepBytes) + " " + test::Quote(whole) + " >" +
                           test::Quote(cut);
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the real tools could not make the image";

  const test::CliResult r = test::RunCliIn(dir.path() / "work", "scan " + test::Quote(cut));
  EXPECT_EQ(r.exitCode, kExitReadErrors) << r.out << r.err;
  EXPECT_NE(r.err.find("The image is shorter than its file system says: " +
                       std::to_string(c.missing) + " sectors are missing at its end"),
            std::string::npos)
      << r.err;
  const size_t found = r.out.find(" files found.");
  if (c.atLeastFound > 0) {
    ASSERT_NE(found, std::string::npos) << r.out;
    EXPECT_GE(std::stoul(r.out.substr(r.out.rfind('\n', found - 1) + 1)), c.atLeastFound) << r.out;
  }
  // The whole image says nothing of the kind.
  const test::CliResult w = test::RunCliIn(dir.path() / "work2", "scan " + test::Quote(whole));
  EXPECT_EQ(w.exitCode, 0) << w.err;
  EXPECT_EQ(w.err.find("shorter"), std::string::npos) << w.err;
}

INSTANTIATE_TEST_SUITE_P(RealTools, CutImage,
                         ::testing::Values(CutCase{"fat32-half", kFat32, 32u << 20, 65536, 40},
                                           CutCase{"fat32-1mib", kFat32, 1u << 20, 129024, 0},
                                           CutCase{"ntfs-1mib", kNtfs, 1u << 20, 129024, 0}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(CutImageRecovery, FilesBeforeTheCutAreWholeAndThoseAcrossItDamagedNeverEmpty) {
  test::ScratchDir dir("cut-recover");
  const fs::path whole = dir.path() / "whole.img", cut = dir.path() / "cut.img";
  const std::string make = "IMG=" + test::Quote(whole) + " DIR=" + test::Quote(dir.path()) +
                           " sh -c " + test::Quote(kFat32) + " && head -c 33554432 " +
                           test::Quote(whole) + " >" + test::Quote(cut);
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat or mtools failed";
  std::map<uint64_t, std::vector<uint8_t>> planted;
  for (const auto& e : fs::directory_iterator(dir.path() / "st"))
    planted[fs::file_size(e.path())] = test::ReadWholeFile(e.path());

  const fs::path out = dir.path() / "out";
  const test::CliResult r = test::RunCliIn(
      dir.path() / "work", "recover --deleted " + test::Quote(cut) + " --to " + test::Quote(out));
  EXPECT_EQ(r.exitCode, kExitReadErrors) << r.out << r.err;
  size_t wholeFiles = 0, damaged = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    EXPECT_GT(fs::file_size(e.path()), 0u) << "an empty file was left";
    const auto it = planted.find(fs::file_size(e.path()));
    ASSERT_NE(it, planted.end());
    if (test::ReadWholeFile(e.path()) == it->second) {
      ++wholeFiles;
    } else {
      ++damaged;
      EXPECT_NE(r.out.find("damaged: " + e.path().string()), std::string::npos) << r.out;
    }
  }
  EXPECT_GT(wholeFiles, 0u);
  EXPECT_EQ(wholeFiles + damaged, planted.size()) << r.out;
}

// The name and size of each file a --json listing gives.
std::set<std::pair<std::string, uint64_t>> Listed(const std::string& json) {
  std::set<std::pair<std::string, uint64_t>> out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("files")) return out;
  for (const auto& f : doc["files"])
    out.insert({f["name"].get<std::string>(), f["size"].get<uint64_t>()});
  return out;
}

// The same cut volume seen as an image file, through a read-only loop device over it, as the
// last partition of a disk image (sfdisk) cut inside that partition, and through a loop
// device over the disk image: each says the same shortfall and lists the same files.
TEST(CutImageViews, DevicesAndPartitionsAreToldAsCutAsTheImageFileIs) {
  test::ScratchDir dir("cut-views");
  const fs::path whole = dir.path() / "whole.img", cut = dir.path() / "cut.img",
                 disk = dir.path() / "disk.img";
  constexpr uint64_t kStart = 2048;  // the partition's first sector
  const std::string make =
      "IMG=" + test::Quote(whole) + " DIR=" + test::Quote(dir.path()) + " sh -c " +
      test::Quote(kFat32) + " && head -c 33554432 " + test::Quote(whole) + " >" + test::Quote(cut) +
      " && truncate -s 70M " + test::Quote(disk) +
      " && echo 'start=2048, size=131072, type=c' | sfdisk -q " + test::Quote(disk) +
      " >/dev/null && dd if=" + test::Quote(whole) + " of=" + test::Quote(disk) +
      " bs=512 seek=2048 conv=notrunc status=none && truncate -s " +
      std::to_string(kStart * 512 + (32u << 20)) + " " + test::Quote(disk);
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat, mtools or sfdisk failed";
  std::optional<test::LoopDevice> cutLoop;
  cutLoop.emplace(cut.string());
  test::LoopDevice diskLoop(disk.string());
  if (!cutLoop->ok()) GTEST_SKIP() << cutLoop->whyNot();
  ASSERT_TRUE(diskLoop.ok()) << diskLoop.whyNot();

  std::set<std::pair<std::string, uint64_t>> first;
  int run = 0;
  for (const std::string& target :
       {cut.string(), cutLoop->device(), disk.string(), diskLoop.device()}) {
    SCOPED_TRACE(target);
    const test::CliResult r = test::RunCliIn(dir.path() / ("work" + std::to_string(run++)),
                                             "scan --json " + test::Quote(target));
    EXPECT_EQ(r.exitCode, kExitReadErrors) << r.err;
    // 65536 of the volume's 131072 sectors are missing, whatever holds it.
    EXPECT_NE(r.err.find("The image is shorter than its file system says: 65536 sectors are "
                         "missing at its end (it holds 65536 of the 131072 sectors)"),
              std::string::npos)
        << r.err;
    const auto listed = Listed(r.out);
    EXPECT_GE(listed.size(), 40u) << r.out;
    if (first.empty()) first = listed;
    EXPECT_EQ(listed, first);
  }
  // What the cut copy lacks is not kept as the device's bad sectors: the whole volume behind
  // the next loop device (which may take the same number) is read in full.
  cutLoop.reset();
  test::LoopDevice wholeLoop(whole.string());
  ASSERT_TRUE(wholeLoop.ok()) << wholeLoop.whyNot();
  const test::CliResult w =
      test::RunCliIn(dir.path() / "work1", "scan " + test::Quote(wholeLoop.device()));
  EXPECT_EQ(w.exitCode, 0) << w.err;
  EXPECT_EQ(w.err.find("could not be read"), std::string::npos) << w.err;
}

}  // namespace
}  // namespace kestrune
