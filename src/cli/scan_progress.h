// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The CLI's side of a scan: resolving TARGET with a printed reason, the progress line on
// stderr, the resume question on the terminal, Ctrl-C, and collecting the found files. What a
// scan does is the scan layer's (scan/scan_session.h).
#include <string>
#include <vector>

#include "scan/scan_session.h"

namespace kestrune::cli {

// TARGET: an image file, a block device, or a number from `kestrune-cli list`. Returns 0, or
// prints why and returns an exit code.
int ResolveTargets(const std::string& target, ScanSession& session);

enum class ResumePolicy { kAsk, kResume, kFresh };

// Runs the scan of every entry; progress goes to stderr. A target without a file system the
// deleted-files scan knows is reported and left out. Sets *cancelled when Ctrl-C stopped it.
// Returns 0, or an exit code when no target could be scanned.
// `quick`: the quick pass over bad regions.
int RunScan(ScanSession& session, uint32_t mode, ResumePolicy resume, bool* cancelled,
            bool quick = false);

// kExitReadErrors when a scanned target met unreadable sectors or its scan failed, else 0.
int ScanEndStatus(const ScanSession& session);

// Every found file of the pattern, from every entry, in entry order. False when Ctrl-C (or
// SIGTERM) stopped it: `found` holds what was collected by then.
// `quiet`: no progress line (a second look at the same results).
bool Collect(ScanSession& session, const std::string& pattern, ResultSet& found,
             bool quiet = false);

// The message texts of the language in use.
MessageText Messages();

// Installs the Ctrl-C handler that sets control.cancel (a second Ctrl-C ends the program).
void CatchInterrupt(JobControl* control);

// A one-line progress display on stderr: redrawn in place on a terminal, plain lines at most
// every few seconds otherwise.
class ProgressLine {
 public:
  ProgressLine();
  void show(const std::string& text, bool force = false);
  // Whether show would print now: the text need not be made otherwise (progress comes often).
  // The first call starts the interval of plain lines.
  bool due(bool force = false);
  void finish();
  bool terminal() const { return tty_; }

 private:
  bool tty_;
  long long lastMs_ = -1;
  size_t lastLen_ = 0;
  bool drawn_ = false;
  std::string latest_;        // the last text given
  bool latestShown_ = false;  // and whether it was printed
};

}  // namespace kestrune::cli
