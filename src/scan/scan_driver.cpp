// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/scan_driver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "lang/display_text.h"
#include "scan/engine_factory.h"
#include "core/result_codes.h"
#include "results/categories.h"
#include "results/logged_engine.h"
#include "results/scan_job_store.h"
#include "lang/format.h"
#include "storage/bad_sector_map.h"
#include "storage/disk_registry.h"
#include "storage/sector_reader.h"

namespace kestrune {
namespace {

// Beside the job's map of unreadable sectors: how many records and entries were lost there.
constexpr const char* kLostEntriesFileName = "lostentries";

struct DriverContext {
  IScanView* view;
  JobControl* control;
  const MessageText* text;
  std::string stage;      // the target's stage text
  bool lastPass = false;  // the sweep's last pass over skipped bad stretches is shown
  uint64_t sectorsDone = 0, sectorsTotal = 0;  // of the last report
  std::shared_ptr<BadSectorMap> bad;           // the target's device map, once it is open
  // The engine's report of its end, held back until the files it found are counted as they
  // will be listed (held = a report is there).
  ScanReport end;
  bool held = false;
};

int32_t OnScanProgress(void* user, int32_t value, int32_t weight, int32_t remaining,
                       uint64_t done, uint64_t total, uint64_t files, uint32_t flags) {
  auto* ctx = static_cast<DriverContext*>(user);
  // The sweep's last pass reads the stretches it skipped sector by sector: it has a stage of
  // its own, and the target's stage comes back when the next region's first pass begins.
  const bool lastPass = (flags & kProgressLastPass) != 0;
  if (lastPass != ctx->lastPass) {
    ctx->lastPass = lastPass;
    if (ctx->view) ctx->view->stage(lastPass ? (*ctx->text)("MSG0714") : ctx->stage);
  }
  ScanReport report;
  // Engines count their own ways (a last pass over bad stretches, sectors read twice): what is
  // shown never passes the whole.
  report.percent =
      std::clamp(static_cast<int32_t>(static_cast<int64_t>(value) * weight / 100), 0, 100);
  report.remainingSeconds = remaining;
  if (total != 0 && done > total) done = total;
  report.sectorsDone = done;
  report.sectorsTotal = total;
  report.filesFound = files;
  report.stalled = (flags & kProgressStalled) != 0;
  if (ctx->bad) report.secondsPerFailedRead = ctx->bad->secondsPerFailedSector();
  ctx->sectorsDone = done;
  ctx->sectorsTotal = total;
  // A log that can no longer be written ends the scan: what it would find could not be kept.
  if (LogWriteFaulted()) return kCancelled;
  if (ctx->control->shouldStop()) return kCancelled;
  if (report.percent >= 100) {
    ctx->end = report;
    ctx->held = true;
    return 0;
  }
  if (ctx->view) ctx->view->progress(report);
  return 0;
}

// What the listing of every kind gives: an engine counts entries (folders, and a file that
// both its file system and its content were found by), the listing shows each file once. The
// end of a scan says the listing's figure, not one it would then take back.
bool CountListed(IFileRecoveryParse* engine, JobControl& control, uint64_t& count) {
  auto* stream = dynamic_cast<IRecordStream*>(engine);
  if (!stream) return false;
  count = 0;
  // The pattern of a listing with no kind chosen: the five kinds and the "other" files.
  const int32_t rc = stream->VisitByExtensions(typePattern({}) + "|*.other", [&](const FoundFile&) {
    ++count;
    return control.shouldStop() ? kCancelled : 0;
  });
  return rc == kOk;
}

}  // namespace

namespace {

// A label and its value: the language file's text is trimmed, so the space between them is
// put back unless the text ends in one.
std::string Joined(const std::string& label, const std::string& value) {
  if (label.empty() || label.back() == ' ') return label + value;
  return label + " " + value;
}

}  // namespace

ScanLabels ComposeScanLabels(const ScanReport& r, const MessageText& text) {
  ScanLabels l;
  l.time = r.remainingSeconds == -1 ? text("MSG0705")
                                    : Joined(text("MSG0708"), FormatDuration(r.remainingSeconds));
  l.percent = text("MSG0704") + " " + std::to_string(r.percent) + "%";
  if (r.sectorsTotal != 0) {
    l.sectors = text("MSG0706") + " " + std::to_string(r.sectorsDone) + " / " +
                std::to_string(r.sectorsTotal);
    l.totalFiles = text("MSG0707") + " " + std::to_string(r.filesFound);
  }
  if (r.stalled) {
    l.notice = text("MSG0718");
  } else if (r.secondsPerFailedRead > 0) {
    l.notice = BadRegionText(r.secondsPerFailedRead, text);
  }
  return l;
}

std::string BadRegionText(double secondsPerFailedRead, const MessageText& text) {
  const std::string per =
      secondsPerFailedRead < 1
          ? std::to_string(static_cast<int>(secondsPerFailedRead * 1000)) + " ms"
          : FormatDuration(static_cast<int64_t>(secondsPerFailedRead + 0.5));
  // A MiB of unreadable sectors is 2048 of them, each tried once more by the thorough pass.
  const int64_t perMiB = static_cast<int64_t>(secondsPerFailedRead * 2048 + 0.5);
  return FormatText(text("MSG0724"), {per, FormatDuration(std::max<int64_t>(1, perMiB))});
}

std::string StageText(const TargetEntry& entry, const MessageText& text) {
  if (!entry.imagePath.empty()) {
    size_t slash = entry.imagePath.find_last_of('/');
    std::string file = slash == std::string::npos ? entry.imagePath
                                                  : entry.imagePath.substr(slash + 1);
    return text("MSG0703") + " " + file;
  }
  // Linux has no drive letters: every target carries its running number.
  return FormatText(text("MSG0702"), {static_cast<int>(entry.target.driveLetter)});
}

std::string StoppedScanText(int32_t code, const MessageText& text) {
  return FormatText(text("MSG0710"), {ResultText(code)});
}

std::string LogFolderFaultText(const LogFolderFault& fault, const MessageText& text,
                               const std::string& howToChoose) {
  std::string out;
  if (fault.error == kDiskFull) {
    const std::string needed =
        fault.needed ? FormatSize(static_cast<int64_t>(fault.needed)) : std::string("?");
    const std::string free = fault.available == UINT64_MAX
                                 ? std::string("?")
                                 : FormatSize(static_cast<int64_t>(fault.available));
    out = FormatText(text("MSG0719"), {needed, fault.folder, free});
  } else {
    out = FormatText(text("MSG0720"), {fault.folder, ResultText(fault.error)});
  }
  if (!howToChoose.empty()) out += " " + howToChoose;
  return out;
}

uint64_t ScanOutcome::unreadableBytes() const {
  uint64_t n = 0;
  for (const ByteRange& r : unreadable) n += r.length;
  return n;
}

bool ScanOutcome::failed() const {
  return scanned && result != kOk && result != kCancelled && result != kNotReady;
}

std::string TargetDeviceKey(const TargetEntry& entry) {
  return BadSectorKeyForPath(entry.imagePath.empty() ? DiskDevicePath(entry.target.diskNumber)
                                                     : entry.imagePath);
}

namespace {

// The last pass over what the scan's first pass skipped ahead of (runs of bad sectors): every
// sector there is asked for once, so that the map is whole for the recovery and the report.
// Shows its own stage and progress, and stops on a cancel (what is left stays deferred).
void ReadHardAreas(const TargetEntry& entry, IScanView* view, JobControl& control,
                   const MessageText& text) {
  auto map = FindBadSectorMap(TargetDeviceKey(entry));
  if (!map || map->deferredRanges().empty()) return;
  SectorReader reader;
  const int32_t rc = entry.imagePath.empty() ? reader.OpenDiskReader(entry.target.diskNumber)
                                             : reader.OpenImageReader(entry.imagePath);
  if (rc != kOk || reader.badSectors() != map) return;
  if (view) view->stage(text("MSG0714"));
  reader.ReadDeferred([&](uint64_t done, uint64_t total) {
    if (control.shouldStop()) return false;
    if (view) {
      ScanReport r;
      r.percent = total ? static_cast<int32_t>(done * 100 / total) : 100;
      view->progress(r);
    }
    return true;
  });
}

// The room a scan of the entry needs for its logs; a finished scan taken over as it stands
// writes nothing new.
uint64_t LogBytesNeeded(const TargetEntry& entry, uint32_t mode) {
  if (auto* r = dynamic_cast<IResumableScan*>(entry.engine.get());
      r && r->resumeAvailable() && r->resumeFinished())
    return kLogReserveBytes;
  const uint64_t ss = entry.target.sectorSize ? entry.target.sectorSize : 512;
  uint64_t bytes = entry.target.length * ss;
  if (!entry.imagePath.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(entry.imagePath, ec);
    if (!ec && size > bytes) bytes = size;
  }
  return EstimatedLogBytes(mode != kModeDeleted, bytes);
}

// What the logs would have taken at the end, from what they took for the part scanned.
uint64_t ProjectedLogBytes(const std::string& jobFolder, const DriverContext& ctx) {
  uint64_t written = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(jobFolder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) written += it->file_size(ec);
  if (ctx.sectorsDone == 0 || ctx.sectorsTotal <= ctx.sectorsDone)
    return written + kLogReserveBytes;
  // Early in a scan what was found says little of what lies ahead (a card's files crowd its
  // start): twice as much is the least that is needed.
  if (ctx.sectorsDone < ctx.sectorsTotal / 4) return 2 * written + kLogReserveBytes;
  const long double whole = static_cast<long double>(written) * ctx.sectorsTotal / ctx.sectorsDone;
  return static_cast<uint64_t>(whole) + kLogReserveBytes;
}

// The byte range of the device that the target covers.
ByteRange DeviceRangeOf(const TargetEntry& entry) {
  if (!entry.imagePath.empty()) return {0, UINT64_MAX};
  const uint64_t ss = entry.target.sectorSize ? entry.target.sectorSize : 512;
  return {entry.target.start * ss, entry.target.length * ss};
}

// The end a cut copy lacks, when it is the target's (an image file's, or that of the last
// partition of a device or disk image cut inside it), counted from the target's start.
ByteRange MissingTailOf(const TargetEntry& entry, const BadSectorMap& map) {
  const ByteRange tail = map.missingTail();
  const ByteRange in = DeviceRangeOf(entry);
  if (tail.length == 0 || tail.offset <= in.offset || tail.offset - in.offset > in.length)
    return {};
  return {tail.offset - in.offset, tail.length};
}

// The deferred ranges (skipped around bad sectors, not read yet) that lie in the target.
std::vector<ByteRange> DeferredIn(const TargetEntry& entry, const BadSectorMap& map) {
  const ByteRange in = DeviceRangeOf(entry);
  const uint64_t hi = in.length > UINT64_MAX - in.offset ? UINT64_MAX : in.end();
  std::vector<ByteRange> out;
  for (const ByteRange& r : map.deferredRanges()) {
    const uint64_t a = std::max(r.offset, in.offset), b = std::min(r.end(), hi);
    if (a < b) out.push_back({a, b - a});
  }
  return out;
}

// The unreadable ranges of the target's device that lie in the target.
std::vector<ByteRange> UnreadableIn(const TargetEntry& entry) {
  std::vector<ByteRange> out;
  auto map = FindBadSectorMap(TargetDeviceKey(entry));
  if (!map) return out;
  uint64_t lo = 0, hi = UINT64_MAX;
  if (entry.imagePath.empty()) {
    const uint64_t ss = entry.target.sectorSize ? entry.target.sectorSize : 512;
    lo = entry.target.start * ss;
    hi = lo + entry.target.length * ss;
  }
  for (const ByteRange& r : map->unreadable()) {
    const uint64_t a = std::max(r.offset, lo), b = std::min(r.end(), hi);
    if (a < b) out.push_back({a, b - a});
  }
  return out;
}

}  // namespace

std::string ReadErrorText(const ScanOutcome& outcome, const MessageText& text) {
  std::string out;
  // Logs that could not be written are told by LogFolderFaultText, with the front end's way
  // to choose another folder.
  if (outcome.logFault) return out;
  // A cut image: said first, since it explains the unreadable stretch at its end.
  std::string cut;
  if (outcome.missingTail.length != 0) {
    const uint64_t held = outcome.missingTail.offset / 512;
    const uint64_t missing = (outcome.missingTail.length + 511) / 512;
    cut = FormatText(text("MSG0722"), {static_cast<unsigned long long>(missing),
                                       static_cast<unsigned long long>(held),
                                       static_cast<unsigned long long>(held + missing)});
  }
  out = ReadErrorDetails(outcome, text);
  if (!outcome.skipped.empty()) {
    uint64_t bytes = 0;
    for (const ByteRange& r : outcome.skipped) bytes += r.length;
    out += (out.empty() ? "" : " ") +
           FormatText(text("MSG0723"), {static_cast<unsigned long long>((bytes + 511) / 512),
                                        static_cast<unsigned long long>(outcome.skipped.size())});
  }
  return cut.empty() ? out : out.empty() ? cut : cut + " " + out;
}

std::string ReadErrorDetails(const ScanOutcome& outcome, const MessageText& text) {
  std::string out;
  if (outcome.failed() && outcome.result != kReadFault)
    out = FormatText(text("MSG0713"), {ResultText(outcome.result)});
  if (outcome.unreadable.empty()) {
    if (outcome.failed() && outcome.result == kReadFault)
      out = FormatText(text("MSG0713"), {ResultText(outcome.result)});
    return out;
  }
  std::string places;
  constexpr size_t kShown = 6;
  for (size_t i = 0; i < outcome.unreadable.size() && i < kShown; ++i) {
    const ByteRange& r = outcome.unreadable[i];
    const uint64_t first = r.offset / 512, last = (r.end() - 1) / 512;
    if (!places.empty()) places += ", ";
    places += first == last ? std::to_string(first)
                            : std::to_string(first) + "-" + std::to_string(last);
  }
  if (outcome.unreadable.size() > kShown) places += ", ...";
  const uint64_t sectors = (outcome.unreadableBytes() + 511) / 512;
  if (!out.empty()) out += " ";
  // One sector, one stretch of them, or several: each has its own sentence.
  if (sectors == 1)
    out += FormatText(text("MSG0715"), {places});
  else if (outcome.unreadable.size() == 1)
    out += FormatText(text("MSG0716"), {static_cast<unsigned long long>(sectors), places});
  else
    out += FormatText(text("MSG0711"),
                      {static_cast<unsigned long long>(sectors),
                       static_cast<unsigned long long>(outcome.unreadable.size()), places});
  if (outcome.lostEntries == 1)
    out += " " + text("MSG0717");
  else if (outcome.lostEntries)
    out += " " + FormatText(text("MSG0712"), {static_cast<unsigned long long>(outcome.lostEntries)});
  return out;
}

namespace {

// A device (a loop device over a cut copy) or a disk image whose last partition was cut inside
// it: the listing ends the partition where the device ends, its reader goes on to where the
// file system says it does (the rest unreadable). The partition is scanned to there, as the
// same volume in an image file is.
void ReachOverCut(TargetEntry& entry) {
  SectorReader reader;
  if (reader.OpenDiskReader(entry.target.diskNumber) != kOk) return;
  const ByteRange tail = reader.badSectors()->missingTail();
  const uint64_t ss = entry.target.sectorSize ? entry.target.sectorSize : 512;
  const uint64_t start = entry.target.start * ss, end = start + entry.target.length * ss;
  if (tail.length == 0 || start >= tail.offset || end < tail.offset || end >= tail.end()) return;
  entry.target.length = (tail.end() - start + ss - 1) / ss;
}

}  // namespace

ScanPlan PrepareScan(const std::vector<TargetEntry*>& targets, uint32_t mode, ScanJobStore& jobs,
                     NoEnginePolicy policy) {
  ScanPlan plan;
  plan.mode = mode;
  plan.jobs = &jobs;
  jobs.takePassedOver();  // what an earlier plan that never ran passed over is not this one's
  for (TargetEntry* entry : targets) {
    entry->engine.reset();
    if (entry->imagePath.empty()) ReachOverCut(*entry);
    const ScanTarget& t = entry->target;
    entry->engine = entry->imagePath.empty()
                        ? CreateEngineForPartition(t.diskNumber, t.start, t.length,
                                                   t.driveLetter, mode, jobs)
                        : CreateEngineForImage(entry->imagePath, t.driveLetter, mode, jobs);
    if (entry->engine) {
      // What earlier scans of the same device found unreadable is not asked of it again.
      jobs.loadBadSectors(entry->imagePath.empty() ? DiskDevicePath(t.diskNumber)
                                                   : entry->imagePath);
      plan.ready.push_back(entry);
      continue;
    }
    plan.withoutEngine.push_back(entry);
    if (policy == NoEnginePolicy::kStop) {
      plan.stopped = true;
      break;
    }
  }
  return plan;
}

namespace {

std::vector<TargetEntry*> EarlierJobs(const ScanPlan& plan, bool finished) {
  std::vector<TargetEntry*> out;
  if (plan.mode == kModeDeleted) return out;
  for (TargetEntry* entry : plan.ready)
    if (auto* r = dynamic_cast<IResumableScan*>(entry->engine.get());
        r && r->resumeAvailable() && r->resumeFinished() == finished)
      out.push_back(entry);
  return out;
}

}  // namespace

std::vector<TargetEntry*> ResumableTargets(const ScanPlan& plan) { return EarlierJobs(plan, false); }
std::vector<TargetEntry*> FinishedTargets(const ScanPlan& plan) { return EarlierJobs(plan, true); }

void DecideResume(TargetEntry& entry, bool resume) {
  if (resume) return;
  if (auto* r = dynamic_cast<IResumableScan*>(entry.engine.get())) r->declineResume();
}

int32_t RunScanDriver(const ScanPlan& plan, IScanView* view, JobControl& control,
                      const MessageText& text) {
  DriverContext ctx{view, &control, &text, {}, false, 0, 0, {}, {}, false};
  // Saved jobs of these devices that belong to another card (or cannot be told to be this
  // one's) were not used: said before the scan that is made afresh.
  if (plan.jobs)
    for (const ScanJobStore::PassedOver& p : plan.jobs->takePassedOver())
      if (view) view->stage(FormatText(text(p.unverifiable ? "MSG0951" : "MSG0950"), {p.device}));
  size_t next = 0;
  for (; next < plan.ready.size(); ++next) {
    TargetEntry* entry = plan.ready[next];
    if (control.cancel) break;
    ctx.stage = StageText(*entry, text);
    ctx.lastPass = false;
    ctx.sectorsDone = ctx.sectorsTotal = 0;
    // The logs' room is looked at before anything is scanned: a scan that cannot keep what it
    // finds is not started.
    ResetLogWriteFault();
    const uint64_t needed = LogBytesNeeded(*entry, plan.mode);
    if (auto fault = CheckLogFolder(plan.jobs->scanLogFolder(), needed)) {
      entry->outcome = ScanOutcome{};
      entry->outcome.scanned = true;
      entry->outcome.result = fault->error;
      entry->outcome.logFault = fault;
      entry->engine.reset();
      if (view) view->targetDone(*entry);
      ++next;
      break;
    }
    if (view) view->stage(ctx.stage);
    if (plan.mode == kModeDeleted) {
      // Each deleted-files scan keeps its log in a job folder of its own.
      ScanJobStore& store = *plan.jobs;
      const std::string folder = store.beginNewJob();
      if (auto* logged = dynamic_cast<LoggedEngine*>(entry->engine.get()))
        logged->setLogFolder(folder);
    }
    if (auto* pass = dynamic_cast<IBadRegionPass*>(entry->engine.get()))
      pass->setQuickPass(plan.quickPass);
    // The engines hold the device open: its map is there for the reports to tell what a bad
    // sector costs.
    ctx.bad = FindBadSectorMap(TargetDeviceKey(*entry));
    entry->engine->SetCallbacks(OnScanProgress, nullptr, &ctx, 100);
    ResetLostEntries();
    ctx.held = false;
    int32_t rc = entry->engine->Scan(nullptr);
    if (ctx.held && !LogWriteFault()) {
      if (uint64_t listed = 0; rc == kOk && CountListed(entry->engine.get(), control, listed))
        ctx.end.filesFound = listed;
      if (view && rc != kCancelled && !control.cancel) view->progress(ctx.end);
    }
    if (auto fault = LogWriteFault()) {
      // The logs are incomplete: they are removed (which also gives the room back), and the
      // scan is said to have failed, never to have found nothing.
      ScanJobStore& store = *plan.jobs;
      const std::string folder = store.currentJobFolder();
      fault->needed = std::max(needed, ProjectedLogBytes(folder, ctx));
      fault->folder = store.scanLogFolder();
      entry->engine.reset();
      store.removeJob(folder);
      store.clearResumed();
      entry->outcome = ScanOutcome{};
      entry->outcome.scanned = true;
      entry->outcome.result = fault->error;
      entry->outcome.logFault = fault;
      if (view) view->targetDone(*entry);
      ++next;
      break;
    }
    if (rc != kCancelled && !control.cancel && !plan.quickPass)
      ReadHardAreas(*entry, view, control, text);
    entry->outcome = ScanOutcome{};
    entry->outcome.scanned = true;
    entry->outcome.result = rc;
    entry->outcome.unreadable = UnreadableIn(*entry);
    if (auto map = FindBadSectorMap(TargetDeviceKey(*entry))) {
      entry->outcome.missingTail = MissingTailOf(*entry, *map);
      if (plan.quickPass) entry->outcome.skipped = DeferredIn(*entry, *map);
    }
    entry->outcome.lostEntries = LostEntries();
    // What could not be read stays known with the job, for the runs that use its results (a
    // finished scan taken over as it stands reads nothing again, and still tells it).
    if (auto map = FindBadSectorMap(TargetDeviceKey(*entry)); map && !map->empty()) {
      ScanJobStore& store = *plan.jobs;
      const std::string folder = store.currentJobFolder();
      map->save(folder + kBadSectorFileName);
      const std::string lostFile = folder + kLostEntriesFileName;
      if (store.resumed())
        if (FILE* f = std::fopen(lostFile.c_str(), "r")) {
          unsigned long long before = 0;
          if (std::fscanf(f, "%llu", &before) == 1)
            entry->outcome.lostEntries = std::max<uint64_t>(entry->outcome.lostEntries, before);
          std::fclose(f);
        }
      if (FILE* f = std::fopen(lostFile.c_str(), "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(entry->outcome.lostEntries));
        std::fclose(f);
      }
    }
    if (rc == kCancelled) {
      ++next;
      break;
    }
    // The device went away mid-scan: the results stand for part of it only, and the job was
    // kept so that the next run goes on from there.
    if (rc == kNotReady && view) view->stage(StoppedScanText(rc, text));
    if (view) view->targetDone(*entry);
  }
  // A cancel leaves the targets not reached as if the scan had never come to them.
  for (; next < plan.ready.size(); ++next) plan.ready[next]->engine.reset();
  control.done = true;
  return plan.stopped && !control.cancel ? kNoEngine : kScanOver;
}

int32_t RunScanDriver(const std::vector<TargetEntry*>& targets, uint32_t mode, ScanJobStore& jobs,
                      IScanView* view, JobControl& control, const MessageText& text,
                      const std::function<bool(const TargetEntry&)>& resume) {
  ScanPlan plan = PrepareScan(targets, mode, jobs, NoEnginePolicy::kStop);
  for (TargetEntry* entry : ResumableTargets(plan)) DecideResume(*entry, resume && resume(*entry));
  return RunScanDriver(plan, view, control, text);
}

}  // namespace kestrune
