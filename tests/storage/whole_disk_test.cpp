// SPDX-License-Identifier: GPL-3.0-or-later
// The whole disk of a device number, against the kernel's own tree: /sys/block lists whole
// disks, and a partition's sysfs folder lies inside its disk's.
#include "storage/whole_disk.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "storage/loop_device.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The device number a sysfs folder's "dev" file gives ("7:6"); nullopt when it has none.
std::optional<dev_t> DevOf(const fs::path& folder) {
  std::ifstream in(folder / "dev");
  unsigned ma = 0, mi = 0;
  char colon = 0;
  if (in >> ma >> colon >> mi && colon == ':') return makedev(ma, mi);
  return std::nullopt;
}

struct Case {
  std::string name;
  dev_t device;
  std::optional<dev_t> disk;  // nullopt: the call must fail
};

std::string Shown(std::optional<dev_t> d) {
  return d ? std::to_string(major(*d)) + ":" + std::to_string(minor(*d)) : "failure";
}

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(WholeDiskOf(c.device)), Shown(c.disk));
  }
}

TEST(WholeDisk, DisksGiveThemselvesAndUnknownNumbersFail) {
  ASSERT_FALSE(fs::exists("/sys/dev/block/4095:1048575")) << "the made-up number is in use";
  std::vector<Case> cases = {
      {"a number no block device has", makedev(4095, 1048575), std::nullopt},
      {"a file system's made-up number (tmpfs, FUSE)", makedev(0, 45), std::nullopt},
      {"no number at all", 0, std::nullopt},
  };
  // Every whole disk of this machine (loop devices at least, where the kernel has them).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec))
    if (const auto dev = DevOf(entry.path()))
      cases.push_back({"the disk " + entry.path().filename().string(), *dev, *dev});
  Check(cases);
}

TEST(WholeDisk, APartitionGivesItsDisk) {
  const auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  test::LoopDevice loop(image.string(), true);
  if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.whyNot();
  const fs::path disk = fs::path("/sys/block") / fs::path(loop.device()).filename();
  const auto diskDev = DevOf(disk);
  ASSERT_TRUE(diskDev);
  std::vector<Case> cases = {{"the loop device itself", *diskDev, *diskDev}};
  for (const char* suffix : {"p1", "p2"}) {
    const std::string name = disk.filename().string() + suffix;
    if (const auto dev = DevOf(disk / name))
      cases.push_back({"the partition " + name, *dev, *diskDev});
  }
  Check(cases);
  if (cases.size() == 1) GTEST_SKIP() << "the kernel made no partitions of the loop device here";
}

}  // namespace
}  // namespace kestrune
