// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/targets.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/result_codes.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "storage/disk_registry.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"

namespace kestrune {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSysfsSectorBytes = 512;  // sysfs start/size are always 512-byte units
constexpr uint8_t kTypeNtfs = 7;
constexpr uint8_t kTypeFat32 = 11;
constexpr uint8_t kTypeFat = 6;
constexpr uint8_t kTypeGpt = 0xEE;
constexpr size_t kMaxSysfsValue = 4096;

// Guards gSnapshot, which refreshes and queries may touch from different threads.
std::mutex gSnapshotMu;
// Replaced as a whole by each refresh of whichever TargetList ran last, so its targets and disks
// come from the same pass.
EnumerationSnapshot gSnapshot;

// First line of a small sysfs attribute, without the line end; empty when unreadable.
std::string ReadAttr(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  if (line.size() > kMaxSysfsValue) line.resize(kMaxSysfsValue);
  // Some attributes are padded with blanks, as SCSI vendor names are: "ATA     " becomes "ATA", so
  // that comparing and joining names works.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.pop_back();
  return line;
}

// Gives 0 for a missing, non-numeric or overflowing value, so callers treat 0 as "not known".
uint64_t ReadAttrU64(const fs::path& p) {
  const std::string s = ReadAttr(p);
  if (s.empty()) return 0;
  // strtoull reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  return errno == 0 && end != s.c_str() ? v : 0;
}

// "8:16" → dev_t; 0 when malformed.
dev_t ParseDevNumber(const std::string& s) {
  unsigned maj = 0, min = 0;
  char extra = 0;
  // The extra %c catches trailing characters: "8:16" converts two fields and passes, "8:16x"
  // converts three and "8" only one, and both are refused.
  if (std::sscanf(s.c_str(), "%u:%u%c", &maj, &min, &extra) != 2) return 0;
  return makedev(maj, min);
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMount(const std::string& s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three digits must follow the backslash inside the string; otherwise it is copied as it
    // stands. "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A whole disk the enumeration offers: real disks, SD/MMC cards (not their boot and RPMB
// areas), NVMe, virtio and loop devices that have a backing file. CD-ROMs, RAM disks, zram,
// device-mapper and md devices are not disks here.
bool IsCandidateDisk(const std::string& name, const fs::path& dir) {
  auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
  if (starts("mmcblk"))
    return name.find("boot") == std::string::npos && name.find("rpmb") == std::string::npos;
  // Loop nodes exist even when nothing is attached to them; the backing_file attribute is there
  // only while one is in use.
  if (starts("loop")) return fs::exists(dir / "loop" / "backing_file");
  return starts("sd") || starts("nvme") || starts("vd") || starts("hd") || starts("xvd");
}

std::string DevNodeName(const std::string& sysfsName) {
  std::string s = sysfsName;
  std::replace(s.begin(), s.end(), '!', '/');  // cciss!c0d0 → /dev/cciss/c0d0
  return s;
}

struct Probe {
  std::string type, version, label;
};

// libblkid over our own read-only descriptor, so that nothing here can open a device for
// writing; `offset`/`size` select a partition inside a whole disk.
bool ProbeFileSystem(int fd, uint64_t offset, uint64_t size, Probe* out) {
  // A size of 0 makes libblkid probe from the offset to the end of the device. Returns true only
  // when a type was found; version and label are extras that may stay empty.
  blkid_probe pr = blkid_new_probe();
  if (!pr) return false;
  bool found = false;
  if (blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size)) == 0) {
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(
        pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(pr, 0);
    // Only 0 is a clear answer. The safe probe returns other values when it finds nothing, fails,
    // or sees signatures of several file systems at once, and then no type is reported rather than
    // a doubtful one.
    if (blkid_do_safeprobe(pr) == 0) {
      const char* v = nullptr;
      size_t len = 0;
      if (blkid_probe_lookup_value(pr, "TYPE", &v, &len) == 0 && v) {
        // The value belongs to the probe and goes away with blkid_free_probe, so it is copied into
        // the string here.
        out->type = v;
        found = true;
      }
      if (blkid_probe_lookup_value(pr, "VERSION", &v, &len) == 0 && v) out->version = v;
      if (blkid_probe_lookup_value(pr, "LABEL", &v, &len) == 0 && v) out->label = v;
    }
  }
  blkid_free_probe(pr);
  return found;
}

// A device or partition node opened for probing, closed when done. A device this user may not
// open is probed through the read-only descriptor the device opener holds for it (UDisks2's,
// in the desktop program), as a scan would read it; nothing here asks for one.
struct OpenFd {
  UniqueFd owned;
  int fd = -1;
  explicit OpenFd(const std::string& path) : owned(OpenForReading(path, false)), fd(owned.get()) {}
};

}  // namespace

bool ProbeVolumeIn(const std::string& path, uint64_t offset, uint64_t size, std::string* fsName,
                   std::string* label) {
  OpenFd file(path);
  Probe probe;
  if (file.fd < 0 || !ProbeFileSystem(file.fd, offset, size, &probe)) return false;
  if (fsName) *fsName = FileSystemDisplayName(probe.type, probe.version);
  if (label) *label = probe.label;
  return true;
}

// The kernel's device number finds ordinary mounts; FUSE mounts (ntfs-3g) carry an anonymous
// 0:NN and are found by their source device. A mount of the volume's root beats a bind mount
// of one of its folders.
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, dev_t dev,
                            const std::string& node) {
  // The error_code overloads keep a path that cannot be resolved from throwing. The pointer
  // returned points into `mounts` and is good only while that vector is unchanged.
  std::error_code ec;
  const fs::path canonicalNode = fs::weakly_canonical(node, ec);
  const MountEntry* sub = nullptr;
  for (const MountEntry& m : mounts) {
    // 0 stands for an unknown number on both sides, so two unknowns must not count as a match.
    bool match = dev != 0 && m.device == dev;
    // Only absolute sources can be device nodes; names such as "tmpfs" would be resolved against
    // the working directory. Canonical paths let a symbolic link to the node match the node
    // itself.
    if (!match && !m.source.empty() && m.source[0] == '/')
      match = m.source == node || fs::weakly_canonical(m.source, ec) == canonicalNode;
    if (!match) continue;
    if (m.root == "/") return &m;
    // The first mount of a subfolder is kept as a fallback while the search for a mount of the
    // root goes on.
    if (!sub) sub = &m;
  }
  return sub;
}

