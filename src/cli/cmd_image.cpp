// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli image SOURCE OUT.img [--partition N] [--skip-bad [--map FILE]]
// Copies a disk, one of its partitions, or an image into a raw image file, so that a failing
// card can be scanned from the copy. With --skip-bad a GNU ddrescue mapfile is kept beside
// the image (OUT.img.map), and an interrupted copy goes on from it.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/scan_output.h"
#include "cli/scan_progress.h"
#include "results/scan_job_store.h"
#include "core/result_codes.h"
#include "storage/disk_registry.h"
#include "lang/format.h"
#include "storage/image_copy.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"

namespace kestrune::cli {
namespace {

// SetupImage binds the command line to these fields. A partition of 0 means none was chosen, so
// `--partition 0` acts as if the option were absent.
struct ImageOptions {
  std::string source, out;
  uint32_t partition = 0;
  bool skipBad = false;
  std::string map;  // empty: OUT + ".map"
};

// Handed to OnImageProgress as its untyped user pointer. It does not own the JobControl; both live
// in MakeImage's frame for the length of the copy.
struct ImageProgress {
  ProgressLine line;
  JobControl* control;
};

int32_t OnImageProgress(void* user, int32_t percent, uint64_t done, uint64_t total,
                        int32_t remaining) {
  auto* p = static_cast<ImageProgress*>(user);
  // Cancellation is noticed here, between progress reports, before anything is drawn. MakeImage
  // looks for the same code in the result of CopyToImage.
  if (p->control->cancel) return kCancelled;
  // A negative remaining time means there is no estimate yet, so it must not reach FormatDuration.
  p->line.show(std::to_string(percent) + "%  " +
                   CliText("ProgressSectors", {std::to_string(done), std::to_string(total)}) +
                   "  " +
                   (remaining < 0 ? CliText("ProgressEstimating")
                                  : CliText("ProgressTimeLeft", {FormatDuration(remaining)})),
               percent >= 100);
  return 0;
}

// Settles what to copy, runs CopyToImage, then turns its result and report into messages and an
// exit code. Running status and errors go to stderr; only the summary of a finished copy goes to
// stdout.
int MakeImage(const ImageOptions& o) {
  struct stat st {};
  if (::stat(o.source.c_str(), &st) != 0) {
    // A number from `list`: the target's disk at its start and length.
    ScanSession session(Messages(), ScanJobStore::Instance());
    if (int rc = ResolveTargets(o.source, session); rc != kExitOk) return rc;
    const ScanTarget& t = session.entries().front()->target;
    ImageOptions copy = o;
    copy.source = DiskDevicePath(t.diskNumber);
    return MakeImage(copy);  // not reached for a bad number: ResolveTargets said why
  }
  // Both stay 0 unless a partition is chosen. Sector numbers in the report count from start, so
  // the messages below add it back.
  uint64_t start = 0, count = 0;
  if (o.partition) {
    SectorReader reader;
    int32_t rc = S_ISBLK(st.st_mode) ? reader.OpenDevicePath(o.source)
                                     : reader.OpenImageReader(o.source);
    if (rc != kOk) {
      PrintError(OpenFailureText(o.source, rc));
      return kExitFailed;
    }
    DiskLayout layout;
    // The result is not checked here: if the layout ends up with no matching entry, found stays
    // null and the user is told there is no such partition.
    ReadDiskLayout(reader, reader.deviceSectorSize(), &layout);
    const PartitionEntry* found = nullptr;
    for (const LayoutEntry& e : layout.entries)
      if (e.kind == LayoutKind::kPartition && e.partition.number == o.partition)
        found = &e.partition;
    if (!found) {
      PrintError(CliText("NoSuchPartition", {o.source, o.partition, o.source}));
      return kExitUsage;
    }
    // found points into layout, which ends with this block, so the values are copied out now.
    start = found->start;
    count = found->length;
  }
  JobControl control;
  // The control is shared by address with the interrupt handling and the progress callback, so it
  // has to outlive the copy.
  CatchInterrupt(&control);
  ImageProgress progress{ProgressLine(), &control};
  ImageCopyOptions options;
  options.fillUnreadable = o.skipBad;
  // Without --skip-bad the path stays empty even if --map was given, and the closing line about
  // the map is then left out.
  if (o.skipBad) options.mapPath = o.map.empty() ? o.out + ".map" : o.map;
  ImageCopyReport report;
  // What earlier scans of this source found unreadable is not asked of it again (the reader
  // holds the source's map while the copy opens its own).
  SectorReader known;
  // Failing to open here only skips loading the known bad sectors; the copy still runs and reports
  // its own result.
  if ((S_ISBLK(st.st_mode) ? known.OpenDevicePath(o.source) : known.OpenImageReader(o.source)) ==
      kOk)
    ScanJobStore::Instance().loadBadSectors(o.source);
  std::fprintf(stderr, "%s\n", CliText("ImageCopying", {o.source, o.out}).c_str());
  int32_t rc = CopyToImage(o.source, start, count, o.out, options, OnImageProgress, &progress,
                           &report);
  progress.line.finish();
  // A resume point of 0 prints nothing. Otherwise it is shown as a sector of the source: with a
  // partition at 2048 and a resume at 1000, the message says 3048.
  if (report.resumedAt)
    std::fprintf(stderr, "%s\n",
                 CliText("ImageWentOn", {static_cast<unsigned long long>(start + report.resumedAt),
                                         options.mapPath})
                     .c_str());
  const uint64_t bytes = report.sectorsCopied * report.bytesPerSector;
  // Tested before the general failure branch so that an interrupted copy gets its own message and
  // exit code.
  if (rc == kCancelled) {
    std::string said = CliText("ImageStopped", {FormatSize(static_cast<int64_t>(bytes)), o.out});
    if (o.skipBad) said += " " + CliText("ImageGoesOn");
    std::fprintf(stderr, "%s\n", said.c_str());
    return kExitCancelled;
  }
  if (rc != kOk) {
    // These two codes have a meaning particular to copying, so they get their own wording; other
    // codes use the general result text.
    std::string why = rc == kAccessDenied       ? CliText("ImageDestinationDevice")
                      : rc == kInvalidParameter ? CliText("ImageOntoItself")
                                                : ResultText(rc);
    std::string said = CliText("ImageFailed", {FormatSize(static_cast<int64_t>(bytes)), why});
    if (rc == kReadFault) said += " " + CliText("ImageTrySkipBad");
    PrintError(said);
    return kExitFailed;
  }
  std::printf("%s\n", CliText("ImageWrote", {FormatSize(static_cast<int64_t>(bytes)),
                                              static_cast<unsigned long long>(report.sectorsCopied),
                                              report.bytesPerSector, o.out})
                         .c_str());
  if (!report.unreadable.empty()) {
    uint64_t bad = 0;
    for (const SectorRange& r : report.unreadable) bad += r.count;
    std::printf("%s\n", CliText(bad == 1 ? "ImageUnreadableOne" : "ImageUnreadableMany",
                                {static_cast<unsigned long long>(bad)})
                            .c_str());
    // Ranges are printed with both ends included, hence the - 1: start 2048, first 10 and count 4
    // give 2058 to 2061.
    for (const SectorRange& r : report.unreadable)
      std::printf("  %s\n",
                  CliText("ImageSectorRange",
                          {static_cast<unsigned long long>(start + r.first),
                           static_cast<unsigned long long>(start + r.first + r.count - 1)})
                      .c_str());
  }
  if (!options.mapPath.empty())
    std::printf("%s\n", CliText("ImageMap", {options.mapPath}).c_str());
  // A finished copy with unreadable sectors has its own exit code, so a script can tell it from a
  // complete one.
  return report.unreadable.empty() ? kExitOk : kExitReadErrors;
}

void SetupImage(CLI::App& app, int* exitCode) {
  // Shared ownership keeps the options alive after this function returns: CLI11 writes into them
  // while parsing, and the callback's captured copy of the pointer holds them until then. The
  // exitCode pointer is only borrowed and must stay valid as long.
  auto opts = std::make_shared<ImageOptions>();
  CLI::App* cmd = app.add_subcommand("image", "Copy a disk or partition into an image file");
  cmd->add_option("SOURCE", opts->source, "device, image file, or a number from `list`")->required();
  cmd->add_option("OUT", opts->out, "the image file to write")->required();
  cmd->add_option("--partition", opts->partition, "copy only partition N of SOURCE");
  cmd->add_flag("--skip-bad", opts->skipBad,
                "write unreadable sectors as zeros, go on, and list them at the end; keeps a "
                "GNU ddrescue mapfile beside the image, from which an interrupted copy goes on");
  cmd->add_option("--map", opts->map, "the mapfile of --skip-bad (default: OUT with .map added)");
  cmd->callback([opts, exitCode] { *exitCode = MakeImage(*opts); });
}

}  // namespace

KESTRUNE_CLI_COMMAND(50, SetupImage);

}  // namespace kestrune::cli
