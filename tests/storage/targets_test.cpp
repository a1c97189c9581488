// SPDX-License-Identifier: GPL-3.0-or-later
// Enumeration over fixture sysfs trees: /sys/block entries are symlinks into a devices tree
// (as on a real machine), the /dev root holds image files standing in for the nodes, and a
// mountinfo file says what is mounted.
#include "storage/targets.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>

#include "core/result_codes.h"
#include "storage/disk_registry.h"
#include "storage/loop_device.h"
#include "storage/sector_reader.h"
#include "storage/volumes.h"
#include "support/file_rights.h"
#include "support/test_support.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders first, so callers can name a deep attribute path in one go. The
// stream opens in truncating mode, so a second call for the same path replaces the text. The
// trailing newline imitates how sysfs attributes read, which means readers have to strip it.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A throwaway machine under one scratch folder: a sysfs tree, a /dev folder and a mountinfo file,
// whose paths go to TargetList through roots(). Tests add disks, partitions and mounts first and
// then call refresh(). Later edits to the tree show up when the list reads it again. dir_ has to
// stay declared before roots_, because the constructor derives the three root paths from it.
class FakeSystem {
 public:
  FakeSystem() : dir_("targets") {
    roots_.sysfs = (dir_.path() / "sys").string();
    roots_.dev = (dir_.path() / "dev").string();
    roots_.mountinfo = (dir_.path() / "mountinfo").string();
    fs::create_directories(dir_.path() / "sys" / "block");
    fs::create_directories(dir_.path() / "dev");
    // Starts the file with a mount that belongs to none of the fake disks: its device number 0:21
    // and its source "proc" match nothing added here. Mounts added by a test are appended after
    // it.
    Write(roots_.mountinfo, "22 28 0:21 / /proc rw,relatime - proc proc rw");
  }

  struct Disk {
    // The bus is recognised from this path. The default has no USB component, so a disk is on a
    // USB bus here only if the test gives it a path such as the one with "usb2" in it.
    std::string devicesPath = "platform/host0";  // where the device sits in /sys/devices
    bool removable = false;
    std::string mmcType;  // "SD" or "MMC" for mmcblk devices
    std::string vendor, model;
    fs::path image;  // node contents (a fixture image); empty: sparse zeros
    // Size in 512-byte units. With an image, 0 means take the size from the image file; without
    // one, 0 really makes an empty device, which is how a card reader with no card is built.
    uint64_t size512 = 0;
  };

  // Adds /sys/block/NAME -> ../devices/PATH/block/NAME and /dev/NAME.
  fs::path addDisk(const std::string& name, unsigned major, unsigned minor, const Disk& d) {
    // The attributes live in this folder under devices, and block/NAME is just a link to it. The
    // folder is also the return value, because addPartition() needs it to put partition folders
    // inside the disk's own.
    const fs::path real = dir_.path() / "sys" / "devices" / d.devicesPath / "block" / name;
    fs::create_directories(real);
    // The link target is relative and resolves from sys/block, so ".." is sys and the path
    // continues into devices. This keeps the device path visible in the link itself, as on a real
    // machine.
    fs::create_symlink(fs::path("..") / "devices" / d.devicesPath / "block" / name,
                       dir_.path() / "sys" / "block" / name);
    uint64_t size512 = d.size512;
    const fs::path node = dir_.path() / "dev" / name;
    if (!d.image.empty()) {
      // The target must be absolute: a relative fixture path would be resolved from the fake dev
      // folder instead of the working directory and the node would dangle.
      fs::create_symlink(fs::absolute(d.image), node);
      // An explicit size wins over the image's. The division drops a trailing part of a sector;
      // the 64 MiB images give 67,108,864 / 512 = 131,072.
      if (!size512) size512 = fs::file_size(d.image) / 512;
    } else {
      // resize_file() needs an existing file, so an empty one is created first. Growing it leaves
      // a hole that reads as zeros, so a blank disk of 16,384 sectors looks like 8 MiB without
      // that much being written.
      std::ofstream(node).close();
      fs::resize_file(node, size512 * 512);
    }
    Write(real / "dev", std::to_string(major) + ":" + std::to_string(minor));
    Write(real / "size", std::to_string(size512));
    Write(real / "removable", d.removable ? "1" : "0");
    Write(real / "queue" / "logical_block_size", "512");
    if (!d.model.empty()) Write(real / "device" / "model", d.model);
    if (!d.vendor.empty()) Write(real / "device" / "vendor", d.vendor);
    // Cards carry their name in device/name, so the model text is written there as well as to
    // device/model. Without mmcType neither type nor name exists, as for an ordinary disk.
    if (!d.mmcType.empty()) {
      Write(real / "device" / "type", d.mmcType);
      Write(real / "device" / "name", d.model);
    }
    return real;
  }