namespace {

// Needs the target's length, sector size, device number and path, and must run after the probe
// results are stored, because it only fills in a file system that is still unknown. Without a
// mount the volume counts as fully used: its free space is unknown and stays 0.
void FillMountFigures(ScanTarget& t, const std::vector<MountEntry>& mounts) {
  const uint64_t partBytes = t.length * t.sectorSize;
  t.totalBytes = partBytes;
  t.freeBytes = 0;
  if (const MountEntry* m = FindMount(mounts, t.deviceNumber, t.devicePath)) {
    t.mountPoint = m->mountPoint;
    struct statvfs sv {};
    if (::statvfs(m->mountPoint.c_str(), &sv) == 0 && sv.f_blocks != 0) {
      // statvfs counts blocks in units of f_frsize: 1000 blocks of 4096 bytes with 250 free give
      // 4096000 bytes in total and 1024000 free, hence 3072000 used. A file system that reports no
      // blocks keeps the partition's size.
      t.totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
      t.freeBytes = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
    }
    // Without read access to the device, the mount still tells the file system.
    if (t.fsName.empty() && !m->fsType.empty() && m->fsType != "fuseblk") {
      // "fuseblk" is left out above because it names the FUSE transport, not the file system
      // behind it. The mount type carries no version, so vfat appears here as plain "FAT".
      t.fsName = FileSystemDisplayName(m->fsType, {});
      if (t.partitionType == 0) t.partitionType = PartitionTypeFor(m->fsType, {}, 0, false);
    }
  }
  // The values are unsigned, so a free figure above the total would wrap to a huge number; it
  // gives 0 instead.
  t.usedBytes = t.totalBytes >= t.freeBytes ? t.totalBytes - t.freeBytes : 0;
}

std::string BusOf(const fs::path& blockDir, const std::string& name) {
  std::error_code ec;
  // The entry in the block folder is normally a symbolic link; its resolved path runs through the
  // parent devices, where a USB host controller appears as a component like "usb1". The digit is
  // required so that other names beginning with "usb" do not match.
  const fs::path real = fs::canonical(blockDir, ec);
  if (!ec) {
    for (const auto& part : real) {
      const std::string c = part.string();
      if (c.rfind("usb", 0) == 0 && c.size() > 3 && std::isdigit(static_cast<unsigned char>(c[3])))
        return "usb";
    }
  }
  // The USB test comes first because a USB disk has an ordinary "sd" name. Other "sd" disks reach
  // the end and get an empty bus.
  if (name.rfind("mmcblk", 0) == 0) {
    const std::string type = ReadAttr(blockDir / "device" / "type");
    return type == "SD" ? "sd" : "mmc";
  }
  if (name.rfind("nvme", 0) == 0) return "nvme";
  if (name.rfind("vd", 0) == 0) return "virtio";
  if (name.rfind("loop", 0) == 0) return "loop";
  return {};
}

// "vendor model" as the disk gives them; an MMC card has its name in place of a model.
std::string DiskModel(const fs::path& dir) {
  std::string vendor = ReadAttr(dir / "device" / "vendor");
  if (vendor.rfind("0x", 0) == 0) vendor.clear();  // virtio and PCI give a numeric id here
  std::string model = ReadAttr(dir / "device" / "model");
  if (model.empty()) model = ReadAttr(dir / "device" / "name");  // MMC cards
  if (!vendor.empty() && model.rfind(vendor, 0) != 0)
    model = model.empty() ? vendor : vendor + " " + model;
  return model;
}

// Describes a stretch without a known file system, so all of it counts as free and the partition
// number stays 0. The device path and number are those of the whole disk.
ScanTarget BlankTarget(const DiskInfo& d, TargetKind kind, uint64_t start, uint64_t length) {
  ScanTarget t;
  t.kind = kind;
  t.diskNumber = d.diskNumber;
  t.start = start;
  t.length = length;
  t.sectorSize = d.sectorSize;
  t.totalBytes = t.freeBytes = length * d.sectorSize;
  t.devicePath = t.diskDevicePath = d.devicePath;
  t.deviceNumber = d.deviceNumber;
  return t;
}

}  // namespace

