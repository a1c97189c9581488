#pragma once
// The scan driver: runs the engines of a list of targets one after the other on the caller's
// (worker) thread, with progress, stage texts, the resume question and cancellation.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/recovery_engine.h"
#include "storage/targets.h"

namespace kestrune {

// One listed partition, gap, disk or image, with the engine of its last scan.
struct TargetEntry {
  ScanTarget target;
  std::string imagePath;  // empty for a partition entry
  std::unique_ptr<IFileRecoveryParse> engine;
};

struct ScanReport {
  int32_t percent = 0;            // value * weight / 100
  int32_t remainingSeconds = -1;  // -1 = unknown
  uint64_t sectorsDone = 0;
  uint64_t sectorsTotal = 0;      // 0 = the engine does not count sectors
  uint64_t filesFound = 0;
};

// The label texts a progress window shows for a report.
struct ScanLabels {
  std::string time, percent, sectors, totalFiles;  // sectors/totalFiles empty when hidden
};

// A message text by id ("MSG0704"); "" when missing.
using MessageText = std::function<std::string(const std::string& id)>;

ScanLabels ComposeScanLabels(const ScanReport& report, const MessageText& text);

// What watches a scan: the CLI today, the scan window tomorrow. Calls come from the worker
// thread; progress() is called with the job's lock held.
class IScanView {
 public:
  virtual ~IScanView() = default;
  virtual void stage(const std::string& text) = 0;
  virtual void progress(const ScanReport& report) = 0;
  // An earlier scan of this target was not finished: true to resume it.
  virtual bool askResume(const TargetEntry& entry) = 0;
};

enum ScanDriverEnd : int32_t {
  kScanOver = 1,    // all targets done, or cancelled
  kNoEngine = 3,    // no engine could be created for a target
};

// Creates engines through the factory and scans every target in order. A cancel (the
// control's flag, or an engine's -9527) ends the loop at once; other engine errors go on with
// the next target. Sets control.done on every way out.
int32_t RunScanDriver(const std::vector<TargetEntry*>& targets, uint32_t mode, IScanView* view,
                      JobControl& control, const MessageText& text);

// The stage text of one target ("Scanning volume 3", "Scanning image card.img").
std::string StageText(const TargetEntry& entry, const MessageText& text);

}  // namespace kestrune