  // Describes a partition the way the kernel does, as a subfolder of the disk's folder with start
  // and size in 512-byte sectors. No node is created under dev, so whatever a test expects to be
  // read from the partition has to come from the disk's node at that offset. The numbers must
  // therefore agree with the table in the image.
  void addPartition(const fs::path& diskDir, const std::string& name, uint32_t number,
                    uint64_t start, uint64_t size, unsigned major, unsigned minor) {
    Write(diskDir / name / "partition", std::to_string(number));
    Write(diskDir / name / "start", std::to_string(start));
    Write(diskDir / name / "size", std::to_string(size));
    Write(diskDir / name / "dev", std::to_string(major) + ":" + std::to_string(minor));
  }

  void addMount(const std::string& line) {
    std::ofstream(roots_.mountinfo, std::ios::app) << line << "\n";
  }
  // Removes the link under sys/block and nothing else. The devices folder and the dev node stay,
  // so a disk counts as gone once its block entry is gone.
  void removeDisk(const std::string& name) { fs::remove(dir_.path() / "sys" / "block" / name); }

  const SystemRoots& roots() const { return roots_; }
  fs::path path(const std::string& rel) const { return dir_.path() / rel; }

 private:
  test::ScratchDir dir_;
  SystemRoots roots_;
};

// Returns a separate vector, so a test can keep one enumeration and compare it with the list after
// another refresh().
std::vector<ScanTarget> All(TargetList& list) {
  std::vector<ScanTarget> out;
  list.allTargets(&out);
  return out;
}