// A recognised file system outranks the partition scheme: NTFS on a GPT disk gives 7, while ext4
// gives 0xEE on GPT and the table's own type byte on an MBR disk.
uint8_t PartitionTypeFor(const std::string& blkidType, const std::string& blkidVersion,
                         uint8_t mbrType, bool gpt) {
  if (blkidType == "ntfs" || blkidType == "ntfs3") return kTypeNtfs;
  if (blkidType == "vfat") return blkidVersion == "FAT32" ? kTypeFat32 : kTypeFat;
  // exFAT shares the MBR type 0x07 with NTFS; the boot sector tells them apart.
  if (blkidType == "exfat") return kTypeNtfs;
  if (gpt) return kTypeGpt;
  return mbrType;
}

// Accepts mount types as well as libblkid names, hence "ntfs3". Other types pass through
// unchanged, so an empty type gives an empty name.
std::string FileSystemDisplayName(const std::string& blkidType, const std::string& blkidVersion) {
  if (blkidType == "ntfs" || blkidType == "ntfs3") return "NTFS";
  if (blkidType == "vfat") return blkidVersion.empty() ? "FAT" : blkidVersion;
  if (blkidType == "exfat") return "exFAT";
  return blkidType;
}

// A file that cannot be opened gives an empty list, and lines without the expected fields are
// skipped.
std::vector<MountEntry> ReadMountInfo(const std::string& path) {
  std::vector<MountEntry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields] - fstype source super
    std::istringstream ss(line);
    std::string id, parent, devs, root, mountPoint, opts, word;
    if (!(ss >> id >> parent >> devs >> root >> mountPoint >> opts)) continue;
    bool sep = false;
    // The number of optional fields varies from line to line, so the file system type can only be
    // found by looking for the lone "-".
    while (ss >> word)
      if (word == "-") {
        sep = true;
        break;
      }
    if (!sep) continue;
    MountEntry m;
    ss >> m.fsType >> m.source;
    m.device = ParseDevNumber(devs);
    // Unescaping comes after the line is split: a mount point with a blank in it would otherwise
    // fall apart into two fields.
    m.root = UnescapeMount(root);
    m.mountPoint = UnescapeMount(mountPoint);
    m.source = UnescapeMount(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

bool ReadSysfsDisk(const std::string& blockRoot, const std::string& name,
                   const std::string& devRoot, DiskInfo* out) {
  const fs::path dir = fs::path(blockRoot) / name;
  if (!IsCandidateDisk(name, dir)) return false;
  if (ReadAttr(dir / "hidden") == "1") return false;  // NVMe multipath paths behind a head
  const uint64_t size512 = ReadAttrU64(dir / "size");
  const dev_t devno = ParseDevNumber(ReadAttr(dir / "dev"));
  if (size512 == 0 || devno == 0) return false;  // a card reader without a card
  DiskInfo& d = *out;
  d.name = name;
  d.devicePath = (fs::path(devRoot) / DevNodeName(name)).string();
  d.deviceNumber = devno;
  d.sizeBytes = size512 * kSysfsSectorBytes;
  const uint64_t lss = ReadAttrU64(dir / "queue" / "logical_block_size");
  d.sectorSize = lss >= 512 && lss <= 65536 && lss % 512 == 0 ? static_cast<uint32_t>(lss) : 512;
  d.bus = BusOf(dir, name);
  d.removable = ReadAttr(dir / "removable") == "1" || d.bus == "usb" || d.bus == "sd";
  d.model = DiskModel(dir);
  return true;
}

namespace {

void Publish(EnumerationSnapshot snap) {
  std::lock_guard lock(gSnapshotMu);
  gSnapshot = std::move(snap);
}

// The entries of the sysfs block folder, in name order: numbers are given in that order the
// first time, so the usual machine lists sda before sdb. None when the folder cannot be read.
std::optional<std::vector<std::string>> BlockDeviceNames(const fs::path& blockRoot) {
  std::error_code ec;
  fs::directory_iterator it(blockRoot, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The disk's partition table, read through a copy of the probing descriptor (the reader
// closes what it is given).
PartitionTable ReadTableOf(int diskFd, const DiskInfo& d, uint64_t diskSectors) {
  PartitionTable table;
  if (diskFd < 0) return table;
  SectorReader reader;
  int dupFd = ::fcntl(diskFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd >= 0) {
    reader.Attach(std::make_unique<FdByteSource>(dupFd), diskSectors, d.sectorSize);
    ReadPartitionTable(reader, d.sectorSize, &table);
  }
  return table;
}

// A partition as sysfs gives it, in 512-byte units.
struct SysPart {
  std::string name;
  uint32_t number;
  uint64_t start512, size512;
  dev_t dev;
};

// The partitions as the kernel sees them.
std::vector<SysPart> KernelPartitions(const fs::path& dir) {
  std::vector<SysPart> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!fs::exists(e.path() / "partition")) continue;
    SysPart p{e.path().filename().string(),
              static_cast<uint32_t>(ReadAttrU64(e.path() / "partition")),
              ReadAttrU64(e.path() / "start"), ReadAttrU64(e.path() / "size"),
              ParseDevNumber(ReadAttr(e.path() / "dev"))};
    if (p.size512 != 0) parts.push_back(std::move(p));
  }
  return parts;
}

// The partitions of the table, in the units sysfs would give them; they have no node of their
// own, so they carry the disk's name and no device number.
std::vector<SysPart> TablePartitions(const PartitionTable& table, const DiskInfo& d,
                                     uint64_t diskSectors) {
  std::vector<SysPart> parts;
  for (const LayoutEntry& e : LayoutOf(table, diskSectors).entries)
    if (e.kind == LayoutKind::kPartition)
      parts.push_back({d.name, e.partition.number,
                       e.partition.start * d.sectorSize / kSysfsSectorBytes,
                       e.partition.length * d.sectorSize / kSysfsSectorBytes, 0});
  return parts;
}

// The file system of a partition: through its own node where it has one, else through the
// disk at the partition's place.
Probe ProbePartition(const std::string& node, bool hasNode, int diskFd, const SysPart& p) {
  Probe probe;
  bool probed = false;
  if (hasNode) {
    OpenFd part(node);
    if (part.fd >= 0) probed = ProbeFileSystem(part.fd, 0, 0, &probe);
  }
  if (!probed && diskFd >= 0)
    ProbeFileSystem(diskFd, p.start512 * kSysfsSectorBytes, p.size512 * kSysfsSectorBytes, &probe);
  return probe;
}

}  // namespace

std::string VolumeLabelAt(const std::string& path, uint64_t offset, uint64_t sizeBytes) {
  OpenFd f(path);
  Probe probe;
  if (f.fd < 0 || !ProbeFileSystem(f.fd, offset, sizeBytes, &probe)) return {};
  return probe.label;
}

namespace {

// The volume target of one partition; none for an extended-partition container, which is no
// volume (its logical partitions are listed).
std::optional<ScanTarget> PartitionTarget(const DiskInfo& d, const SysPart& p,
                                          const PartitionTable& table, bool partsFromTable,
                                          int diskFd, const std::string& devRoot,
                                          const std::vector<MountEntry>& mounts) {
  const PartitionEntry* entry = nullptr;
  for (const PartitionEntry& e : table.partitions)
    if (e.number == p.number) entry = &e;
  if (entry && IsExtendedMbrType(entry->mbrType)) return std::nullopt;
  // An extended container when the table is unread.
  if (!entry && p.size512 <= 2) return std::nullopt;
  ScanTarget t;
  t.kind = TargetKind::kVolume;
  t.diskNumber = d.diskNumber;
  t.partitionNumber = p.number;
  t.sectorSize = d.sectorSize;
  t.start = p.start512 * kSysfsSectorBytes / d.sectorSize;
  t.length = p.size512 * kSysfsSectorBytes / d.sectorSize;
  t.devicePath = partsFromTable ? d.devicePath : (fs::path(devRoot) / DevNodeName(p.name)).string();
  t.volumeRoot = t.devicePath;
  t.diskDevicePath = d.devicePath;
  t.deviceNumber = p.dev;
  const Probe probe = ProbePartition(t.devicePath, !partsFromTable, diskFd, p);
  t.fsName = FileSystemDisplayName(probe.type, probe.version);
  t.label = probe.label;
  t.partitionType = PartitionTypeFor(probe.type, probe.version, entry ? entry->mbrType : 0,
                                     table.scheme == TableScheme::kGpt);
  if (partsFromTable) {
    t.totalBytes = t.length * t.sectorSize;  // no node of its own, so nothing to mount
    t.usedBytes = t.totalBytes;
  } else {
    FillMountFigures(t, mounts);
  }
  return t;
}

// No partition table, but a file system over the whole device: one volume at sector 0.
std::optional<ScanTarget> WholeDeviceVolume(const DiskInfo& d, int diskFd, uint64_t diskSectors,
                                            const std::vector<MountEntry>& mounts) {
  Probe probe;
  if (!ProbeFileSystem(diskFd, 0, 0, &probe)) return std::nullopt;
  ScanTarget t = BlankTarget(d, TargetKind::kVolume, 0, diskSectors);
  t.fsName = FileSystemDisplayName(probe.type, probe.version);
  t.label = probe.label;
  t.volumeRoot = d.devicePath;
  t.partitionType = PartitionTypeFor(probe.type, probe.version, 0, false);
  FillMountFigures(t, mounts);
  return t;
}

// The space no volume covers: the gaps between the volumes, or the whole disk when it holds
// none, so that every sector of the disk can be scanned.
void AddUncoveredSpace(std::vector<ScanTarget>& list, const DiskInfo& d, uint64_t diskSectors) {
  if (list.empty()) {
    list.push_back(BlankTarget(d, TargetKind::kWholeDisk, 0, diskSectors));
    return;
  }
  std::vector<Extent> used;
  for (const ScanTarget& t : list) used.push_back({t.start, t.length});
  for (const Extent& g : UnallocatedGaps(used, diskSectors))
    list.push_back(BlankTarget(d, TargetKind::kGap, g.start, g.length));
}

// The volumes, gaps or whole disk of one disk, by start; the disk's readability and table
// type are filled in on the way.
void AddDiskTargets(DiskInfo& d, const fs::path& dir, const std::string& devRoot,
                    const std::vector<MountEntry>& mounts, std::vector<ScanTarget>& list) {
  const uint64_t diskSectors = d.sizeBytes / d.sectorSize;
  OpenFd disk(d.devicePath);
  d.readable = disk.fd >= 0;
  const PartitionTable table = ReadTableOf(disk.fd, d, diskSectors);
  std::vector<SysPart> parts = KernelPartitions(dir);
  // A loop device attached without partition scanning (and a kernel that did not scan the
  // table) has no partition nodes; its partitions are still read through the whole disk.
  const bool partsFromTable = parts.empty() && !table.partitions.empty();
  if (partsFromTable) parts = TablePartitions(table, d, diskSectors);
  d.tableType = table.scheme == TableScheme::kNone ? "" : TableSchemeName(table.scheme);

  for (const SysPart& p : parts)
    if (auto t = PartitionTarget(d, p, table, partsFromTable, disk.fd, devRoot, mounts))
      list.push_back(std::move(*t));
  if (parts.empty() && table.scheme == TableScheme::kNone && disk.fd >= 0)
    if (auto t = WholeDeviceVolume(d, disk.fd, diskSectors, mounts)) list.push_back(std::move(*t));
  AddUncoveredSpace(list, d, diskSectors);
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanTarget& a, const ScanTarget& b) { return a.start < b.start; });
}

}  // namespace

