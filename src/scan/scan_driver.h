// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The scan driver: runs the engines of a list of targets one after the other on the caller's
// (worker) thread, with progress, stage texts, the resume question and cancellation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/read_damage.h"
#include "core/recovery_engine.h"
#include "results/log_space.h"
#include "storage/targets.h"

namespace kestrune {

class ScanJobStore;

// How the last scan of a target ended: its engine's result, and what it could not read.
struct ScanOutcome {
  bool scanned = false;
  int32_t result = 0;                  // the engine's result (kCancelled, kNotReady, an error)
  std::vector<ByteRange> unreadable;   // bytes of the target's device that failed to read
  uint64_t lostEntries = 0;            // records and folder entries given up there
  // The scan logs could not be written (their folder is full or cannot be written): the scan
  // stopped, its job was removed, and nothing it found is listed.
  std::optional<LogFolderFault> logFault;
  // An image (or a device, or the last partition of either) shorter than its volume: the
  // bytes it lacks at its end, counted from the target's start (also in unreadable).
  ByteRange missingTail;
  // What a quick pass skipped around bad sectors and left unread (also in unreadable).
  std::vector<ByteRange> skipped;

  uint64_t unreadableBytes() const;
  // Finished, but not everything could be read: "finished with read errors".
  bool readErrors() const { return scanned && !unreadable.empty(); }
  // Ended with an error of its own (not a cancel, not a device that went away).
  bool failed() const;
};

// One listed partition, gap, disk or image, with the engine of its last scan.
struct TargetEntry {
  ScanTarget target;
  std::string imagePath;  // empty for a partition entry
  std::unique_ptr<IFileRecoveryParse> engine;
  ScanOutcome outcome;
};

struct ScanReport {
  int32_t percent = 0;            // value * weight / 100
  int32_t remainingSeconds = -1;  // -1 = unknown
  uint64_t sectorsDone = 0;
  uint64_t sectorsTotal = 0;      // 0 = the engine does not count sectors
  uint64_t filesFound = 0;
  // The sweep has waited a long time with nothing being read (reported in the diagnostic
  // log); cleared by the next report once it moves again.
  bool stalled = false;
  // Unreadable sectors were met: the mean seconds one failed sector read took (0: none yet).
  double secondsPerFailedRead = 0;
};

// The label texts a progress window shows for a report.
struct ScanLabels {
  std::string time, percent, sectors, totalFiles;  // sectors/totalFiles empty when hidden
  // "the scan is not moving", what unreadable sectors cost, or empty
  std::string notice;
};

// A message text by id ("MSG0704"); "" when missing.
using MessageText = std::function<std::string(const std::string& id)>;

ScanLabels ComposeScanLabels(const ScanReport& report, const MessageText& text);
// What unreadable sectors cost, said when the first is met: the time of one failed read and
// what the thorough pass spends on each MiB of them, and that the quick pass skips them.
std::string BadRegionText(double secondsPerFailedRead, const MessageText& text);

// What watches a scan: the CLI's progress line, the desktop program's scan window. Calls come
// from the worker thread; progress() is called after the job's pause check (never while
// the front end's "really stop?" question is open).
class IScanView {
 public:
  virtual ~IScanView() = default;
  virtual void stage(const std::string& text) = 0;
  virtual void progress(const ScanReport& report) = 0;
  // The scan of one target is over (entry.outcome tells how); not called after a cancel.
  virtual void targetDone(const TargetEntry& entry) { (void)entry; }
};

enum ScanDriverEnd : int32_t {
  kScanOver = 1,    // all targets done, or cancelled
  kNoEngine = 3,    // no engine could be created for a target
};

// What to do with a target the factory gives no engine (in the deleted-files scan: no file
// system it knows): stop there, the targets before it keep their engines and results (the
// desktop program); or leave it out and go on with the others (the CLI).
enum class NoEnginePolicy { kStop, kSkip };

// A scan in two steps. Step one (`PrepareScan`, on any thread: it reads boot sectors) makes the
// engine of every target and tells which of them found an unfinished earlier scan, so that the
// front end asks its resume question before the work starts; step two (`RunScanDriver`, on the
// worker thread) scans.
struct ScanPlan {
  uint32_t mode = kModeDeleted;
  ScanJobStore* jobs = nullptr;             // the store of the scan's jobs (PrepareScan's)
  std::vector<TargetEntry*> ready;          // with an engine, in list order
  std::vector<TargetEntry*> withoutEngine;  // the factory gave none
  bool stopped = false;                     // kStop met a target without an engine
  // The quick pass: runs of bad sectors are skipped and not come back for (IBadRegionPass).
  bool quickPass = false;
};

// `jobs`: the store the scan's jobs and logs go to (the user's: ScanJobStore::Instance()).
ScanPlan PrepareScan(const std::vector<TargetEntry*>& targets, uint32_t mode, ScanJobStore& jobs,
                     NoEnginePolicy policy = NoEnginePolicy::kStop);
// The targets of the plan whose engine can resume an unfinished earlier scan: the question a
// front end asks. A target whose earlier complete scan ran to its end is not among them: its
// findings are reused as they stand unless the front end declines them (FinishedTargets).
std::vector<TargetEntry*> ResumableTargets(const ScanPlan& plan);
std::vector<TargetEntry*> FinishedTargets(const ScanPlan& plan);
// The answer to the resume question: false forgets the earlier job and removes its folder, so
// that the scan starts afresh.
void DecideResume(TargetEntry& entry, bool resume);

// Scans the ready targets in order. A cancel (the control's flag, or an engine's -9527) ends
// the loop at once; other engine errors go on with the next target. kNoEngine when the plan
// stopped at a target without an engine, else kScanOver. Sets control.done on every way out.
int32_t RunScanDriver(const ScanPlan& plan, IScanView* view, JobControl& control,
                      const MessageText& text);

// PrepareScan with kStop, every resume question answered by `resume`, then RunScanDriver:
// the whole driver in one call (tests, and front ends that ask nothing).
int32_t RunScanDriver(const std::vector<TargetEntry*>& targets, uint32_t mode, ScanJobStore& jobs,
                      IScanView* view, JobControl& control, const MessageText& text,
                      const std::function<bool(const TargetEntry&)>& resume = nullptr);

// The stage text of one target ("Scanning volume 3", "Scanning image card.img").
std::string StageText(const TargetEntry& entry, const MessageText& text);
// The sentence a scan ends with when its device went away (code kNotReady).
std::string StoppedScanText(int32_t code, const MessageText& text);
// The sentences a scan ends with when its logs could not be written: which folder, why, how
// much room they need and how much is free there; `howToChoose` (the front end's way to pick
// another folder) follows.
std::string LogFolderFaultText(const LogFolderFault& fault, const MessageText& text,
                               const std::string& howToChoose);
// The sentences a scan ends with when it met unreadable sectors or failed ("" when neither):
// how many sectors in how many places (the first few ranges by sector), and how many records
// or entries were lost there.
std::string ReadErrorText(const ScanOutcome& outcome, const MessageText& text);
// ReadErrorText without the sentence about a cut image.
std::string ReadErrorDetails(const ScanOutcome& outcome, const MessageText& text);
// The map key of the device a target is read from (its disk, or the image file).
std::string TargetDeviceKey(const TargetEntry& entry);

}  // namespace kestrune