// Each test uses its own major numbers: disk numbers are given per device for the process.
TEST(Targets, DiskWithTwoPartitionsAndGaps) {
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  FakeSystem sys;
  FakeSystem::Disk d;
  d.image = image;
  d.vendor = "ACME";
  d.model = "Disk 64";
  auto dir = sys.addDisk("sdb", 240, 16, d);
  // The two partitions leave gaps that both exceed one cylinder of 16,065 sectors. The first ends
  // at 2048 + 32768 = 34816, which leaves 30,720 sectors before 65536. The second ends at 98304,
  // which leaves 32,768 before the disk's end at 131,072.
  sys.addPartition(dir, "sdb1", 1, 2048, 32768, 240, 17);
  sys.addPartition(dir, "sdb2", 2, 65536, 32768, 240, 18);
  // The folder has to exist, because the sizes of a mounted volume are asked from the file system
  // at its mount point. Nothing is really mounted there, so the figures are those of the file
  // system holding the scratch folder, and the test checks only that they are positive and add up.
  fs::create_directories(sys.path("mnt/card"));
  // sdb1 mounted normally; sdb2 through FUSE (anonymous device number, found by its source).
  sys.addMount("40 28 240:17 / " + sys.path("mnt/card").string() + " rw - vfat " + sys.roots().dev +
               "/sdb1 rw");
  sys.addMount("41 28 0:77 / " + sys.path("mnt/card").string() + " rw - fuseblk " +
               sys.roots().dev + "/sdb2 rw");

  TargetList list(sys.roots());
  ASSERT_EQ(list.refresh(), kOk);
  auto all = All(list);
  ASSERT_EQ(all.size(), 4u);
  // Partitions and gaps come interleaved in order of their start sector. These are references into
  // all, so that vector must not change while they are in use.
  const ScanTarget &p1 = all[0], &gap1 = all[1], &p2 = all[2], &gap2 = all[3];

  EXPECT_EQ(p1.kind, TargetKind::kVolume);
  EXPECT_EQ(p1.partitionNumber, 1u);
  EXPECT_EQ(p1.start, 2048u);
  EXPECT_EQ(p1.length, 32768u);
  EXPECT_EQ(p1.partitionType, 11) << "vfat FAT32";
  EXPECT_EQ(p1.fsName, "FAT32");
  EXPECT_EQ(p1.label, "MBRFAT32");
  EXPECT_EQ(p1.devicePath, sys.roots().dev + "/sdb1");
  EXPECT_EQ(p1.mountPoint, sys.path("mnt/card").string());
  EXPECT_GT(p1.totalBytes, 0u);
  EXPECT_EQ(p1.usedBytes + p1.freeBytes, p1.totalBytes);

  EXPECT_EQ(gap1.kind, TargetKind::kGap);
  EXPECT_EQ(gap1.start, 34816u);
  EXPECT_EQ(gap1.length, 65536u - 34816u);
  EXPECT_EQ(gap1.partitionType, 0);
  EXPECT_EQ(gap1.partitionNumber, 0u);
  // No file system answers for a gap, so its size is plain arithmetic: 30,720 sectors times 512 is
  // 15,728,640 bytes, all counted as free.
  EXPECT_EQ(gap1.totalBytes, gap1.length * 512);
  EXPECT_EQ(gap1.freeBytes, gap1.totalBytes);
  EXPECT_EQ(gap1.usedBytes, 0u);

  EXPECT_EQ(p2.partitionType, 7);
  EXPECT_EQ(p2.fsName, "NTFS");
  EXPECT_EQ(p2.label, "MBRNTFS");
  EXPECT_EQ(p2.mountPoint, sys.path("mnt/card").string()) << "FUSE mount found by source";
  EXPECT_EQ(gap2.start, 98304u);
  EXPECT_EQ(gap2.length, 131072u - 98304u);

  for (const ScanTarget& t : all) EXPECT_EQ(t.diskNumber, p1.diskNumber);
  // Running numbers must rise along the list but need not be consecutive, since they are handed
  // out per process and other tests may have taken some.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i].driveLetter, all[i - 1].driveLetter);
  const DiskInfo* disk = list.disk(p1.diskNumber);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->model, "ACME Disk 64");
  EXPECT_EQ(disk->tableType, "dos");
  EXPECT_EQ(disk->sizeBytes, 64u << 20);
  EXPECT_FALSE(list.isRemovable(p1.diskNumber));
  EXPECT_EQ(DiskDevicePath(p1.diskNumber), sys.roots().dev + "/sdb");

  // The volume queries answer from this enumeration, by running number.
  EXPECT_EQ(DevicePathOfVolume(p2.driveLetter), sys.roots().dev + "/sdb2");
  EXPECT_GT(FreeBytesOfVolume(p1.driveLetter), 0u);
  EXPECT_GT(FreeBytesOfVolume(p2.driveLetter), 0u) << "FUSE mount";
  // The query differs from the target's own freeBytes here: a gap has no mount to ask, so the
  // answer is 0 although the listing counts the whole gap as free.
  EXPECT_EQ(FreeBytesOfVolume(gap1.driveLetter), 0u);
  EXPECT_EQ(FileSystemNameOfVolume(p2.driveLetter), "NTFS");
  EXPECT_EQ(DiskLength(p1.diskNumber), 64u << 20);
  FlushVolume(p1.driveLetter);  // a plain file here: must simply not fail
  EXPECT_EQ(DevicePathOfVolume(0), "");

  // Device numbers lead back to the disk and to the partition (as `info /dev/sdb1` needs).
  ASSERT_NE(list.findVolumeByDevice(makedev(240, 18)), nullptr);
  EXPECT_EQ(list.findVolumeByDevice(makedev(240, 18))->start, 65536u);
  // The two lookups do not overlap: 240:16 is the disk and finds no volume, while 240:17 is a
  // partition and finds no disk.
  EXPECT_EQ(list.findVolumeByDevice(makedev(240, 16)), nullptr);
  ASSERT_NE(list.findDiskByDevice(makedev(240, 16)), nullptr);
  EXPECT_EQ(list.findDiskByDevice(makedev(240, 16))->diskNumber, p1.diskNumber);
  EXPECT_EQ(list.findDiskByDevice(makedev(240, 17)), nullptr);
}

