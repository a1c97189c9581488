// kestrune-cli recover TARGET --to DIR [scan options] [--allow-same-device]
// Scans (a finished complete scan of the same target is reused), then recovers the matching
// files into DIR/<category>/ and prints a summary.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/scan_output.h"
#include "cli/scan_progress.h"
#include "results/scan_job_store.h"
#include "core/result_codes.h"
#include "results/recovery_writer.h"
#include "storage/disk_registry.h"

namespace kestrune::cli {
namespace {

struct RecoverOptions {
  ScanOptions scan;
  std::string to;
  bool allowSameDevice = false;
};

// The whole disk that holds the block device `dev` (itself when it is a disk), from sysfs.
dev_t WholeDiskOf(dev_t dev) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  std::error_code ec;
  auto real = std::filesystem::canonical(link, ec);
  if (ec) return dev;
  if (!std::filesystem::exists(real / "partition")) return dev;
  std::ifstream in(real.parent_path() / "dev");
  unsigned ma = 0, mi = 0;
  char colon = 0;
  if (in >> ma >> colon >> mi && colon == ':') return makedev(ma, mi);
  return dev;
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
  const dev_t destDisk = WholeDiskOf(destDev);
  for (const auto& e : session.entries()) {
    std::string source = e->imagePath.empty() ? DiskDevicePath(e->target.diskNumber) : e->imagePath;
    struct stat st {};
    if (source.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (WholeDiskOf(st.st_rdev) == destDisk) return true;
  }
  return false;
}

class CliRecoveryView final : public IRecoveryView {
 public:
  void onProgress(int32_t percent, const std::string& path, uint32_t done, uint32_t total,
                  uint32_t failed) override {
    std::string shown = std::filesystem::path(path).filename().string();
    line_.show(std::to_string(done) + "/" + std::to_string(total) + " files (" +
               std::to_string(failed) + " failed)  " + std::to_string(percent) + "% " + shown);
  }
  void onFileDone(const FileResult&) override {}
  void finish() { line_.finish(); }

 private:
  ProgressLine line_;
};

int Recover(RecoverOptions& o) {
  if (!o.scan.fresh) o.scan.resume = true;  // a finished complete scan is reused as it stands
  // The destination is checked before anything is scanned or written: first that it is not on
  // the device being recovered from (nothing may be created there), then that it is writable.
  o.scan.beforeScan = [&o](ScanSession& targets) {
    if (!o.allowSameDevice && OnScannedDisk(o.to, targets)) {
      PrintError("the destination " + o.to +
                 " is on the device being recovered from; writing there can overwrite the very "
                 "files you want back. Choose a folder on another disk, or add "
                 "--allow-same-device if you are sure.");
      return kExitUsage;
    }
    if (int32_t rc = CheckDestinationWritable(o.to); rc != kOk) {
      PrintError("cannot write to " + o.to + ": " + ResultText(rc));
      return kExitFailed;
    }
    return kExitOk;
  };
  ScanSession session(Messages(), ScanJobStore::Instance());
  ResultSet found;
  bool cancelled = false;
  if (int rc = o.scan.run(session, found, &cancelled); rc != kExitOk) return rc;
  if (cancelled) {
    std::fprintf(stderr, "The scan was stopped; nothing was recovered. Run the same command again "
                         "to continue the scan.\n");
    return kExitCancelled;
  }
  std::vector<uint32_t> rows(found.size());
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  JobControl control;
  CatchInterrupt(&control);
  CliRecoveryView view;
  RecoverySummary s = RecoverFiles(o.to, found, rows, &view, control);
  view.finish();
  std::printf("Recovered %u of %zu file%s into %s", s.done - s.failed, found.size(),
              found.size() == 1 ? "" : "s", o.to.c_str());
  if (s.damaged) std::printf(", %u damaged", s.damaged);
  if (s.failed) std::printf(", %u failed", s.failed);
  std::printf("%s\n", s.cancelled ? " (stopped before the end)" : "");
  for (const FileResult& r : s.results) {
    if (r.error != kOk) std::printf("  failed: %s: %s\n", r.path.c_str(), r.message.c_str());
    if (r.damaged()) std::printf("  damaged: %s: %s\n", r.path.c_str(), r.message.c_str());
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
  cmd->callback([opts, exitCode] { *exitCode = Recover(*opts); });
}

}  // namespace

KESTRUNE_CLI_COMMAND(40, SetupRecover);

}  // namespace kestrune::cli
