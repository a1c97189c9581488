#include "scan/scan_driver.h"

#include <cinttypes>
#include <cstdio>

#include "lang/display_text.h"
#include "scan/engine_factory.h"
#include "core/result_codes.h"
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

ScanLabels ComposeScanLabels(const ScanReport& r, const MessageText& text) {
  ScanLabels l;
  l.time = r.remainingSeconds == -1 ? text("MSG0705")
                                    : text("MSG0708") + FormatDuration(r.remainingSeconds);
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

int32_t RunScanDriver(const std::vector<TargetEntry*>& targets, uint32_t mode, IScanView* view,
                      JobControl& control, const MessageText& text) {
  DriverContext ctx{view, &control};
  for (TargetEntry* entry : targets) {
    if (control.cancel) break;
    if (view) view->stage(StageText(*entry, text));
    entry->engine.reset();
    const ScanTarget& t = entry->target;
    entry->engine = entry->imagePath.empty()
                        ? CreateEngineForPartition(t.diskNumber, t.start, t.length,
                                                   t.driveLetter, mode)
                        : CreateEngineForImage(entry->imagePath, t.driveLetter, mode);
    if (!entry->engine) {
      control.done = true;
      return kNoEngine;
    }
    if (mode == kModeDeleted) {
      ScanJobStore::Instance().beginNewJob();
    } else if (auto* resumable = dynamic_cast<IResumableScan*>(entry->engine.get());
               resumable && resumable->resumeAvailable()) {
      if (!view || !view->askResume(*entry)) resumable->declineResume();
    }
    entry->engine->SetCallbacks(OnScanProgress, nullptr, &ctx, 100);
    int32_t rc = entry->engine->Scan(nullptr);
    if (rc == kCancelled) break;
    if (rc == kNotReady && view) {
      // The device went away mid-scan: the results stand for part of it only, and the job
      // was kept so that the next run goes on from there.
      view->stage("The scan stopped: " + ResultText(rc) +
                  ". What was found so far is listed; run the scan again once the device is "
                  "back to continue where it stopped.");
    }
  }
  control.done = true;
  return kScanOver;
}

}  // namespace kestrune