TEST(Targets, TableWithoutPartitionNodesIsReadThroughTheDisk) {
  // As a loop device attached without partition scanning: the kernel lists no partitions.
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  FakeSystem sys;
  FakeSystem::Disk d;
  d.image = image;
  sys.addDisk("sdq", 245, 0, d);
  TargetList list(sys.roots());
  ASSERT_EQ(list.refresh(), kOk);
  auto all = All(list);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].kind, TargetKind::kVolume);
  EXPECT_EQ(all[0].start, 2048u);
  EXPECT_EQ(all[0].fsName, "FAT32");
  // Without a partition node the volume's path is that of the whole disk, and start is what
  // locates it. Code that opens devicePath has to add the offset in this case, but not when the
  // path is a partition's own node.
  EXPECT_EQ(all[0].devicePath, sys.roots().dev + "/sdq");
  EXPECT_EQ(all[1].kind, TargetKind::kGap);
  EXPECT_EQ(all[2].fsName, "NTFS");
  EXPECT_EQ(all[2].partitionNumber, 2u);
  EXPECT_EQ(all[3].kind, TargetKind::kGap);
}

TEST(Targets, DeviceThisUserMayNotOpenIsProbedThroughTheOpener) {
  // A card outside this user's rights: without a descriptor the listing knows only what sysfs
  // says; with the one UDisks2 handed out (here: opened while the file could still be read),
  // it reads the table and the file systems through it, as a scan would.
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  test::ScratchDir dir("locked");
  const fs::path locked = dir.path() / "disk.img";
  fs::copy_file(image, locked);
  // The order matters: permissions are checked when a file is opened, so a descriptor obtained now
  // keeps working after the mode drops to 0. Opening after the chmod could fail.
  const UniqueFd held = UniqueFd::Open(locked.string(), O_RDONLY);
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Root would pass the mode bits regardless, which would make the "no descriptor" round readable.
  // The guard has to be in force during both refreshes, hence its scope is the whole test.
  test::WithoutFileRights noRights;
  if (!noRights.ok()) GTEST_SKIP() << "root's file capabilities cannot be dropped here";
  FakeSystem sys;
  FakeSystem::Disk d;
  // addDisk() can still work out the size, since file_size() needs no read permission on the file
  // itself.
  d.image = locked;
  d.removable = true;
  sys.addDisk("sdr", 246, 0, d);
  const std::string node = sys.roots().dev + "/sdr";
  for (const bool opener : {false, true}) {
    SCOPED_TRACE(opener ? "descriptor held" : "no descriptor");
    std::vector<std::string> asked;
    if (opener)
      SetDeviceOpener([&](const std::string& p) {
        asked.push_back(p);
        // Hands out a duplicate, because the UniqueFd given away closes what it owns. Passing
        // held's own number would close it after the first probe and break any further one.
        return UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0));
      });
    TargetList list(sys.roots());
    ASSERT_EQ(list.refresh(), kOk);
    const auto all = All(list);
    // The opener captures asked by reference, and asked dies at the end of this round. It is
    // cleared before the assertions below, which may return early and would otherwise leave it
    // installed with a dangling reference.
    SetDeviceOpener({});
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(list.disk(all[0].diskNumber));
    EXPECT_EQ(list.disk(all[0].diskNumber)->readable, opener);
    // With no way to read the device there is no table or file system to report, so the disk is
    // still offered, but as a single whole-disk target without a file system name.
    if (!opener) {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].kind, TargetKind::kWholeDisk);
      EXPECT_EQ(all[0].fsName, "");
      continue;
    }
    EXPECT_NE(std::find(asked.begin(), asked.end(), node), asked.end());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].fsName, "FAT32");
    EXPECT_EQ(all[2].fsName, "NTFS");
  }
}

