// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/target_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/result_codes.h"
#include "lang/display_text.h"
#include "lang/language_manager.h"
#include "storage/disk_registry.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"
#include "storage/targets.h"

namespace kestrune {
namespace {

// Makes one entry that treats the whole image as a single volume. Setting imagePath is what marks
// it as an image for the rest of the program. If the reader cannot open the path, the entry is
// still returned, with its length and sector size left at their defaults, so callers check that
// the path is readable themselves.
std::unique_ptr<TargetEntry> ImageEntry(const std::string& path) {
  auto e = std::make_unique<TargetEntry>();
  e->imagePath = path;
  e->target.driveLetter = NextRunningNumber();
  e->target.kind = TargetKind::kVolume;
  e->target.devicePath = path;
  SectorReader r;
  if (r.OpenImageReader(path) == kOk) {
    e->target.length = r.totalSectors();
    e->target.sectorSize = r.deviceSectorSize();
  }
  return e;
}

// A whole-disk image: its partitions and gaps, each scanned as a partition of a disk that the
// image file stands in for.
bool ImagePartitions(const std::string& path, std::vector<std::unique_ptr<TargetEntry>>& out) {
  // Every false return comes before the first push_back, so on false the list is unchanged and the
  // caller can add a single-volume entry instead.
  SectorReader reader;
  if (reader.OpenImageReader(path) != kOk) return false;
  // An image file has 512-byte sectors; a device given as an image, its own.
  const uint32_t sectorSize = reader.deviceSectorSize();
  DiskLayout layout;
  if (ReadDiskLayout(reader, sectorSize, &layout) != kOk || layout.scheme == TableScheme::kNone)
    return false;
  // A table that lists only gaps is not taken as a partitioned disk; such an image is read as one
  // volume.
  const bool anyPartition =
      std::any_of(layout.entries.begin(), layout.entries.end(),
                  [](const LayoutEntry& e) { return e.kind == LayoutKind::kPartition; });
  if (!anyPartition) return false;
  // Registered only once the layout has proved usable. The number stands for the image wherever a
  // partition entry needs its disk, since imagePath stays empty on these entries.
  const uint32_t disk = RegisterImageAsDisk(path);
  for (const LayoutEntry& l : layout.entries) {
    ScanTarget t;
    const bool gap = l.kind == LayoutKind::kGap;
    t.kind = gap ? TargetKind::kGap : TargetKind::kVolume;
    if (!gap) {
      t.partitionNumber = l.partition.number;
      t.partitionType = l.partition.mbrType;
    }
    t.start = l.partition.start;
    t.length = l.partition.length;
    t.diskNumber = disk;
    // Derived from the disk and the start sector, unlike the fresh number a single-volume image
    // gets.
    t.driveLetter = RunningNumberFor(disk, t.start);
    // A name such as "card.img partition 1" or "card.img gap", not a path that can be opened;
    // diskDevicePath keeps the real one.
    t.devicePath = path + (gap ? " gap" : " partition " + std::to_string(t.partitionNumber));
    t.diskDevicePath = path;
    t.sectorSize = sectorSize;
    // Start and length count sectors, so 2048 sectors of 512 bytes give 1048576 bytes.
    t.totalBytes = t.freeBytes = t.length * sectorSize;
    auto e = std::make_unique<TargetEntry>();
    e->target = t;
    out.push_back(std::move(e));
  }
  return true;
}

}  // namespace

// Chooses the advice by cause: any code but access denied gets the plain sentence with the reason,
// and a denial is split by whether the process is root and whether the path is a regular file.
std::string OpenFailureText(const std::string& path, int32_t code) {
  // The language in use says it; the English words stand in when no language file is found.
  auto say = [&](const char* key, const char* english) {
    const std::string& text = CLanguageManager::Instance().text("Cli", key);
    // The arguments are the path, then the reason. The access texts use only the path, so a
    // translation has to keep the path as its first placeholder.
    return FormatText(text.empty() ? english : text, {path, ResultText(code)});
  };
  if (code != kAccessDenied) return say("CannotOpen", "cannot open %s: %s");
  if (::geteuid() == 0)
    return say("BlockedForRoot",
               "cannot open %s: access denied even for root (the device is blocked for this "
               "process, for example by a container or a security policy)");
  // An image file is a matter of its own permissions; a device one of the "disk" group.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return say("FileAccess",
               "cannot open %s: this user may not read the file (its permissions do not allow "
               "it; see ls -l)");
  return say("DiskAccess",
             "cannot open %s: reading a disk needs root or membership of the \"disk\" group: "
             "run the command with sudo, or add yourself to the group (sudo usermod -aG disk "
             "$USER, then log out and in again)");
}