TargetList::TargetList(SystemRoots roots) : roots_(std::move(roots)) {}

int32_t TargetList::refresh() {
  targets_.clear();
  disks_.clear();
  rewind();
  const fs::path blockRoot = fs::path(roots_.sysfs) / "block";
  const std::optional<std::vector<std::string>> names = BlockDeviceNames(blockRoot);
  if (!names) {
    Publish(EnumerationSnapshot{roots_, {}, {}});
    return kPathNotFound;
  }
  const std::vector<MountEntry> mounts = ReadMountInfo(roots_.mountinfo);
  for (const std::string& name : *names) {
    const fs::path dir = blockRoot / name;
    DiskInfo d;
    if (!ReadSysfsDisk(blockRoot.string(), name, roots_.dev, &d)) continue;
    d.diskNumber = DiskNumberForDevice(d.deviceNumber, d.devicePath);
    AddDiskTargets(d, dir, roots_.dev, mounts, targets_[d.diskNumber]);
    disks_[d.diskNumber] = std::move(d);
  }

  // Running numbers in list order; a target keeps the number it got when first listed.
  for (auto& [disk, list] : targets_)
    for (ScanTarget& t : list) t.driveLetter = RunningNumberFor(disk, t.start);

  EnumerationSnapshot snap{roots_, {}, disks_};
  allTargets(&snap.targets);
  Publish(std::move(snap));
  return kOk;
}