TEST(Targets, RemovableTestAndWholeDevices) {
  auto fat16 = test::Fixture("storage_fat16.img");
  auto gpt = test::Fixture("storage_gpt_disk.img");
  if (fat16.empty() || gpt.empty()) GTEST_SKIP() << "storage fixtures not made";
  FakeSystem sys;
  FakeSystem::Disk card;  // a blank SD card: nothing on it
  card.mmcType = "SD";
  card.model = "SD16G";
  card.size512 = 16384;
  card.devicesPath = "platform/mmc0/mmc_host/mmc0/mmc0:aaaa";
  sys.addDisk("mmcblk0", 241, 0, card);

  // Copies the blank card and changes the type and path, so the differing result for removability
  // comes from "MMC" against "SD" and not from the size or the model.
  FakeSystem::Disk emmc = card;  // the machine's own eMMC: not removable, boot areas skipped
  emmc.mmcType = "MMC";
  emmc.devicesPath = "platform/mmc1/mmc_host/mmc1/mmc1:0001";
  sys.addDisk("mmcblk1", 241, 8, emmc);
  sys.addDisk("mmcblk1boot0", 241, 16, emmc);

  FakeSystem::Disk stick;  // a USB stick formatted without a partition table
  stick.image = fat16;
  stick.devicesPath = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
  sys.addDisk("sdc", 242, 32, stick);

  FakeSystem::Disk reader;  // a card reader with no card in it
  reader.removable = true;
  reader.size512 = 0;
  sys.addDisk("sdd", 242, 48, reader);

  FakeSystem::Disk gptDisk;
  gptDisk.image = gpt;
  gptDisk.removable = true;
  auto dir = sys.addDisk("sde", 242, 64, gptDisk);
  sys.addPartition(dir, "sde1", 1, 2048, 16384, 242, 65);
  sys.addPartition(dir, "sde2", 2, 34816, 16384, 242, 66);

  FakeSystem::Disk other;  // not disks: RAM, zram, CD-ROM, a loop device without a file
  // A size above zero makes sure these are refused for what they are and not as devices without a
  // medium.
  other.size512 = 100;
  sys.addDisk("zram0", 243, 0, other);
  sys.addDisk("sr0", 243, 1, other);
  sys.addDisk("loop3", 243, 2, other);

  TargetList list(sys.roots());
  ASSERT_EQ(list.refresh(), kOk);
  // Nine entries were added. The boot area, the empty reader, zram0, sr0 and loop3 drop out, which
  // leaves mmcblk0, mmcblk1, sdc and sde.
  ASSERT_EQ(list.disks().size(), 4u);
  // The pointers refer to the list's own records, so the list must not be refreshed while byName
  // is in use.
  std::map<std::string, const DiskInfo*> byName;
  for (const auto& [n, d] : list.disks()) byName[d.name] = &d;
  // Must come before the lookups below: operator[] on a missing name would insert a null pointer,
  // and the test would crash instead of failing.
  ASSERT_TRUE(byName.count("mmcblk0") && byName.count("mmcblk1") && byName.count("sdc") &&
              byName.count("sde"));
  EXPECT_TRUE(byName["mmcblk0"]->removable) << "SD card";
  EXPECT_EQ(byName["mmcblk0"]->bus, "sd");
  EXPECT_FALSE(byName["mmcblk1"]->removable) << "eMMC system disk";
  EXPECT_TRUE(byName["sdc"]->removable) << "on a USB bus";
  EXPECT_EQ(byName["sdc"]->bus, "usb");
  EXPECT_TRUE(byName["sde"]->removable) << "removable flag";
  EXPECT_TRUE(IsRemovableDisk(byName["sdc"]->diskNumber));
  EXPECT_FALSE(IsRemovableDisk(byName["mmcblk1"]->diskNumber));

  const auto& blank = list.byDisk().at(byName["mmcblk0"]->diskNumber);
  // 16,384 sectors would be long enough for a gap, but a disk with neither table nor file system
  // is one whole-disk target from sector 0, not a gap from sector 63.
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].kind, TargetKind::kWholeDisk);
  EXPECT_EQ(blank[0].start, 0u);
  EXPECT_EQ(blank[0].length, 16384u);
  EXPECT_EQ(blank[0].partitionType, 0);
  EXPECT_GE(blank[0].driveLetter, 1);

  const auto& superfloppy = list.byDisk().at(byName["sdc"]->diskNumber);
  ASSERT_EQ(superfloppy.size(), 1u);
  EXPECT_EQ(superfloppy[0].kind, TargetKind::kVolume);
  EXPECT_EQ(superfloppy[0].start, 0u);
  EXPECT_EQ(superfloppy[0].fsName, "FAT16");
  EXPECT_EQ(superfloppy[0].label, "KEST16");
  EXPECT_EQ(superfloppy[0].partitionType, 6);

  // sde1 (2048 + 16384), a gap of 16,384 sectors (more than a cylinder), sde2, a gap to 64 MiB.
  const auto& gptTargets = list.byDisk().at(byName["sde"]->diskNumber);
  ASSERT_EQ(gptTargets.size(), 4u);
  EXPECT_EQ(gptTargets[0].fsName, "FAT16");
  // The detected file system decides the type: FAT16 gives 6 although the partition comes from a
  // GPT. The second partition holds nothing recognisable and falls back to 0xEE.
  EXPECT_EQ(gptTargets[0].partitionType, 6);
  EXPECT_EQ(gptTargets[1].kind, TargetKind::kGap);
  EXPECT_EQ(gptTargets[1].start, 18432u);
  EXPECT_EQ(gptTargets[2].partitionNumber, 2u);
  EXPECT_EQ(gptTargets[2].fsName, "");
  EXPECT_EQ(gptTargets[2].partitionType, 0xEE) << "a wiped GPT partition is still listed";
  EXPECT_EQ(gptTargets[3].kind, TargetKind::kGap);
  EXPECT_EQ(byName["sde"]->tableType, "gpt");
}

