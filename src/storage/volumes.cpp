// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/volumes.h"

#include <sys/statvfs.h>

#include "storage/sector_reader.h"
#include "storage/targets.h"

namespace kestrune {
namespace {

// Looks up a listed volume by its number in the last enumeration and answers from the entry found.
// FindTarget copies the first match into out and also hands back the snapshot, because
// FreeBytesOfVolume needs its mountinfo path to read the mount table again.
bool FindTarget(uint16_t driveLetter, EnumerationSnapshot& snap, ScanTarget* out) {
  snap = LastEnumeration();
  for (const ScanTarget& t : snap.targets)
    if (t.driveLetter == driveLetter) {
      *out = t;
      return true;
    }
  return false;
}

}  // namespace

uint64_t FreeBytesOfVolume(uint16_t driveLetter) {
  EnumerationSnapshot snap;
  ScanTarget t;
  if (!FindTarget(driveLetter, snap, &t) || t.kind != TargetKind::kVolume) return 0;
  // Asked afresh: a volume may have been mounted, unmounted or written since the listing.
  const std::vector<MountEntry> mounts = ReadMountInfo(snap.roots.mountinfo);
  const MountEntry* m = FindMount(mounts, t.deviceNumber, t.devicePath);
  struct statvfs sv {};
  if (!m || ::statvfs(m->mountPoint.c_str(), &sv) != 0) return 0;
  // The cast makes the product 64-bit. f_bfree also counts blocks reserved for root; 1000 free
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
}

std::string DevicePathOfVolume(uint16_t driveLetter) {
  EnumerationSnapshot snap;
  ScanTarget t;
  return FindTarget(driveLetter, snap, &t) ? t.devicePath : std::string();
}

void FlushVolume(uint16_t driveLetter) {
  const std::string path = DevicePathOfVolume(driveLetter);
  if (!path.empty()) FlushDevice(path);
}

}  // namespace kestrune