// The cursor is a disk number and an index into that disk's list rather than an iterator, so it
// holds no reference into the map. With two targets on disk 0 and one on disk 1, three calls
// succeed and the fourth returns false.
bool TargetList::nextTarget(ScanTarget* out) {
  auto it = cursorStarted_ ? targets_.find(cursorDisk_) : targets_.begin();
  cursorStarted_ = true;
  while (it != targets_.end()) {
    if (cursorIndex_ < it->second.size()) {
      *out = it->second[cursorIndex_++];
      cursorDisk_ = it->first;
      return true;
    }
    ++it;
    cursorIndex_ = 0;
    if (it != targets_.end()) cursorDisk_ = it->first;
  }
  // Parks the cursor on a number meant to match no disk, so that further calls keep returning
  // false until rewind() or refresh().
  cursorDisk_ = UINT32_MAX;
  return false;
}

// Appends to `out` without clearing it.
void TargetList::allTargets(std::vector<ScanTarget>* out) const {
  for (const auto& [disk, list] : targets_) out->insert(out->end(), list.begin(), list.end());
}

// `earlier` must not be a vector of this list, such as one reached through byDisk(), because the
// refresh destroys those. A target that only changed its length or file system is not reported,
// and after a failed refresh all of `earlier` is returned.
std::vector<ScanTarget> TargetList::changedTargets(const std::vector<ScanTarget>& earlier) {
  refresh();
  std::set<std::pair<uint32_t, uint64_t>> now;
  for (const auto& [disk, list] : targets_)
    for (const ScanTarget& t : list) now.insert({disk, t.start});
  std::vector<ScanTarget> gone;
  for (const ScanTarget& t : earlier)
    if (!now.count({t.diskNumber, t.start})) gone.push_back(t);
  return gone;
}