TEST(Targets, NumbersStayWhenADiskArrivesOrLeaves) {
  FakeSystem sys;
  FakeSystem::Disk blank;
  blank.size512 = 40000;
  blank.removable = true;
  sys.addDisk("sdk", 244, 0, blank);
  sys.addDisk("sdm", 244, 32, blank);
  TargetList list(sys.roots());
  ASSERT_EQ(list.refresh(), kOk);
  auto before = All(list);
  ASSERT_EQ(before.size(), 2u);

  // A card that sorts first by name arrives later: the others keep disk and running numbers.
  sys.addDisk("sdj", 244, 64, blank);
  ASSERT_EQ(list.refresh(), kOk);
  auto after = All(list);
  ASSERT_EQ(after.size(), 3u);
  // Old entries are matched by device path, because that is the identity that must keep its
  // numbers. Positions in the list are not compared.
  for (const ScanTarget& old : before) {
    auto it = std::find_if(after.begin(), after.end(),
                           [&](const ScanTarget& t) { return t.devicePath == old.devicePath; });
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->diskNumber, old.diskNumber);
    EXPECT_EQ(it->driveLetter, old.driveLetter);
  }
  const ScanTarget& newcomer = after.back();
  EXPECT_EQ(newcomer.devicePath, sys.roots().dev + "/sdj") << "new disk numbers come last";
  EXPECT_GT(newcomer.diskNumber, before.back().diskNumber);
  EXPECT_GT(newcomer.driveLetter, before.back().driveLetter);

  // The iterator walks the same order as allTargets.
  list.rewind();
  // Walks until nextTarget() reports the end. The bound check inside the loop stops a walk that
  // yields too many entries before it indexes past after, and the count afterwards catches one
  // that yields too few. A further call at the end must keep returning false.
  ScanTarget t;
  size_t n = 0;
  while (list.nextTarget(&t)) {
    ASSERT_LT(n, after.size());
    EXPECT_EQ(t.driveLetter, after[n++].driveLetter);
  }
  EXPECT_EQ(n, after.size());
  EXPECT_FALSE(list.nextTarget(&t));

  sys.removeDisk("sdk");
  // Returns the entries of the given list that are no longer present. It also re-reads the tree,
  // since the list holds two targets afterwards without another refresh() here.
  auto gone = list.changedTargets(after);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].devicePath, sys.roots().dev + "/sdk");
  EXPECT_EQ(All(list).size(), 2u);
}

