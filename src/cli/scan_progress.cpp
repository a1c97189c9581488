// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/scan_progress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "lang/language_manager.h"
#include "cli/cli_common.h"
#include "core/result_codes.h"
#include "lang/format.h"

namespace kestrune::cli {
namespace {

// The job a signal should cancel, or null when there is none. It does not own the object, which
// may sit on the stack of the function running the job.
std::atomic<JobControl*> gControl{nullptr};

void OnInterrupt(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  JobControl* c = gControl.load();
  if (!c) {
    // Between the steps no job can be stopped: the signal does what it would have done.
    sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  c->cancel = true;
  // A second Ctrl-C ends the program at once.
  sigaction(SIGINT, &dfl, nullptr);
}

// A steady clock keeps the intervals right when the system time is changed.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int ResolveTargets(const std::string& target, ScanSession& session) {
  std::string why;
  const int32_t rc = session.resolve(target, &why);
  if (rc == kOk) return kExitOk;
  PrintError(why);
  return rc == kInvalidParameter ? kExitUsage : kExitFailed;
}

// The text is looked up at each call of the returned function, so it follows the language in use
// at that moment.
MessageText Messages() {
  return [](const std::string& id) { return CLanguageManager::Instance().text("Messages", id); };
}

// The pointer is set before the handlers, so the first signal already finds its job. Calling this
// again arms the handler anew after a Ctrl-C has reset it.
void CatchInterrupt(JobControl* control) {
  gControl = control;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Tests stderr, where the line is drawn, so redirecting stdout does not change the display.
ProgressLine::ProgressLine() : tty_(::isatty(STDERR_FILENO) != 0) {}

bool ProgressLine::due(bool force) {
  const long long every = tty_ ? 200 : 5000;
  // Plain lines begin one interval in: the first report comes before anything was done, and a
  // log would keep its "0 of n" line above the last one (which finish prints).
  if (lastMs_ < 0 && !tty_) {
    lastMs_ = NowMs();
    return force;
  }
  return force || lastMs_ < 0 || NowMs() - lastMs_ >= every;
}

void ProgressLine::show(const std::string& text, bool force) {
  long long now = NowMs();
  latest_ = text;
  latestShown_ = false;
  if (!due(force)) return;
  latestShown_ = true;
  lastMs_ = now;
  if (tty_) {
    std::string line = "\r" + text;
    if (text.size() < lastLen_) line += std::string(lastLen_ - text.size(), ' ');
    lastLen_ = text.size();
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

void ProgressLine::finish() {
  // The last state is what stays on the screen or in the log, not whatever a line drawn a
  // moment (or a few seconds) ago said.
  if (!latestShown_ && !latest_.empty()) {
    if (tty_) {
      std::string line = "\r" + latest_;
      if (latest_.size() < lastLen_) line += std::string(lastLen_ - latest_.size(), ' ');
      std::fputs(line.c_str(), stderr);
      drawn_ = true;
    } else {
      std::fprintf(stderr, "%s\n", latest_.c_str());
    }
  }
  latest_.clear();
  latestShown_ = false;
  if (tty_ && drawn_) std::fputs("\n", stderr);
  drawn_ = false;
  lastLen_ = 0;
  lastMs_ = -1;
}

namespace {

class CliScanView final : public IScanView {
 public:
  CliScanView(ResumePolicy policy, ProgressLine& line) : policy_(policy), line_(line) {}
  void stage(const std::string& text) override {
    line_.finish();
    quiet_ = std::find(quietStages_.begin(), quietStages_.end(), text) != quietStages_.end();
    if (quiet_) return;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  // The target of this stage text is not scanned (its finished scan is taken as it stands).
  void quietFor(const std::string& stageText) { quietStages_.push_back(stageText); }
  void progress(const ScanReport& r) override {
    if (quiet_) return;
    // A stall is said once, on a line of its own, when it begins.
    if (r.stalled != stalledShown_) {
      stalledShown_ = r.stalled;
      if (r.stalled) {
        line_.finish();
        std::fprintf(stderr, "%s\n", Messages()("MSG0718").c_str());
      }
    }
    // Unreadable sectors: what they cost is said once, when the first is met.
    if (r.secondsPerFailedRead > 0 && !badShown_ && !r.stalled) {
      badShown_ = true;
      line_.finish();
      std::fprintf(stderr, "%s\n", BadRegionText(r.secondsPerFailedRead, Messages()).c_str());
    }
    if (!line_.due(r.percent >= 100)) return;
    std::string text = std::to_string(r.percent) + "%";
    if (r.sectorsTotal)
      text += "  " + CliText("ProgressSectors", {std::to_string(r.sectorsDone),
                                                 std::to_string(r.sectorsTotal)});
    text += "  " + CliText("ProgressFiles", {std::to_string(r.filesFound)});
    text += "  " + (r.remainingSeconds < 0
                        ? CliText("ProgressEstimating")
                        : CliText("ProgressTimeLeft", {FormatDuration(r.remainingSeconds)}));
    line_.show(text, r.percent >= 100);
  }
  void targetDone(const TargetEntry& entry) override {
    if (entry.outcome.logFault) return;  // said once the run is over, with what to do
    const std::string said = ReadErrorText(entry.outcome, Messages());
    if (said.empty()) return;
    line_.finish();
    std::fprintf(stderr, "%s\n", said.c_str());
  }
  bool askResume() {
    if (policy_ == ResumePolicy::kResume) return true;
    if (policy_ == ResumePolicy::kFresh) return false;
    if (!::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "%s\n", CliText("ResumingUnfinished").c_str());
      return true;
    }
    line_.finish();
    std::fprintf(stderr, "%s [Y/n] ", Messages()("MSG1206").c_str());
    std::string answer;
    std::getline(std::cin, answer);
    return answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
  }

 private:
  ResumePolicy policy_;
  ProgressLine& line_;
  bool stalledShown_ = false;
  bool badShown_ = false;
  std::vector<std::string> quietStages_;
  bool quiet_ = false;
};

class CliCollectView final : public ICollectView {
 public:
  explicit CliCollectView(ProgressLine& line) : line_(line) {}
  // Plain lines say where the collection begins (its percentages come at most every few
  // seconds); a terminal shows them at once.
  void stage(const std::string& text) override {
    if (!line_.terminal()) std::fprintf(stderr, "%s\n", text.c_str());
  }
  void percent(int32_t value) override {
    line_.show(CliText("Collecting", {value}));
  }

 private:
  ProgressLine& line_;
};

}  // namespace

int RunScan(ScanSession& session, uint32_t mode, ResumePolicy resume, bool* cancelled, bool quick) {
  JobControl control;
  CatchInterrupt(&control);
  ProgressLine line;
  CliScanView view(resume, line);
  // A target without a file system the deleted-files scan knows does not keep the others from
  // being scanned.
  const ScanPlan& plan = session.prepare(mode, NoEnginePolicy::kSkip);
  session.setQuickPass(quick);
  int rc = kExitOk;
  for (const TargetEntry* entry : plan.withoutEngine) {
    const std::string& source =
        entry->imagePath.empty() ? entry->target.devicePath : entry->imagePath;
    // The complete scan makes an engine for anything with sectors in it: what it refuses
    // holds none.
    const bool empty = entry->target.length == 0 || mode != kModeDeleted;
    PrintError(CliText(empty ? "NothingToScan" : "NoDeletedFilesScan", {source}));
    rc = kExitFailed;
  }
  for (TargetEntry* entry : session.resumable()) session.decideResume(*entry, view.askResume());
  // A complete scan that ran to its end is reused as it stands; --fresh scans again.
  for (TargetEntry* entry : session.finished()) {
    if (resume == ResumePolicy::kFresh) {
      session.decideResume(*entry, false);
    } else {
      const std::string& source = entry->imagePath.empty() ? entry->target.devicePath
                                                           : entry->imagePath;
      std::fprintf(stderr, "%s\n", CliText("UsingFinishedScan", {source}).c_str());
      // Nothing is scanned for it: no stage or progress line follows.
      view.quietFor(StageText(*entry, session.text()));
    }
  }
  session.run(&view, control);
  line.finish();
  gControl = nullptr;
  *cancelled = control.cancel.load();
  // Logs that could not be written leave nothing to list: the scan failed, whatever it counted.
  for (const auto& entry : session.entries())
    if (const auto& fault = entry->outcome.logFault) {
      PrintError(
          LogFolderFaultText(*fault, Messages(), CliText("LogFolderChoose", {UserSettingsPath()})));
      return kExitFailed;
    }
  return session.scanned().empty() ? rc : kExitOk;
}

// One failed or partly unreadable target is enough, however many others went well.
int ScanEndStatus(const ScanSession& session) {
  for (const TargetEntry* entry : session.scanned())
    if (entry->outcome.readErrors() || entry->outcome.failed()) return kExitReadErrors;
  return kExitOk;
}

bool Collect(ScanSession& session, const std::string& pattern, ResultSet& found, bool quiet) {
  JobControl control;
  // Ctrl-C and SIGTERM stop the collection too: what was collected so far is listed.
  CatchInterrupt(&control);
  ProgressLine line;
  CliCollectView view(line);
  session.collect(pattern, found, quiet ? nullptr : &view, control);
  line.finish();
  gControl = nullptr;
  return !control.cancel.load();
}

}  // namespace kestrune::cli
