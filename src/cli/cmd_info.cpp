// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli info [--json] TARGET
// TARGET is an image file or a block device. Tells its length and sector size, what its boot
// sector holds and which engine each scan mode would get. A device is looked up in the disk
// enumeration: a whole disk gives its disk number, a partition its disk, first sector and
// length, read through the whole disk as a scan reads it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/ext_facts.h"
#include "scan/engine_factory.h"
#include "core/recovery_engine.h"
#include "core/result_codes.h"
#include "storage/boot_sector.h"
#include "lang/format.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"
#include "storage/targets.h"

namespace kestrune::cli {
namespace {

using nlohmann::json;

struct InfoOptions {
  bool asJson = false;
  std::string target;
};

struct Facts {
  std::string what;        // "image", "disk", "partition", "device"
  std::string openedPath;  // what was actually opened
  int64_t diskNumber = -1;
  uint32_t partitionNumber = 0;
  uint64_t firstSector = 0;  // in sectorSize units
  uint64_t sectors = 0;
  uint32_t sectorSize = 512;
  uint64_t lengthBytes = 0;
  bool probed = false;  // the whole 16 KiB probe could be read
  FsKind kind = FsKind::kUnknown;
  bool bitLocker = false;
  std::string tableType;  // a whole-disk image or disk: "dos", "gpt" or empty
  size_t partitions = 0;
  ExtFacts ext;  // an ext volume's label, UUID and features
};

// What each scan mode would run, as a user knows it: a name for the text and an id for
// --json (the ids the scan listing gives its engines). The factory gives no engine when the
// probe cannot be read.
struct EngineName {
  const char* id;
  const char* text;
};
EngineName EngineOrNone(FsKind kind, uint32_t mode, bool probed) {
  if (!probed || !EngineClassFor(kind, mode)) return {"none", "none"};
  if (mode != kModeDeleted) return {"complete", "complete scan"};
  switch (kind) {
    case FsKind::kFat: return {"fat-deleted", "FAT deleted files"};
    case FsKind::kNtfs: return {"ntfs-deleted", "NTFS deleted files"};
    case FsKind::kExFat: return {"exfat-deleted", "exFAT deleted files"};
    case FsKind::kExt: return {"ext-deleted", "ext deleted files"};
    case FsKind::kUnknown: break;
  }
  return {"none", "none"};
}

int Probe(SectorReader& reader, Facts& f) {
  std::vector<uint8_t> probe(kBootProbeBytes);
  size_t got = 0;
  const int32_t r =
      reader.ReadBytes(probe.data(), probe.size(), f.firstSector * f.sectorSize, &got);
  if (r == kInvalidParameter) return kExitOk;  // shorter than the probe: nothing to classify
  if (r != kOk) {
    PrintError(CliText("CannotRead", {f.openedPath, ResultText(r)}));
    return kExitFailed;
  }
  f.probed = true;
  f.kind = ClassifyVolume(probe);
  f.bitLocker = IsBitLocker(Bytes(probe).first(512));
  if (f.kind == FsKind::kExt) f.ext = ExtFactsOf(Bytes(probe).subspan(1024, 1024));
  if (f.what != "partition" && f.kind == FsKind::kUnknown) {
    // A whole disk (or its image) is scanned per partition: say where they are.
    DiskLayout layout;
    if (ReadDiskLayout(reader, f.sectorSize, &layout) == kOk &&
        layout.scheme != TableScheme::kNone) {
      f.tableType = TableSchemeName(layout.scheme);
      f.partitions = 0;
      for (const LayoutEntry& e : layout.entries) f.partitions += e.kind == LayoutKind::kPartition;
    }
  }
  return kExitOk;
}

int Report(const InfoOptions& o, const Facts& f) {
  const EngineName deleted = EngineOrNone(f.kind, kModeDeleted, f.probed);
  const EngineName formatted = EngineOrNone(f.kind, kModeFormatted, f.probed);
  std::string boot = f.probed ? FsKindName(f.kind) : "too short for the 16 KiB boot probe";
  if (f.probed && f.bitLocker) boot += " (BitLocker)";
  if (o.asJson) {
    json out{{"target", o.target},
             {"kind", f.what},
             {"opened", f.openedPath},
             {"lengthBytes", f.lengthBytes},
             {"sectorSize", f.sectorSize},
             {"sectors", f.sectors},
             {"boot", f.probed ? FsKindName(f.kind) : ""},
             {"bitLocker", f.bitLocker},
             {"engines", {{"deleted", deleted.id}, {"formatted", formatted.id}}}};
    if (f.diskNumber >= 0) out["diskNumber"] = f.diskNumber;
    if (f.ext.valid) out["ext"] = ExtFactsJson(f.ext);
    if (!f.tableType.empty()) {
      out["partitionTable"] = f.tableType;
      out["partitions"] = f.partitions;
    }
    if (f.what == "partition") {
      out["partitionNumber"] = f.partitionNumber;
      out["firstSector"] = f.firstSector;
    }
    std::printf("%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  std::printf("%s: %s\n", o.target.c_str(), f.what.c_str());
  if (f.diskNumber >= 0)
    std::printf("  disk number:   %lld\n", static_cast<long long>(f.diskNumber));
  if (f.what == "partition") {
    std::printf("  partition:     %u\n", f.partitionNumber);
    std::printf("  first sector:  %llu\n", static_cast<unsigned long long>(f.firstSector));
  }
  std::printf("  length:        %llu bytes (%s), %llu sectors\n",
              static_cast<unsigned long long>(f.lengthBytes),
              FormatSize(static_cast<int64_t>(f.lengthBytes)).c_str(),
              static_cast<unsigned long long>(f.sectors));
  std::printf("  sector size:   %u\n", f.sectorSize);
  std::printf("  boot sector:   %s\n", boot.c_str());
  if (f.ext.valid) std::printf("  ext volume:    %s\n", ExtFactsText(f.ext).c_str());
  std::printf("  deleted-files scan: %s\n", deleted.text);
  // The complete scan runs the deleted-files scan first, then reads the whole volume.
  if (deleted.id != std::string_view("none") && formatted.id != std::string_view("none"))
    std::printf("  complete scan:      %s (%s, then the whole volume)\n", formatted.text,
                deleted.text);
  else
    std::printf("  complete scan:      %s\n", formatted.text);
  if (!f.tableType.empty())
    std::printf("  partitions:    %zu in a %s partition table (%s shows them)\n", f.partitions,
                f.tableType.c_str(),
                f.what == "image" ? "kestrune-cli list IMAGE" : "kestrune-cli list --all");
  return kExitOk;
}

int Info(const InfoOptions& o) {
  struct stat st {};
  if (::stat(o.target.c_str(), &st) != 0) {
    PrintError(OpenFailureText(o.target, FromErrno(errno)));
    return kExitFailed;
  }
  Facts f;
  SectorReader reader;
  if (S_ISREG(st.st_mode)) {
    f.what = "image";
    f.openedPath = o.target;
    if (int32_t r = reader.OpenImageReader(o.target); r != kOk) {
      PrintError(OpenFailureText(o.target, r));
      return kExitFailed;
    }
    f.sectors = reader.totalSectors();
    f.lengthBytes = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    TargetList list;
    list.refresh();
    if (const DiskInfo* d = list.findDiskByDevice(st.st_rdev)) {
      f.what = "disk";
      f.diskNumber = d->diskNumber;
      f.openedPath = d->devicePath;
      if (int32_t r = reader.OpenDiskReader(d->diskNumber); r != kOk) {
        PrintError(OpenFailureText(o.target, r));
        return kExitFailed;
      }
      f.sectorSize = reader.deviceSectorSize();
      f.sectors = reader.totalSectors();
      f.lengthBytes = f.sectors * f.sectorSize;
    } else if (const ScanTarget* t = list.findVolumeByDevice(st.st_rdev)) {
      // Read through the whole disk at the partition's start, as a scan does.
      f.what = "partition";
      f.diskNumber = t->diskNumber;
      f.partitionNumber = t->partitionNumber;
      f.openedPath = t->diskDevicePath;
      if (int32_t r = reader.OpenDiskReader(t->diskNumber); r != kOk) {
        PrintError(OpenFailureText(CliText("DiskOf", {t->diskDevicePath, o.target}), r));
        return kExitFailed;
      }
      f.sectorSize = reader.deviceSectorSize();
      f.firstSector = t->start;
      f.sectors = t->length;
      f.lengthBytes = t->length * f.sectorSize;
    } else {
      // A block device the enumeration does not offer (device-mapper, md, a CD): read as is.
      f.what = "device";
      f.openedPath = o.target;
      if (int32_t r = reader.OpenDevicePath(o.target); r != kOk) {
        PrintError(OpenFailureText(o.target, r));
        return kExitFailed;
      }
      f.sectorSize = reader.deviceSectorSize();
      f.sectors = reader.totalSectors();
      f.lengthBytes = f.sectors * f.sectorSize;
    }
  } else {
    PrintError(CliText("NotImageOrDevice", {o.target}));
    return kExitFailed;
  }
  if (int rc = Probe(reader, f); rc != kExitOk) return rc;
  return Report(o, f);
}

void SetupInfo(CLI::App& app, int* exitCode) {
  auto opts = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand(
      "info",
      "Show the length, sector size and boot sector of an image or device, and the "
      "engine each scan mode would use");
  cmd->add_flag("--json", opts->asJson, "Print JSON");
  cmd->add_option("TARGET", opts->target, "An image file or a block device (/dev/sdb, /dev/sdb1)")
      ->required();
  cmd->callback([opts, exitCode] { *exitCode = Info(*opts); });
}

}  // namespace

KESTRUNE_CLI_COMMAND(20, SetupInfo);

}  // namespace kestrune::cli
