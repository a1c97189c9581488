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

struct SysfsCase {
  const char* what;
  std::string name;
  Files files;              // attribute files under the entry, over a dev and size of their own
  std::string devicesPath;  // where the entry really sits under devices/ ("": its own folder)
  bool listed;
  std::string model = {}, bus = {};
  bool removable = false;
  uint32_t sectorSize = 512;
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

TEST(SysfsDisk, OffersDisksAndReadsWhatTheyAre) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
  const SysfsCase cases[] = {
      {"vendor and model, padding dropped", "sda",
       {{"device/vendor", "ATA     "}, {"device/model", "Disk 64 "}}, "", true, "ATA Disk 64"},
      {"a model that names its vendor", "sdb",
       {{"device/vendor", "Kingston"}, {"device/model", "Kingston DataTraveler"}}, "", true,
       "Kingston DataTraveler"},
      {"a vendor without a model", "sdb", {{"device/vendor", "SanDisk"}}, "", true, "SanDisk"},
      {"virtio's numeric vendor is no name", "vda",
       {{"device/vendor", "0x1af4"}}, "", true, "", "virtio"},
      {"an SD card: its name, removable", "mmcblk0",
       {{"device/type", "SD"}, {"device/name", "SD16G"}}, "", true, "SD16G", "sd", true},
      {"an eMMC system disk is not removable", "mmcblk1",
       {{"device/type", "MMC"}, {"device/name", "DG4008"}}, "", true, "DG4008", "mmc", false},
      {"a stick on a USB bus is removable", "sdc", {{"removable", "0"}}, usb, true, "", "usb",
       true},
      {"the removable flag", "sdd", {{"removable", "1"}}, "", true, "", "", true},
      {"NVMe", "nvme0n1", {}, "", true, "", "nvme"},
      {"a loop device with a file", "loop0", {{"loop/backing_file", "/tmp/card.img"}}, "", true,
       "", "loop"},
      {"4 KiB logical sectors", "sde", {{"queue/logical_block_size", "4096"}}, "", true, "", "",
       false, 4096},
      {"a sector size that is no multiple of 512", "sde",
       {{"queue/logical_block_size", "1000"}}, "", true},
      {"a sector size beyond 64 KiB", "sde", {{"queue/logical_block_size", "131072"}}, "", true},
      {"a sector size below 512", "sde", {{"queue/logical_block_size", "256"}}, "", true},

      {"a card reader without a card", "sdf", {{"size", "0"}}, "", false},
      {"a malformed device number", "sdf", {{"dev", "8-16"}}, "", false},
      {"an NVMe multipath path", "nvme0c0n1", {{"hidden", "1"}}, "", false},
      {"an SD card's boot area", "mmcblk0boot0", {}, "", false},
      {"an SD card's RPMB area", "mmcblk0rpmb", {}, "", false},
      {"a loop device without a file", "loop1", {}, "", false},
      {"a CD-ROM", "sr0", {}, "", false},
      {"a RAM disk", "zram0", {}, "", false},
  };
  for (const SysfsCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir("sysfs");
    const std::string blockRoot = MakeEntry(dir.path(), c);
    DiskInfo d;
    ASSERT_EQ(ReadSysfsDisk(blockRoot, c.name, "/devroot", &d), c.listed);
    if (!c.listed) {
      EXPECT_TRUE(d.name.empty() && d.devicePath.empty()) << "a refused entry fills in nothing";
      continue;
    }
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.devicePath, "/devroot/" + c.name);
    EXPECT_EQ(d.deviceNumber, makedev(8, 16));
    EXPECT_EQ(d.sizeBytes, 2048u * 512) << "sysfs sizes are in 512-byte units, whatever the sectors";
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.bus, c.bus);
    EXPECT_EQ(d.removable, c.removable);
    EXPECT_EQ(d.sectorSize, c.sectorSize);
  }
}

}  // namespace
}  // namespace kestrune