// The pointer is valid until the next refresh.
const DiskInfo* TargetList::disk(uint32_t diskNumber) const {
  auto it = disks_.find(diskNumber);
  return it == disks_.end() ? nullptr : &it->second;
}

const ScanTarget* TargetList::findByLetter(uint16_t letter) const {
  for (const auto& [disk, list] : targets_)
    for (const ScanTarget& t : list)
      if (t.driveLetter == letter) return &t;
  return nullptr;
}

const DiskInfo* TargetList::findDiskByDevice(dev_t device) const {
  for (const auto& [n, d] : disks_)
    if (d.deviceNumber == device) return &d;
  return nullptr;
}

// A file system over a whole device has partition number 0 and shares the disk's device number, so
// it is passed over here and findDiskByDevice finds its disk.
const ScanTarget* TargetList::findVolumeByDevice(dev_t device) const {
  for (const auto& [disk, list] : targets_)
    for (const ScanTarget& t : list)
      if (t.kind == TargetKind::kVolume && t.partitionNumber != 0 && t.deviceNumber == device)
        return &t;
  return nullptr;
}

bool TargetList::isRemovable(uint32_t diskNumber) const {
  const DiskInfo* d = disk(diskNumber);
  return d && d->removable;
}

// Returns a copy made under the lock, so the caller can keep using it while another thread
// refreshes.
EnumerationSnapshot LastEnumeration() {
  std::lock_guard lock(gSnapshotMu);
  return gSnapshot;
}

