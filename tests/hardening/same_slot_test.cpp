// SPDX-License-Identifier: GPL-3.0-or-later
// Two cards of one size, one after the other in the same reader slot (the same read-only loop
// device number): a saved job and its unreadable sectors belong to the card they were made of.
// The other card is read in full; the first, put back, goes on with its own job and map.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "hardening/cli_run.h"
#include "hardening/failing_view.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// losetup -r, on a chosen device or the first free one; detached by name when it goes.
// losetup -r, on a chosen device or the first free one; detached by name when it goes. Another
// test may take the chosen device while it is free: it is waited for (a minute at most).
class SlotLoop {
 public:
  explicit SlotLoop(const fs::path& image, const std::string& device = "") {
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (Attach(image, device)) return;
      if (device.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~SlotLoop() {
    if (!device_.empty() && std::system(("losetup -d " + device_ + " 2>/dev/null").c_str()) != 0) {
    }
  }
  SlotLoop(const SlotLoop&) = delete;
  SlotLoop& operator=(const SlotLoop&) = delete;
  const std::string& device() const { return device_; }

 private:
  bool Attach(const fs::path& image, const std::string& device) {
    const std::string cmd =
        "losetup -r " + (device.empty() ? std::string("-f --show ") : device + " ") +
        test::Quote(image) + " 2>/dev/null" + (device.empty() ? "" : " && echo " + device);
    device_.clear();
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p)) device_ = line;
      if (::pclose(p) != 0) device_.clear();
    }
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' '))
      device_.pop_back();
    if (device_.rfind("/dev/loop", 0) != 0) device_.clear();
    return !device_.empty();
  }

  std::string device_;
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// A FAT card of 8 MiB with its own serial, and photo.bin deleted from it (the first file, so at
// the same clusters on both cards).
bool MakeCard(const fs::path& dir, const std::string& name, const std::string& serial,
              const std::vector<uint8_t>& photo) {
  test::WriteWholeFile(dir / (name + ".bin"), photo);
  const std::string img = test::Quote(dir / (name + ".img"));
  const std::string cmd = "mkfs.fat -C -i " + serial + " " + img + " 8192 >/dev/null 2>&1 && " +
                          "mcopy -i " + img + " " + test::Quote(dir / (name + ".bin")) +
                          " ::/photo.bin >/dev/null 2>&1 && mdel -i " + img + " ::/photo.bin";
  return std::system(cmd.c_str()) == 0;
}

bool HasFile(const fs::path& root, const std::vector<uint8_t>& want) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file() && test::ReadWholeFile(e.path()) == want) return true;
  return false;
}

TEST(SameSlot, AnotherCardIsReadInFullAndTheFirstKeepsItsJobAndMap) {
  if (const std::string why = test::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
  test::ScratchDir dir("same-slot");
  const auto photoA = RandomBytes(1 << 20, 1), photoB = RandomBytes(1 << 20, 2);
  if (!MakeCard(dir.path(), "a", "0a0a0a0a", photoA) ||
      !MakeCard(dir.path(), "b", "0b0b0b0b", photoB))
    GTEST_SKIP() << "mkfs.fat or mtools failed";
  // The first card cannot read 8 KiB of its photo; the second holds its own photo there.
  const auto cardA = test::ReadWholeFile(dir.path() / "a.img");
  const auto at = std::search(cardA.begin(), cardA.end(), photoA.begin(), photoA.begin() + 512);
  ASSERT_NE(at, cardA.end());
  // Inside the photo, on whole pages, and far past the start: a loop device reads its file
  // in large runs, and one that fails would hide the boot sector and the FAT too.
  const uint64_t photoStart = static_cast<uint64_t>(at - cardA.begin());
  const uint64_t offset = (photoStart + (512 << 10)) / 4096 * 4096;
  ASSERT_LE(offset + 8192, photoStart + photoA.size());
  ASSERT_EQ(test::ReadWholeFile(dir.path() / "b.img").size(), cardA.size());
  const std::string bad = std::to_string(offset) + ":8192";
  test::FailingView failing(dir.path(), dir.path() / "a.img", {bad});
  ASSERT_TRUE(failing.ready()) << test::ReadText(dir.path() / "fs.log");

  // The unreadable sectors as the scan tells them ("sectors 1056-1119"): a loop device asks
  // its file in runs, so they are the pages around the bad range.
  auto unreadableOf = [](const std::string& err) {
    const size_t at = err.find("(sectors ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find(')', at) - at);
  };
  const fs::path firstJob = dir.path() / "data/Kestrune/ScanLog/1";
  std::string slot, told, firstMap;
  {
    SlotLoop a(failing.image());
    ASSERT_FALSE(a.device().empty()) << "losetup failed";
    slot = a.device();
    const test::CliResult scan = test::RunCliIn(dir.path(), "scan " + slot, 300);
    EXPECT_EQ(scan.exitCode, 3) << scan.err;
    told = unreadableOf(scan.err);
    ASSERT_FALSE(told.empty()) << scan.err;
    firstMap = test::ReadText(firstJob / "badsectors");
    ASSERT_NE(firstMap.find("  -"), std::string::npos) << firstMap;
  }
  {
    // The other card in the same slot: the first card's job is not used, nor its unreadable
    // sectors; the photo at the same place is read and comes back whole.
    SlotLoop b(dir.path() / "b.img", slot);
    ASSERT_EQ(b.device(), slot) << "the slot was taken in between";
    const test::CliResult r = test::RunCliIn(
        dir.path(), "recover " + slot + " --to " + test::Quote(dir.path() / "outB"), 300);
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("belongs to another card"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Using the finished scan"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
    EXPECT_TRUE(HasFile(dir.path() / "outB", photoB)) << r.err << r.out;
    // The first card's job is kept for it as it was.
    EXPECT_EQ(test::ReadText(firstJob / "badsectors"), firstMap);
  }
  {
    // The first card back: its finished job is used with its map (the same unreadable
    // sectors told, the photo damaged there), and nothing is said of the other card's job.
    SlotLoop a(failing.image(), slot);
    ASSERT_EQ(a.device(), slot) << "the slot was taken in between";
    const test::CliResult r = test::RunCliIn(
        dir.path(), "recover " + slot + " --to " + test::Quote(dir.path() / "outA"), 300);
    EXPECT_EQ(r.exitCode, 3) << r.err << r.out;
    EXPECT_NE(r.err.find("Using the finished scan"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("belongs to another card"), std::string::npos) << r.err;
    EXPECT_EQ(unreadableOf(r.err), told) << r.err;
    EXPECT_FALSE(HasFile(dir.path() / "outA", photoA));
    EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
  }
  {
    // A job kept before jobs carried their card's identity cannot be told to be this card's:
    // not used, said so, and the card is scanned afresh.
    fs::remove(firstJob / "medium");
    SlotLoop a(failing.image(), slot);
    ASSERT_EQ(a.device(), slot) << "the slot was taken in between";
    const test::CliResult r = test::RunCliIn(dir.path(), "scan " + slot, 300);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("older version"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Using the finished scan"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(firstJob)) << "the old job was not dropped";
  }
}

}  // namespace
}  // namespace kestrune