TEST(Targets, MissingSysfsFailsWithAnEmptyList) {
  SystemRoots roots;
  // Only the sysfs root is replaced. A missing tree has to be reported as an error, so that it can
  // be told from a machine that has no disks.
  roots.sysfs = "/nonexistent-kestrune-sysfs";
  TargetList list(roots);
  EXPECT_EQ(list.refresh(), kPathNotFound);
  EXPECT_TRUE(All(list).empty());
}

TEST(Targets, MountInfoParsing) {
  test::ScratchDir dir("mountinfo");
  const auto p = dir.path() / "mountinfo";
  std::ofstream(p)
      << "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw\n"
         "garbage line\n"
         "37 35 8:17 / /media/card rw shared:5 - vfat /dev/sdb1 rw\n"
         "38 35 0:55 / /media/ntfs rw - fuseblk /dev/sdb2 rw\n"
         "39 35 8:18 / /no/separator rw\n";
  auto m = ReadMountInfo(p.string());
  // Five lines go in and three come out: the garbage line and the last one, which has no " - "
  // separator, are skipped without ending the parse. The kernel writes a space in a path as the
  // octal escape \040, which must come back as a space.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mountPoint, "/mnt/with space");
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].device, makedev(98, 0));
  EXPECT_EQ(m[1].fsType, "vfat");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[2].device, makedev(0, 55));
}

TEST(Targets, PartitionTypeMapping) {
  // A recognised NTFS or FAT overrides the type in the table: NTFS in an entry marked 0x83 is 7,
  // and FAT32 in one marked 0x06 is 11. Other file systems keep the MBR type, or get 0xEE when the
  // last argument says the disk has a GPT.
  EXPECT_EQ(PartitionTypeFor("ntfs", "", 0x83, false), 7);
  EXPECT_EQ(PartitionTypeFor("vfat", "FAT32", 0x06, false), 11);
  EXPECT_EQ(PartitionTypeFor("vfat", "FAT16", 0x0C, false), 6);
  EXPECT_EQ(PartitionTypeFor("vfat", "FAT12", 0, true), 6);
  EXPECT_EQ(PartitionTypeFor("ext4", "1.0", 0x83, false), 0x83);
  EXPECT_EQ(PartitionTypeFor("", "", 0, true), 0xEE);
  EXPECT_EQ(PartitionTypeFor("ext4", "", 0, true), 0xEE);
}

