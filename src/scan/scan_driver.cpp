#include "scan/scan_driver.h"

#include <cinttypes>
#include <cstdio>

#include "lang/display_text.h"
#include "scan/engine_factory.h"
#include "core/result_codes.h"
#include "results/logged_engine.h"
#include "results/scan_job_store.h"
#include "lang/format.h"

namespace kestrune {
namespace {

struct DriverContext {
  IScanView* view;
  JobControl* control;
};

int32_t OnScanProgress(void* user, int32_t value, int32_t weight, int32_t remaining,
                       uint64_t done, uint64_t total, uint64_t files, uint32_t) {
  auto* ctx = static_cast<DriverContext*>(user);
  ScanReport report;
  report.percent = static_cast<int32_t>(static_cast<int64_t>(value) * weight / 100);
  report.remainingSeconds = remaining;
  report.sectorsDone = done;
  report.sectorsTotal = total;
  report.filesFound = files;
  std::lock_guard hold(ctx->control->lock);
  if (ctx->control->cancel) return kCancelled;
  if (ctx->view) ctx->view->progress(report);
  return 0;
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
  return l;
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

ScanPlan PrepareScan(const std::vector<TargetEntry*>& targets, uint32_t mode,
                     NoEnginePolicy policy, ScanJobStore* jobs) {
  ScanPlan plan;
  plan.mode = mode;
  plan.jobs = jobs;
  for (TargetEntry* entry : targets) {
    entry->engine.reset();
    const ScanTarget& t = entry->target;
    entry->engine = entry->imagePath.empty()
                        ? CreateEngineForPartition(t.diskNumber, t.start, t.length,
                                                   t.driveLetter, mode, jobs)
                        : CreateEngineForImage(entry->imagePath, t.driveLetter, mode, jobs);
    if (entry->engine) {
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
  DriverContext ctx{view, &control};
  size_t next = 0;
  for (; next < plan.ready.size(); ++next) {
    TargetEntry* entry = plan.ready[next];
    if (control.cancel) break;
    if (view) view->stage(StageText(*entry, text));
    if (plan.mode == kModeDeleted) {
      // Each deleted-files scan keeps its log in a job folder of its own.
      ScanJobStore& store = plan.jobs ? *plan.jobs : ScanJobStore::Instance();
      const std::string folder = store.beginNewJob();
      if (auto* logged = dynamic_cast<LoggedEngine*>(entry->engine.get()))
        logged->setLogFolder(folder);
    }
    entry->engine->SetCallbacks(OnScanProgress, nullptr, &ctx, 100);
    int32_t rc = entry->engine->Scan(nullptr);
    if (rc == kCancelled) {
      ++next;
      break;
    }
    // The device went away mid-scan: the results stand for part of it only, and the job was
    // kept so that the next run goes on from there.
    if (rc == kNotReady && view) view->stage(StoppedScanText(rc, text));
  }
  // A cancel leaves the targets not reached as if the scan had never come to them.
  for (; next < plan.ready.size(); ++next) plan.ready[next]->engine.reset();
  control.done = true;
  return plan.stopped && !control.cancel ? kNoEngine : kScanOver;
}

int32_t RunScanDriver(const std::vector<TargetEntry*>& targets, uint32_t mode, IScanView* view,
                      JobControl& control, const MessageText& text,
                      const std::function<bool(const TargetEntry&)>& resume) {
  ScanPlan plan = PrepareScan(targets, mode, NoEnginePolicy::kStop);
  for (TargetEntry* entry : ResumableTargets(plan)) DecideResume(*entry, resume && resume(*entry));
  return RunScanDriver(plan, view, control, text);
}

}  // namespace kestrune