bool IsRemovableDisk(uint32_t diskNumber) {
  std::lock_guard lock(gSnapshotMu);
  auto it = gSnapshot.disks.find(diskNumber);
  return it != gSnapshot.disks.end() && it->second.removable;
}

// Asks the device first and falls back on the size from the last enumeration when it cannot be
// opened. The lock is taken only after that attempt, so a slow device does not hold up other
// queries.
uint64_t DiskLength(uint32_t diskNumber) {
  const std::string path = DiskDevicePath(diskNumber);
  if (!path.empty()) {
    if (uint64_t n = FileSizeOf(path)) return n;
  }
  std::lock_guard lock(gSnapshotMu);
  auto it = gSnapshot.disks.find(diskNumber);
  return it != gSnapshot.disks.end() ? it->second.sizeBytes : 0;
}

std::string FileSystemNameOfVolume(uint16_t driveLetter) {
  std::lock_guard lock(gSnapshotMu);
  for (const ScanTarget& t : gSnapshot.targets)
    if (t.driveLetter == driveLetter) return t.fsName;
  return {};
}

uint64_t FileSizeOf(const std::string& path) {
  OpenFd f(path);
  if (f.fd < 0) return 0;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return 0;
  // fstat gives no useful st_size for a block device, so the kernel is asked for its length in
  // bytes. Anything that is neither a block device nor a regular file counts as 0.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    return ::ioctl(f.fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
  }
  return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace kestrune