// The real machine: a read-only loop device with a partition table is listed as a disk with
// its two partitions, through the real sysfs, /dev and mountinfo.
TEST(Targets, RealLoopDeviceWithPartitions) {
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  test::LoopDevice loop(image.string(), true);
  if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.whyNot();
  // Default roots, so this enumerates the actual machine. Other disks may be listed too, which is
  // why the test picks out its own by the loop device's name.
  TargetList list;
  ASSERT_EQ(list.refresh(), kOk);
  const std::string name = fs::path(loop.device()).filename().string();
  const DiskInfo* disk = nullptr;
  for (const auto& [n, d] : list.disks())
    if (d.name == name) disk = &d;
  ASSERT_NE(disk, nullptr) << name << " not listed";
  EXPECT_EQ(disk->sizeBytes, 64u << 20);
  EXPECT_EQ(disk->bus, "loop");
  const auto& targets = list.byDisk().at(disk->diskNumber);
  std::vector<const ScanTarget*> volumes;
  for (const ScanTarget& t : targets)
    if (t.kind == TargetKind::kVolume) volumes.push_back(&t);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0]->fsName, "FAT32");
  EXPECT_EQ(volumes[0]->start, 2048u);
  EXPECT_EQ(volumes[1]->fsName, "NTFS");
  // With partition nodes (partscan) the volume is its node, otherwise read through the disk.
  EXPECT_TRUE(volumes[1]->devicePath == loop.device() + "p2" ||
              volumes[1]->devicePath == loop.device())
      << volumes[1]->devicePath;
  EXPECT_EQ(targets.size(), 4u) << "two partitions and two gaps";
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A real FUSE mount: ntfs-3g over a read-only loop device. The listing must find the mount
// (FUSE mounts are matched by their source device) and take its figures from statvfs.
TEST(Targets, RealNtfs3gMountIsFound) {
  auto image = test::Fixture("storage_ntfs.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_ntfs.img not made";
  if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/fuse";
  if (std::system("command -v ntfs-3g >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ntfs-3g";
  test::LoopDevice loop(image.string());
  if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.whyNot();
  test::ScratchDir dir("ntfs3g");
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directories(mnt);
  // The mount is read-only to match the loop device, which is attached with -r. A failure here
  // skips the test, since it says nothing about the listing.
  const std::string mount = "ntfs-3g -o ro '" + loop.device() + "' '" + mnt.string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "ntfs-3g could not mount " << loop.device();
  // Unmounts on each way out, including an assertion that returns early. Locals are destroyed in
  // reverse order, so this runs before the scratch folder and the loop device go; it must stay
  // declared after both, or the device would be detached while still mounted.
  struct Unmount {
    std::string cmd;
    ~Unmount() {
      if (std::system(cmd.c_str()) != 0) { /* reported by the next test run */
      }
    }
  } unmount{"umount '" + mnt.string() + "' 2>/dev/null"};

  TargetList list;
  ASSERT_EQ(list.refresh(), kOk);
  const std::string name = fs::path(loop.device()).filename().string();
  const ScanTarget* volume = nullptr;
  // The image has no partition table, so the volume covers the whole loop device and carries the
  // device's own path. Searching by path finds it among the machine's other disks.
  for (const auto& [n, targets] : list.byDisk())
    for (const ScanTarget& t : targets)
      if (t.devicePath == loop.device()) volume = &t;
  ASSERT_NE(volume, nullptr) << name << " not listed";
  EXPECT_EQ(volume->kind, TargetKind::kVolume);
  EXPECT_EQ(volume->fsName, "NTFS");
  EXPECT_EQ(volume->label, "KESTNTFS");
  EXPECT_EQ(volume->partitionType, 7);
  EXPECT_EQ(volume->mountPoint, mnt.string());
  // Free space strictly between zero and the total shows that the figures come from the mounted
  // file system; a gap, for comparison, reports free equal to total.
  EXPECT_GT(volume->freeBytes, 0u);
  EXPECT_LT(volume->freeBytes, volume->totalBytes);
  EXPECT_EQ(volume->usedBytes, volume->totalBytes - volume->freeBytes);
  EXPECT_GT(FreeBytesOfVolume(volume->driveLetter), 0u);
}

}  // namespace
}  // namespace kestrune