// An empty list means the image could not be opened; an image without usable partitions gives
// exactly one entry.
std::vector<std::unique_ptr<TargetEntry>> ImageTargets(const std::string& path) {
  std::vector<std::unique_ptr<TargetEntry>> out;
  SectorReader probe;
  if (probe.OpenImageReader(path) != kOk) return out;
  if (!ImagePartitions(path, out)) out.push_back(ImageEntry(path));
  return out;
}

// Tries the name as a target number, then as a regular file, then as a block device. For a device,
// listed disks come before listed volumes, and an unlisted one is read as an image. On failure the
// list is empty and the code says why; on success *message is left as it was.
int32_t ResolveTargets(const std::string& target, std::vector<std::unique_ptr<TargetEntry>>& out,
                       std::string* message) {
  out.clear();
  auto fail = [&](int32_t code, std::string text) {
    if (message) *message = std::move(text);
    out.clear();
    return code;
  };
  const bool number =
      !target.empty() && target.find_first_not_of("0123456789") == std::string::npos;
  struct stat st {};
  // An existing file whose name is all digits wins over the target number, so a file called "12"
  // in the current folder is opened as an image.
  if (number && ::stat(target.c_str(), &st) != 0) {
    TargetList list;
    list.refresh();
    // Five digits at most keep stoul from overflowing. Longer input becomes 0x10000, one past the
    // 16-bit range, and is refused below together with values such as 70000; without that check
    // the cast would wrap 65539 to 3.
    const unsigned long n = target.size() <= 5 ? std::stoul(target) : 0x10000;
    const ScanTarget* t = n <= 0xFFFF ? list.findByLetter(static_cast<uint16_t>(n)) : nullptr;
    if (!t)
      return fail(kInvalidParameter, "no target number " + target + " (see kestrune-cli list --all)");
    auto e = std::make_unique<TargetEntry>();
    e->target = *t;
    out.push_back(std::move(e));
    return kOk;
  }
  if (::stat(target.c_str(), &st) != 0) {
    // errno is saved first, because composing the message makes system calls that may change it.
    const int32_t code = FromErrno(errno);
    return fail(code, OpenFailureText(target, code));
  }
  if (S_ISREG(st.st_mode)) {
    // Checked here because the image helpers do not report a failed open: an unreadable file would
    // otherwise end as an entry without a length, and with kOk.
    if (::access(target.c_str(), R_OK) != 0) {
      const int32_t code = FromErrno(errno);
      return fail(code, OpenFailureText(target, code));
    }
    if (!ImagePartitions(target, out)) out.push_back(ImageEntry(target));
    return kOk;
  }
  if (!S_ISBLK(st.st_mode))
    return fail(kNotSupported, target + " is neither an image file nor a block device");
  TargetList list;
  list.refresh();
  // Compared by device number, not by name, so a symbolic link to a disk finds the same entry. A
  // whole disk expands to all its listed targets, gaps included.
  if (const DiskInfo* d = list.findDiskByDevice(st.st_rdev)) {
    auto it = list.byDisk().find(d->diskNumber);
    if (it != list.byDisk().end())
      for (const ScanTarget& t : it->second) {
        auto e = std::make_unique<TargetEntry>();
        e->target = t;
        out.push_back(std::move(e));
      }
  } else if (const ScanTarget* t = list.findVolumeByDevice(st.st_rdev)) {
    auto e = std::make_unique<TargetEntry>();
    e->target = *t;
    out.push_back(std::move(e));
  } else {
    // A block device the enumeration does not list (device-mapper, md): read it as an image.
    out.push_back(ImageEntry(target));
  }
  // Reached when a listed disk has no targets; the other branches add exactly one entry.
  if (out.empty()) return fail(kPathNotFound, "nothing to scan on " + target);
  // A device that cannot be read says so now, in one line, instead of failing inside the scan.
  SectorReader probe;
  // The first entry is enough, as all of them lie on the same device. Partitions are tested
  // through their whole disk, and the name as typed stands in when the disk has no known path.
  const std::string& disk = out.front()->imagePath.empty()
                                ? DiskDevicePath(out.front()->target.diskNumber)
                                : out.front()->imagePath;
  const std::string& opened = disk.empty() ? target : disk;
  if (int32_t rc = probe.OpenDevicePath(opened); rc != kOk)
    return fail(rc, OpenFailureText(opened, rc));
  return kOk;
}

}  // namespace kestrune
