// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli recover TARGET --to DIR [scan options] [--allow-same-device] [--keep-folders]
//                      [--report FILE.xml]
// Scans (a finished complete scan of the same target is reused), then recovers the matching
// files into DIR/<category>/ (or under their found folders) and prints a summary; the report
// is a DFXML file of the run and of every file.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/scan_output.h"
#include "cli/scan_progress.h"
#include "results/scan_job_store.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/dfxml_report.h"
#include "results/recovery_journal.h"
#include "results/recovery_writer.h"
#include "storage/boot_sector.h"
#include "storage/disk_registry.h"
#include "storage/sector_reader.h"
#include "storage/targets.h"
#include "storage/whole_disk.h"

namespace kestrune::cli {
namespace {

struct RecoverOptions {
  ScanOptions scan;
  std::string to;
  bool allowSameDevice = false;
  bool keepFolders = false;
  std::string report;
};

#ifdef KESTRUNE_VERSION
constexpr const char* kProgramVersion = KESTRUNE_VERSION;
#else
constexpr const char* kProgramVersion = "unknown";
#endif

// The command line as it was given (arguments joined by spaces), for the report.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!all.empty() && all.back() == '\0') all.pop_back();
  for (char& c : all)
    if (c == '\0') c = ' ';
  return all;
}

// The file system whose boot sector lies at `offset` of `source` ("FAT", "NTFS", "exFAT",
// "ext"), or "" (image files are not probed by the target list).
std::string FileSystemAt(const std::string& source, uint64_t offset) {
  SectorReader reader;
  if (reader.OpenImageReader(source) != kOk) return {};
  std::vector<uint8_t> head(16384);
  size_t got = 0;
  if (reader.ReadBytes(head.data(), head.size(), offset, &got) != kOk || got != head.size())
    return {};
  const FsKind kind = ClassifyVolume(Bytes(head.data(), head.size()));
  return kind == FsKind::kUnknown ? std::string() : FsKindName(kind);
}

// The volumes and sources of the scanned targets, as the report names them.
void ReportVolumes(ScanSession& session, std::vector<std::string>& sources,
                   std::vector<DfxmlVolume>& volumes) {
  for (const auto& e : session.entries()) {
    const ScanTarget& t = e->target;
    DfxmlVolume v;
    v.driveLetter = t.driveLetter;
    v.source = !e->imagePath.empty()         ? e->imagePath
               : !t.diskDevicePath.empty()   ? t.diskDevicePath
                                             : DiskDevicePath(t.diskNumber);
    v.sectorSize = t.sectorSize ? t.sectorSize : 512;
    v.offsetBytes = t.start * v.sectorSize;
    v.lengthSectors = t.length;
    v.fsName = t.fsName;
    if (v.fsName.empty()) v.fsName = FileSystemAt(v.source, v.offsetBytes);
    if (std::find(sources.begin(), sources.end(), v.source) == sources.end())
      sources.push_back(v.source);
    volumes.push_back(std::move(v));
  }
}

// With more than one volume scanned, --keep-folders puts each volume's folders under a
// folder of its own, named by the partition's number (or the target's running number) and its
// label, so that two volumes' trees never mix: "1 PART16". Sanitised as every name is when it
// becomes a path component. Empty with a single volume.
std::map<uint16_t, std::string> VolumeFolders(ScanSession& session) {
  std::map<uint16_t, std::string> out;
  if (session.entries().size() < 2) return out;
  for (const auto& e : session.entries()) {
    const ScanTarget& t = e->target;
    std::string name =
        std::to_string(t.partitionNumber ? t.partitionNumber : uint32_t{t.driveLetter});
    // An image's partitions are listed from its table, without their labels: read here.
    const std::string& source = !e->imagePath.empty() ? e->imagePath : t.diskDevicePath;
    const uint64_t sector = t.sectorSize ? t.sectorSize : 512;
    const std::string label = !t.label.empty() || source.empty() || t.kind != TargetKind::kVolume
                                  ? t.label
                                  : VolumeLabelAt(source, t.start * sector, t.length * sector);
    if (!label.empty()) name += " " + label;
    out[t.driveLetter] = SanitizeFileName(name);
  }
  return out;
}

// One file of the report: where it was found and read from, and what became of it.
DfxmlFile ReportFile(const FoundFile& record, IFileRecoveryParse* engine) {
  DfxmlFile f;
  f.record = record;
  if (engine) {
    engine->GetRecordPath(record, f.folderPath);
    f.extentsKnown = engine->FileExtents(record, f.extents) == kOk;
  }
  return f;
}

// The device of the file system that will hold `path` (its nearest existing folder).
bool DeviceOfPath(std::filesystem::path path, dev_t& out) {
  std::error_code ec;
  path = std::filesystem::absolute(path, ec);
  while (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      out = st.st_dev;
      return true;
    }
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return false;
}

// True when the destination's file system lies on a disk that is being recovered from.
bool OnScannedDisk(const std::string& destination, ScanSession& session) {
  dev_t destDev = 0;
  if (!DeviceOfPath(destination, destDev) || major(destDev) == 0) return false;
  const dev_t destDisk = WholeDiskOf(destDev).value_or(destDev);
  for (const auto& e : session.entries()) {
    std::string source = e->imagePath.empty() ? DiskDevicePath(e->target.diskNumber) : e->imagePath;
    struct stat st {};
    if (source.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (WholeDiskOf(st.st_rdev).value_or(st.st_rdev) == destDisk) return true;
  }
  return false;
}

// Why the destination cannot be written, with the folder that is in the way: the nearest
// part of the path that exists.
std::string DestinationProblem(const std::string& destination, int32_t rc) {
  std::filesystem::path at = std::filesystem::absolute(destination);
  struct stat st {};
  while (!at.empty() && ::stat(at.c_str(), &st) != 0 && at != at.parent_path())
    at = at.parent_path();
  if (!S_ISDIR(st.st_mode)) return CliText("DestinationNotFolder", {destination, at.string()});
  struct statvfs vs {};
  if (::statvfs(at.c_str(), &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0)
    return CliText("DestinationReadOnly", {destination, at.string()});
  if (::access(at.c_str(), W_OK | X_OK) != 0 && errno == EACCES)
    return CliText("DestinationNoPermission", {destination, at.string()});
  return CliText("CannotWriteTo", {destination, ResultText(rc)});
}

class CliRecoveryView final : public IRecoveryView {
 public:
  explicit CliRecoveryView(DfxmlReport* report) : report_(report) {}
  void onProgress(int32_t percent, const std::string& path, uint32_t done, uint32_t total,
                  uint32_t failed) override {
    std::string shown = std::filesystem::path(path).filename().string();
    line_.show(CliText("RecoveryProgress", {done, total, failed, percent, shown}));
  }
  void onFileDone(const FileResult&) override {}
  void onFileRecord(const FoundFile& record, IFileRecoveryParse* engine, const FileResult& result,
                    const FileDigests& digests) override {
    if (!report_ || reportError_ != kOk) return;
    DfxmlFile f = ReportFile(record, engine);
    f.destination = result.path;
    f.recovered = result.error == kOk;
    f.earlierRun = result.before;
    if (f.recovered) {
      f.sha256 = digests.sha256Hex();
      f.md5 = digests.md5Hex();
      f.bytesWritten = digests.bytes();
    }
    // A damaged file is recovered with zeros where its sectors could not be read: said too.
    if (!f.recovered || result.damaged()) f.error = result.message;
    reportError_ = report_->addFile(f);
  }
  bool wantsDigests() const override { return report_ != nullptr; }
  void finish() { line_.finish(); }
  int32_t reportError() const { return reportError_; }

 private:
  ProgressLine line_;
  DfxmlReport* report_;
  int32_t reportError_ = kOk;
};

int Recover(RecoverOptions& o) {
  if (!o.scan.fresh) o.scan.resume = true;
  DfxmlReport report;  // a finished complete scan is reused as it stands
  // The destination is checked before anything is scanned or written: first that it is not on
  // the device being recovered from (nothing may be created there), then that it is writable.
  o.scan.beforeScan = [&o, &report](ScanSession& targets) {
    if (!o.allowSameDevice && OnScannedDisk(o.to, targets)) {
      PrintError(CliText("DestinationOnSource", {o.to}));
      return kExitUsage;
    }
    if (int32_t rc = CheckDestinationWritable(o.to); rc != kOk) {
      PrintError(DestinationProblem(o.to, rc));
      return kExitFailed;
    }
    if (!o.report.empty()) {
      // The report is written too: on the device being recovered from it could take the
      // place of the very files it lists.
      const std::string reportFolder =
          std::filesystem::absolute(o.report).parent_path().string();
      if (!o.allowSameDevice && OnScannedDisk(reportFolder, targets)) {
        PrintError(CliText("ReportOnSource", {o.report}));
        return kExitUsage;
      }
      std::vector<std::string> sources;
      std::vector<DfxmlVolume> volumes;
      ReportVolumes(targets, sources, volumes);
      if (int32_t rc = report.open(o.report, kProgramVersion, CommandLine(), sources, volumes);
          rc != kOk) {
        PrintError(CliText("CannotWriteReport", {o.report, ResultText(rc)}));
        return kExitFailed;
      }
    }
    return kExitOk;
  };
  ScanSession session(Messages(), ScanJobStore::Instance());
  ResultSet found;
  bool cancelled = false;
  if (int rc = o.scan.run(session, found, &cancelled); rc != kExitOk) return rc;
  if (cancelled) {
    std::fprintf(stderr, "%s\n", CliText("StoppedNothingRecovered").c_str());
    return kExitCancelled;
  }
  std::vector<uint32_t> rows(found.size());
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  // The same recovery into the same folder goes on where an earlier run stopped; --fresh
  // writes every file again (beside the earlier copies).
  RecoveryJournal journal;
  {
    std::vector<const TargetEntry*> entries;
    for (const auto& e : session.entries()) entries.push_back(e.get());
    const std::string path =
        RecoveryJournalPath(entries, o.to, o.keepFolders, ScanJobStore::Instance());
    if (o.scan.fresh)
      journal.openFresh(path);
    else
      journal.open(path);
    if (const size_t before = journal.earlierFiles(); before > 0)
      std::fprintf(stderr, "%s\n", CliText("RecoveryGoesOn", {before, o.to}).c_str());
  }
  JobControl control;
  CatchInterrupt(&control);
  CliRecoveryView view(o.report.empty() ? nullptr : &report);
  RecoverySummary s;
  if (o.keepFolders) {
    // Under the folders the file was found in; each name from the disk is sanitised on its
    // own, so none can lead out of the destination.
    const std::map<uint16_t, std::string> volumeFolders = VolumeFolders(session);
    s = RecoverFiles(
        o.to, rows.size(),
        [&](size_t i, FoundFile& out) -> IFileRecoveryParse* {
          return found.record(rows[i], out) == kOk ? found.engine(rows[i]) : nullptr;
        },
        [&](size_t i, const FoundFile& record) {
          std::string folders;
          if (IFileRecoveryParse* e = found.engine(rows[i])) e->GetRecordPath(record, folders);
          const auto volume = volumeFolders.find(uint16_t{record.driveLetter});
          if (volume == volumeFolders.end()) return FolderKeepingPathFor(o.to, folders, record);
          return FolderKeepingPathFor(o.to + "/" + volume->second, folders, record);
        },
        &view, control, &journal);
  } else {
    s = RecoverFiles(
        o.to, rows.size(),
        [&](size_t i, FoundFile& out) -> IFileRecoveryParse* {
          return found.record(rows[i], out) == kOk ? found.engine(rows[i]) : nullptr;
        },
        nullptr, &view, control, &journal);
  }
  view.finish();
  if (!o.report.empty()) {
    // Files the recovery did not reach (it was stopped) are in the report too, as not recovered.
    for (size_t i = s.done; i < rows.size() && view.reportError() == kOk; ++i) {
      FoundFile record{};
      if (found.record(rows[i], record) != kOk) continue;
      DfxmlFile f = ReportFile(record, found.engine(rows[i]));
      f.error = "not recovered: the recovery was stopped";
      report.addFile(f);
    }
    int32_t rc = view.reportError();
    if (int32_t done = report.finish(); rc == kOk) rc = done;
    if (rc != kOk) {
      PrintError(CliText("ReportNotWritten", {o.report, ResultText(rc)}));
      return kExitFailed;
    }
    std::printf("%s\n", CliText("ReportWritten", {o.report}).c_str());
  }
  // A file whose clusters another file holds now is written, but it is not recovered.
  const unsigned recovered = s.done - s.failed - s.overwritten;
  std::string summary =
      found.size() == 1 ? CliText("RecoveredOfOne", {recovered, o.to})
                        : CliText("RecoveredOfMany", {recovered, found.size(), o.to});
  if (s.before) summary += ", " + CliText("RecoveredBefore", {s.before});
  if (s.damaged) summary += ", " + CliText("RecoveredDamaged", {s.damaged});
  if (s.overwritten) summary += ", " + CliText("RecoveredOverwritten", {s.overwritten});
  if (s.failed) summary += ", " + CliText("RecoveredFailed", {s.failed});
  if (s.cancelled) summary += " " + CliText("RecoveryStoppedEarly");
  std::printf("%s\n", summary.c_str());
  for (const FileResult& r : s.results) {
    if (r.error != kOk)
      std::printf("  %s\n", CliText("FileFailed", {r.path, r.message}).c_str());
    if (r.damaged()) std::printf("  %s\n", CliText("FileDamaged", {r.path, r.message}).c_str());
  }
  if (s.cancelled) return kExitCancelled;
  if (s.failed) return kExitFailed;
  return s.damaged ? kExitReadErrors : ScanEndStatus(session);
}

void SetupRecover(CLI::App& app, int* exitCode) {
  auto opts = std::make_shared<RecoverOptions>();
  CLI::App* cmd = app.add_subcommand(
      "recover", "Scan, then recover the lost files found into a folder, sorted by kind");
  opts->scan.addTo(cmd);
  cmd->add_option("--to", opts->to, "the folder to recover into (on another disk)")->required();
  cmd->add_flag("--allow-same-device", opts->allowSameDevice,
                "allow a destination on the device being recovered from");
  cmd->add_flag("--keep-folders", opts->keepFolders,
                "restore the folders the files were found in instead of sorting them by kind "
                "(each volume under a folder of its number and label when there are several)");
  cmd->add_option("--report", opts->report,
                  "write a DFXML report of the scan and the recovery to this file");
  cmd->callback([opts, exitCode] { *exitCode = Recover(*opts); });
}

}  // namespace

KESTRUNE_CLI_COMMAND(40, SetupRecover);

}  // namespace kestrune::cli
