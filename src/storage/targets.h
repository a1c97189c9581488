// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the user can scan: the partitions of every disk, the unallocated gaps between them,
// and whole disks that hold no partition, found through sysfs, /proc/self/mountinfo,
// libblkid and statvfs.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrune {

enum class TargetKind : uint8_t { kVolume, kGap, kWholeDisk };

// One listed volume, gap or whole disk.
struct ScanTarget {
  uint16_t driveLetter = 0;   // running number (Linux has no drive letters)
  uint8_t partitionType = 0;  // 7 NTFS, 11 FAT32, 6 FAT12/16, else the MBR byte; 0xEE GPT
  uint32_t diskNumber = 0;
  uint32_t partitionNumber = 0;  // 0 for gaps and whole disks
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t start = 0;      // first sector on the disk, in the disk's logical sectors
  uint64_t length = 0;     // in the same sectors
  std::string fsName;      // "NTFS", "FAT32", "FAT16", "ext4", ...; empty when unknown
  std::string volumeRoot;  // the volume's block device (its identity on Linux)
  std::string label;

  // Linux extras.
  TargetKind kind = TargetKind::kVolume;
  std::string devicePath;  // partition node; the disk node for gaps and whole disks
  std::string diskDevicePath;
  std::string mountPoint;     // first mount of the volume, empty when not mounted
  dev_t deviceNumber = 0;     // major:minor of devicePath (0 when unknown)
  uint32_t sectorSize = 512;  // the disk's logical sector size
};

// One whole disk as the enumeration saw it.
struct DiskInfo {
  uint32_t diskNumber = 0;
  std::string name;  // sysfs name: "sdb", "mmcblk0"
  std::string devicePath;
  std::string model;
  std::string bus;  // "usb", "sd", "mmc", "nvme", "virtio", "loop", "" (other)
  uint64_t sizeBytes = 0;
  uint32_t sectorSize = 512;
  bool removable = false;
  dev_t deviceNumber = 0;
  std::string tableType;  // "dos", "gpt", or empty
  bool readable = false;  // the device could be opened for probing
};

// Where the enumeration looks; tests point these at fixture trees.
struct SystemRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
};

class TargetList {
 public:
  explicit TargetList(SystemRoots roots = {});

  // Rebuilds the list. Fails (kPathNotFound, empty list) only when the sysfs block folder
  // cannot be read; disks that cannot be probed keep what sysfs says about them.
  int32_t refresh();

  // Iterates in ascending disk number, then by start; false at the end.
  bool nextTarget(ScanTarget* out);
  void rewind() { cursorDisk_ = 0, cursorIndex_ = 0, cursorStarted_ = false; }
  void allTargets(std::vector<ScanTarget>* out) const;
  // Refreshes, then gives those targets of `earlier` of which no target with the same disk
  // number and start exists any more.
  std::vector<ScanTarget> changedTargets(const std::vector<ScanTarget>& earlier);

  const std::map<uint32_t, std::vector<ScanTarget>>& byDisk() const { return targets_; }
  const std::map<uint32_t, DiskInfo>& disks() const { return disks_; }
  const DiskInfo* disk(uint32_t diskNumber) const;
  const ScanTarget* findByLetter(uint16_t letter) const;
  // The disk or partition whose block device has this device number (nullptr when none).
  const DiskInfo* findDiskByDevice(dev_t device) const;
  const ScanTarget* findVolumeByDevice(dev_t device) const;

  bool isRemovable(uint32_t diskNumber) const;
  const SystemRoots& roots() const { return roots_; }

 private:
  SystemRoots roots_;
  std::map<uint32_t, std::vector<ScanTarget>> targets_;
  std::map<uint32_t, DiskInfo> disks_;
  uint32_t cursorDisk_ = 0;
  size_t cursorIndex_ = 0;
  bool cursorStarted_ = false;
};

// The last enumeration made in this process (by any TargetList's refresh).
struct EnumerationSnapshot {
  SystemRoots roots;
  std::vector<ScanTarget> targets;
  std::map<uint32_t, DiskInfo> disks;
};
EnumerationSnapshot LastEnumeration();

// Queries about the last enumeration made in this process (by any TargetList), and about
// devices and files directly.
bool IsRemovableDisk(uint32_t diskNumber);
// Length in bytes of the disk (its kernel size), 0 when it cannot be read.
uint64_t DiskLength(uint32_t diskNumber);
// The file-system name of the target with this running number ("" when unknown).
std::string FileSystemNameOfVolume(uint16_t driveLetter);
// Size of a file (0 when it cannot be read); a block device is sized by the kernel.
uint64_t FileSizeOf(const std::string& path);

// The partition type the enumeration gives a volume: 7 for ntfs, 11 for vfat FAT32, 6 for
// vfat FAT12/16, else the MBR type byte, and 0xEE for a GPT partition.
uint8_t PartitionTypeFor(const std::string& blkidType, const std::string& blkidVersion,
                         uint8_t mbrType, bool gpt);
// The label of the file system `sizeBytes` long at byte `offset` of an image file or device
// (whole when 0), as libblkid reads it; empty when it has none or cannot be read.
std::string VolumeLabelAt(const std::string& path, uint64_t offset, uint64_t sizeBytes);
// The name shown for a file system reported by libblkid ("NTFS", "FAT32", "ext4").
std::string FileSystemDisplayName(const std::string& blkidType, const std::string& blkidVersion);
// The file system (display name) and label that libblkid finds in `path` (an image file or a
// device, opened read-only) at `offset` for `size` bytes (0: to the end); false when none.
bool ProbeVolumeIn(const std::string& path, uint64_t offset, uint64_t size, std::string* fsName,
                   std::string* label);

// What sysfs says of the block device `name` under `blockRoot` (/sys/block): all of its
// DiskInfo but the disk number and what opening the device tells (readable, table type).
// False when it is no disk to offer: a kind of device that is not listed, an NVMe multipath
// path, or a drive without a medium.
bool ReadSysfsDisk(const std::string& blockRoot, const std::string& name,
                   const std::string& devRoot, DiskInfo* out);

// One line of /proc/self/mountinfo.
struct MountEntry {
  dev_t device = 0;
  std::string root;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};
std::vector<MountEntry> ReadMountInfo(const std::string& path);
// The mount of the volume with this device number or node (nullptr when not mounted).
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, dev_t device,
                            const std::string& node);

}  // namespace kestrune
