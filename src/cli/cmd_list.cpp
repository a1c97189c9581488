// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli list [--all] [--json] [IMAGE]
// Without IMAGE: the disks and their partitions, gaps and blank disks as the disk page shows
// them (removable disks only unless --all). With IMAGE: the partition table of a whole-disk
// image file (a dd copy of a card or disk) with its partitions and gaps.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/ext_facts.h"
#include "core/result_codes.h"
#include "storage/boot_sector.h"
#include "lang/format.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"
#include "storage/targets.h"

namespace kestrune::cli {
namespace {

using nlohmann::json;

// Prints either the machine's disks or the partition table of one image file, as aligned text or
// as a single JSON document. SetupList binds the command line to a shared ListOptions, and its
// callback runs ListDisks when no image was named, otherwise ListImage. ListDisks refreshes a
// TargetList and handles each disk as it comes, reopening the disk to read the superblock of an
// ext volume. ListImage works in two steps: it turns the layout entries into rows, probing volume
// contents as it goes, then renders the same rows in either format. Both return the exit code that
// the callback stores.
struct ListOptions {
  bool all = false;
  bool asJson = false;
  std::string image;
};

// Returns a string by value, so a c_str() taken from it inside a printf argument list stays valid
// until that printf call ends.
std::string Or(const std::string& s, const char* fallback) {
  return s.empty() ? fallback : s;
}

// All target kinds get the same set of keys, and "kind" tells a reader how to interpret them. The
// "start" and "length" values are in sectors, while the keys ending in Bytes are in bytes.
// "number" is the same number the text listing prints before the colon.
json TargetJson(const ScanTarget& t) {
  return json{{"number", t.driveLetter},
              {"kind", TargetKindName(t.kind)},
              {"partition", t.partitionNumber},
              {"partitionType", t.partitionType},
              {"device", t.devicePath},
              {"label", t.label},
              {"fileSystem", t.fsName},
              {"mountPoint", t.mountPoint},
              {"start", t.start},
              {"length", t.length},
              {"sectorSize", t.sectorSize},
              {"totalBytes", t.totalBytes},
              {"usedBytes", t.usedBytes},
              {"freeBytes", t.freeBytes}};
}

void PrintTarget(const ScanTarget& t) {
  const std::string size = FormatSize(static_cast<int64_t>(t.totalBytes));
  switch (t.kind) {
    case TargetKind::kVolume:
      // The widths pad but never cut, so a label longer than 16 characters pushes the later
      // columns to the right instead of losing text.
      std::printf("  %3u: %-10s %-16s %-7s %-10s", t.driveLetter, BaseName(t.devicePath).c_str(),
                  Or(t.label, "-").c_str(), Or(t.fsName, "?").c_str(), size.c_str());
      if (!t.mountPoint.empty())
        std::printf(" used %s, free %s, on %s",
                    FormatSize(static_cast<int64_t>(t.usedBytes)).c_str(),
                    FormatSize(static_cast<int64_t>(t.freeBytes)).c_str(), t.mountPoint.c_str());
      else
        std::printf(" not mounted");
      std::printf("\n");
      break;
    case TargetKind::kGap:
      // The range shown includes its last sector, hence the minus one: start 2048 with length 1000
      // prints as 2048-3047.
      std::printf("  %3u: %-10s %-16s %-7s %-10s sectors %llu-%llu\n", t.driveLetter,
                  BaseName(t.devicePath).c_str(), "(unallocated)", "-", size.c_str(),
                  static_cast<unsigned long long>(t.start),
                  static_cast<unsigned long long>(t.start + t.length - 1));
      break;
    case TargetKind::kWholeDisk:
      std::printf("  %3u: %-10s %-16s %-7s %-10s no partitions\n", t.driveLetter,
                  BaseName(t.devicePath).c_str(), "(whole disk)", "-", size.c_str());
      break;
  }
}

// An ext volume's superblock, read through its disk (nothing when it cannot be read).
ExtFacts ExtFactsOfTarget(const ScanTarget& t) {
  // rfind with position 0 is a prefix test, so "ext4" passes and a name with "ext" further in does
  // not. Callers must check `valid` on the result before using it.
  if (t.kind != TargetKind::kVolume || t.fsName.rfind("ext", 0) != 0) return {};
  SectorReader reader;
  if (reader.OpenDiskReader(t.diskNumber) != kOk) return {};
  // The start is a sector count and the reader wants bytes: sector 2048 on a disk with 512-byte
  // sectors gives offset 1048576.
  return ReadExtFacts(reader, t.start * reader.deviceSectorSize());
}

int ListDisks(const ListOptions& o) {
  TargetList list;
  if (list.refresh() != kOk) {
    PrintError(CliText("NoDiskList"));
    return kExitFailed;
  }
  json out = json::array();
  bool anyShown = false, anyUnreadable = false;
  for (const auto& [number, disk] : list.disks()) {
    // A skipped disk touches neither flag, so an unreadable fixed disk causes no access hint
    // unless --all was given.
    if (!o.all && !disk.removable) continue;
    anyShown = true;
    anyUnreadable |= !disk.readable;
    // at() throws on a missing key, so byDisk() must hold an entry even for a disk that has no
    // targets.
    const auto& targets = list.byDisk().at(number);
    if (o.asJson) {
      json d{{"disk", number},
             {"name", disk.name},
             {"device", disk.devicePath},
             {"model", disk.model},
             {"bus", disk.bus},
             {"removable", disk.removable},
             {"readable", disk.readable},
             {"sizeBytes", disk.sizeBytes},
             {"sectorSize", disk.sectorSize},
             {"partitionTable", disk.tableType},
             {"targets", json::array()}};
      for (const ScanTarget& t : targets) {
        json tj = TargetJson(t);
        // The "ext" key is left out altogether when there are no valid facts, so a consumer has to
        // test for its presence.
        if (const ExtFacts f = ExtFactsOfTarget(t); f.valid) tj["ext"] = ExtFactsJson(f);
        d["targets"].push_back(std::move(tj));
      }
      out.push_back(std::move(d));
      continue;
    }
    // Disks are counted from one here but from zero in JSON: disk 0 is headed "Disk 1" while its
    // "disk" key stays 0.
    std::printf("%s %u: %s%s%s, %s%s%s\n", disk.removable ? "Removable Disk" : "Disk", number + 1,
                disk.devicePath.c_str(), disk.model.empty() ? "" : " ", disk.model.c_str(),
                FormatSize(static_cast<int64_t>(disk.sizeBytes)).c_str(),
                disk.tableType.empty() ? "" : ", table ", disk.tableType.c_str());
    for (const ScanTarget& t : targets) {
      PrintTarget(t);
      if (const ExtFacts f = ExtFactsOfTarget(t); f.valid)
        std::printf("       %s\n", ExtFactsText(f).c_str());
    }
  }
  // JSON output returns before the hints below, which would otherwise follow the document on
  // stdout. With nothing to show, "disks" is an empty array, and unreadable disks are marked by
  // "readable".
  if (o.asJson) {
    std::printf("%s\n", json{{"disks", out}}.dump(2).c_str());
    return kExitOk;
  }
  if (!anyShown)
    std::printf("%s\n", CliText(o.all ? "NoDisks" : "NoRemovableDisks").c_str());
  // Root gets a different message, because asking for more access would not help a user who
  // already has it. Unreadable disks do not change the exit code.
  if (anyUnreadable && ::geteuid() == 0)
    std::printf("%s\n", CliText("DisksBlocked").c_str());
  else if (anyUnreadable)
    std::printf("%s\n", CliText("DisksNeedAccess").c_str());
  return kExitOk;
}

// The kind of volume that starts at `start` (16 KiB boot probe), "" when it cannot be read.
std::string ProbeKind(SectorReader& reader, uint64_t start, uint32_t sectorSize) {
  std::vector<uint8_t> probe(kBootProbeBytes);
  size_t got = 0;
  if (reader.ReadBytes(probe.data(), probe.size(), start * sectorSize, &got) != kOk) return "";
  FsKind kind = ClassifyVolume(probe);
  // BitLocker is looked for only after the general classification found nothing, and only in the
  // first 512 bytes.
  if (kind == FsKind::kUnknown && IsBitLocker(Bytes(probe).first(512))) return "BitLocker";
  if (kind == FsKind::kExt) {
    // An ext superblock starts 1024 bytes into the volume and is 1024 bytes long. If its facts are
    // not valid, the plain file system name is returned instead.
    const ExtFacts f = ExtFactsOf(Bytes(probe).subspan(1024, 1024));
    if (f.valid) return ExtFactsText(f);
  }
  return FsKindName(kind);
}

int ListImage(const ListOptions& o) {
  SectorReader reader;
  if (int32_t r = reader.OpenImageReader(o.image); r != kOk) {
    PrintError(OpenFailureText(o.image, r));
    return kExitFailed;
  }
  const uint32_t sectorSize = reader.deviceSectorSize();
  DiskLayout layout;
  if (int32_t r = ReadDiskLayout(reader, sectorSize, &layout); r != kOk) {
    PrintError(CliText("CannotReadPartitionTable", {o.image, ResultText(r)}));
    return kExitFailed;
  }
  const uint64_t total = reader.totalSectors();
  // One flat shape serves every layout kind; fields that do not apply stay 0 or empty, and `kind`
  // decides how the text output prints the row.
  struct Row {
    std::string kind;
    uint32_t number;
    uint64_t start, length;
    uint8_t type;
    std::string gptType, name, contents;
  };
  std::vector<Row> rows;
  for (const LayoutEntry& e : layout.entries) {
    const PartitionEntry& p = e.partition;
    switch (e.kind) {
      case LayoutKind::kPartition:
        // The probe reads the image at this point, so the reader must still be open while rows are
        // collected.
        rows.push_back({"partition", p.number, p.start, p.length, p.mbrType, p.gptType, p.gptName,
                        ProbeKind(reader, p.start, sectorSize)});
        break;
      case LayoutKind::kGap:
        rows.push_back({"gap", 0, p.start, p.length, 0, "", "", ""});
        break;
      case LayoutKind::kVolume:
        // A volume without a table is listed as the whole image, from sector 0 to the reader's
        // total, rather than with the entry's own start and length.
        rows.push_back({"volume", 0, 0, total, 0, "", "", ProbeKind(reader, 0, sectorSize)});
        break;
    }
  }
  if (o.asJson) {
    // This "sizeBytes" is the size of the file, whereas the one in each entry is its sector count
    // times the sector size.
    json out{{"image", o.image},
             {"sizeBytes", FileSizeOf(o.image)},
             {"sectorSize", sectorSize},
             {"sectors", total},
             {"partitionTable",
              layout.scheme == TableScheme::kNone ? "" : TableSchemeName(layout.scheme)},
             {"entries", json::array()}};
    // "boot" carries the probe's text; it is empty for a gap and also for a partition that could
    // not be read.
    for (const Row& r : rows)
      out["entries"].push_back(json{{"kind", r.kind},
                                    {"partition", r.number},
                                    {"start", r.start},
                                    {"length", r.length},
                                    {"sizeBytes", r.length * sectorSize},
                                    {"partitionType", r.type},
                                    {"gptType", r.gptType},
                                    {"name", r.name},
                                    {"boot", r.contents}});
    std::printf("%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  std::printf("%s: %s, %llu sectors of %u bytes, %s\n", o.image.c_str(),
              FormatSize(static_cast<int64_t>(FileSizeOf(o.image))).c_str(),
              static_cast<unsigned long long>(total), sectorSize,
              layout.scheme == TableScheme::kNone
                  ? "no partition table"
                  : (std::string("partition table ") + TableSchemeName(layout.scheme)).c_str());
  for (const Row& r : rows) {
    const std::string size = FormatSize(static_cast<int64_t>(r.length * sectorSize));
    // An empty probe result means the read failed, so it prints as "unreadable"; a volume that was
    // read but not recognised keeps the name ProbeKind gave it.
    if (r.kind == "partition")
      std::printf("  partition %-3u start %-10llu length %-10llu %-10s type 0x%02X  %s%s%s\n",
                  r.number, static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.length), size.c_str(), r.type,
                  Or(r.contents, "unreadable").c_str(), r.name.empty() ? "" : "  ", r.name.c_str());
    else if (r.kind == "gap")
      std::printf("  gap           start %-10llu length %-10llu %s\n",
                  static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.length), size.c_str());
    else
      std::printf("  whole image   start 0          length %-10llu %-10s %s\n",
                  static_cast<unsigned long long>(r.length), size.c_str(),
                  Or(r.contents, "too short to probe").c_str());
  }
  return kExitOk;
}

// The options are bound by reference and used by a callback that runs after this function has
// returned. The captured shared_ptr keeps them alive until then, and `exitCode` must likewise
// outlive the parsing.
void SetupList(CLI::App& app, int* exitCode) {
  auto opts = std::make_shared<ListOptions>();
  CLI::App* cmd = app.add_subcommand(
      "list", "List removable disks and their partitions, or the partitions of a disk image");
  cmd->add_flag("-a,--all", opts->all, "List every disk, not only removable ones");
  cmd->add_flag("--json", opts->asJson, "Print JSON");
  // The name has no dashes, which makes it a positional argument. Once it is given, --all has no
  // effect, since ListImage does not look at it.
  cmd->add_option("IMAGE", opts->image, "A whole-disk image file to list instead of the disks");
  cmd->callback(
      [opts, exitCode] { *exitCode = opts->image.empty() ? ListDisks(*opts) : ListImage(*opts); });
}

}  // namespace

KESTRUNE_CLI_COMMAND(10, SetupList);

}  // namespace kestrune::cli
