// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/destination_checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "storage/targets.h"
#include "storage/whole_disk.h"

namespace kestrune {
namespace {

// The nearest folder of path that exists, made absolute and free of links.
std::filesystem::path NearestExisting(std::filesystem::path path) {
  // canonical fails on a path that does not exist, so each failure drops the last component: with
  // only /home/u present, /home/u/new/img ends at /home/u. The root is its own parent, which ends
  // the loop.
  std::error_code ec;
  path = std::filesystem::absolute(path, ec);
  while (!path.empty()) {
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) return real;
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return {};
}

// The match must end at a component boundary: /mnt/a holds /mnt/a/x but not /mnt/ab. The root
// needs its own case because its slash is already part of the mount point.
bool IsUnder(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

dev_t WholeDiskOfDevice(const std::string& devicePath) {
  struct stat st {};
  if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // A device the kernel lists nowhere counts as a disk of its own.
  return WholeDiskOf(st.st_rdev).value_or(st.st_rdev);
}

DestinationInfo DescribeDestination(const std::string& path, const std::string& mountinfo) {
  DestinationInfo out;
  const std::filesystem::path folder = NearestExisting(path);
  if (folder.empty()) return out;
  const std::string where = folder.string();
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0) return out;
  struct statvfs vfs {};
  if (::statvfs(where.c_str(), &vfs) == 0) {
    out.freeKnown = true;
    out.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  // The mount that holds the folder: the longest mount point above it.
  const std::vector<MountEntry> mounts = ReadMountInfo(mountinfo);
  const MountEntry* mount = nullptr;
  for (const MountEntry& m : mounts)
    if (IsUnder(where, m.mountPoint) && (!mount || m.mountPoint.size() >= mount->mountPoint.size()))
      mount = &m;
  dev_t volume = st.st_dev;
  if (major(volume) == 0 && mount) {
    // FUSE (ntfs-3g, exfat-fuse) and some others show a made-up device: the mount's source
    // names the real one.
    struct stat src {};
    volume = ::stat(mount->source.c_str(), &src) == 0 && S_ISBLK(src.st_mode) ? src.st_rdev : 0;
  }
  if (major(volume) != 0) out.disk = WholeDiskOf(volume).value_or(volume);
  // The enumeration knows FAT32 from FAT16; the mount table only says "vfat".
  for (const ScanTarget& t : LastEnumeration().targets)
    if (volume != 0 && t.deviceNumber == volume && !t.fsName.empty()) out.fsName = t.fsName;
  if (out.fsName.empty() && mount) {
    const std::string& type = mount->fsType;
    if (type == "vfat" || type == "msdos")
      out.fsName = "FAT32";  // the stricter limit of the two is FAT16's, checked below by size
    else if (type == "exfat")
      out.fsName = "exFAT";
    else if (type == "fuseblk" || type.rfind("fuse.", 0) == 0)
      out.fsName = "";
    else
      out.fsName = type;
  }
  return out;
}

bool OnScannedDevice(const DestinationInfo& destination, const std::vector<const TargetEntry*>& entries) {
  // 0 stands for an unknown disk on either side, so two unknowns must not count as a match.
  if (destination.disk == 0) return false;
  for (const TargetEntry* e : entries) {
    if (!e || !e->imagePath.empty()) continue;  // an image file: its own disk is not scanned
    const std::string& source = e->target.diskDevicePath.empty() ? e->target.devicePath : e->target.diskDevicePath;
    const dev_t disk = WholeDiskOfDevice(source);  // 0 for a whole-disk image standing in for a disk
    if (disk != 0 && disk == destination.disk) return true;
  }
  return false;
}

ImageRefusal CheckImageDestination(const DestinationInfo& destination, dev_t sourceDisk,
                                   uint64_t imageBytes) {
  // The source disk comes first, so it is reported even when size or space would refuse the image
  // as well.
  if (sourceDisk != 0 && destination.disk == sourceDisk) return ImageRefusal::kSourceDevice;
  const std::string& fs = destination.fsName;
  // "exFAT" contains "FAT" too and has to be excluded by name.
  const bool fat = fs.find("FAT") != std::string::npos && fs != "exFAT";
  // An image of 4294967295 bytes passes and one byte more is refused; on other FAT volumes exactly
  // 2147483648 bytes still pass.
  if (fat && fs.find("FAT32") != std::string::npos && imageBytes > kFat32FileLimit)
    return ImageRefusal::kFat32TooLarge;
  if (fat && fs.find("FAT32") == std::string::npos && imageBytes > kFatFileLimit)
    return ImageRefusal::kFatTooLarge;
  if (destination.freeKnown && destination.freeBytes <= imageBytes) return ImageRefusal::kNoSpace;
  return ImageRefusal::kNone;
}

const char* RefusalMessage(ImageRefusal refusal) {
  switch (refusal) {
    case ImageRefusal::kSourceDevice: return "MSG0218";
    case ImageRefusal::kFat32TooLarge: return "MSG0220";
    case ImageRefusal::kFatTooLarge: return "MSG0219";
    case ImageRefusal::kNoSpace: return "MSG0221";
    case ImageRefusal::kNone: break;
  }
  return nullptr;
}

}  // namespace kestrune
