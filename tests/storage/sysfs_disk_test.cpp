// SPDX-License-Identifier: GPL-3.0-or-later
// What one /sys/block entry tells about a disk, on small fixture folders written here: which
// entries are disks to offer, and the model, bus, removability and sector size read from them.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <utility>
#include <vector>

#include "storage/targets.h"
#include "support/test_support.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kVendor = "device/vendor";
constexpr const char* kModel = "device/model";
constexpr const char* kCardName = "device/name";  // an MMC or SD card's name
constexpr const char* kCardType = "device/type";
constexpr const char* kSectorSize = "queue/logical_block_size";
constexpr const char* kOnUsb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

struct SysfsCase {
  const char* what;
  std::string name;
  Files files;  // attribute files under the entry, over a dev and size of their own
  std::string model = {}, bus = {};
  bool removable = false;
  uint32_t sectorSize = 512;
  std::string devicesPath = {};  // where the entry really sits under devices/ ("": right here)
};

// Writes /sys/block/NAME as the case describes it: a folder, or a link into a devices tree
// (as on a real machine, where the bus shows in the link's target).
std::string MakeEntry(const fs::path& root, const SysfsCase& c) {
  const fs::path block = root / "block";
  fs::create_directories(block);
  fs::path dir = block / c.name;
  if (!c.devicesPath.empty()) {
    const fs::path real = root / "devices" / c.devicesPath / "block" / c.name;
    fs::create_directories(real);
    fs::create_symlink(real, dir);
    dir = real;
  }
  Files files = {{"dev", "8:16"}, {"size", "2048"}};
  for (const auto& f : c.files) {
    bool replaced = false;
    for (auto& d : files)
      if (d.first == f.first) d.second = f.second, replaced = true;
    if (!replaced) files.push_back(f);
  }
  for (const auto& [rel, text] : files) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text << "\n";
  }
  return block.string();
}

TEST(SysfsDisk, ReadsWhatADiskIs) {
  const SysfsCase cases[] = {
      {"padding dropped", "sda", {{kVendor, "ATA     "}, {kModel, "Disk 64 "}}, "ATA Disk 64"},
      {"a model that names its vendor", "sdb", {{kVendor, "WD"}, {kModel, "WD Blue"}}, "WD Blue"},
      {"a vendor without a model", "sdb", {{kVendor, "SanDisk"}}, "SanDisk"},
      {"virtio's numeric vendor", "vda", {{kVendor, "0x1af4"}}, "", "virtio"},
      {"an SD card", "mmcblk0", {{kCardType, "SD"}, {kCardName, "SD16G"}}, "SD16G", "sd", true},
      {"an eMMC system disk", "mmcblk1", {{kCardType, "MMC"}, {kCardName, "DG40"}}, "DG40", "mmc"},
      {"a stick on a USB bus", "sdc", {{"removable", "0"}}, "", "usb", true, 512, kOnUsb},
      {"the removable flag", "sdd", {{"removable", "1"}}, "", "", true},
      {"NVMe", "nvme0n1", {}, "", "nvme"},
      {"a loop device with a file", "loop0", {{"loop/backing_file", "/tmp/card.img"}}, "", "loop"},
      {"4 KiB logical sectors", "sde", {{kSectorSize, "4096"}}, "", "", false, 4096},
      {"no multiple of 512", "sde", {{kSectorSize, "1000"}}, "", "", false, 512},
      {"beyond 64 KiB", "sde", {{kSectorSize, "131072"}}, "", "", false, 512},
      {"below 512", "sde", {{kSectorSize, "256"}}, "", "", false, 512},
  };
  for (const SysfsCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir("sysfs");
    const std::string blockRoot = MakeEntry(dir.path(), c);
    DiskInfo d;
    ASSERT_TRUE(ReadSysfsDisk(blockRoot, c.name, "/devroot", &d));
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.devicePath, "/devroot/" + c.name);
    EXPECT_EQ(d.deviceNumber, makedev(8, 16));
    EXPECT_EQ(d.sizeBytes, 2048u * 512)
        << "sysfs sizes are in 512-byte units, whatever the sectors";
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.bus, c.bus);
    EXPECT_EQ(d.removable, c.removable);
    EXPECT_EQ(d.sectorSize, c.sectorSize);
  }
}

TEST(SysfsDisk, OffersOnlyDisksWithAMedium) {
  const SysfsCase cases[] = {
      {"a card reader without a card", "sdf", {{"size", "0"}}},
      {"a malformed device number", "sdf", {{"dev", "8-16"}}},
      {"an NVMe multipath path", "nvme0c0n1", {{"hidden", "1"}}},
      {"an SD card's boot area", "mmcblk0boot0", {}},
      {"an SD card's RPMB area", "mmcblk0rpmb", {}},
      {"a loop device without a file", "loop1", {}},
      {"a CD-ROM", "sr0", {}},
      {"a RAM disk", "zram0", {}},
      {"a device-mapper volume", "dm-0", {}},
  };
  for (const SysfsCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir("sysfs");
    const std::string blockRoot = MakeEntry(dir.path(), c);
    DiskInfo d;
    EXPECT_FALSE(ReadSysfsDisk(blockRoot, c.name, "/devroot", &d));
    EXPECT_TRUE(d.name.empty() && d.devicePath.empty()) << "a refused entry fills in nothing";
  }
}

}  // namespace
}  // namespace kestrune
