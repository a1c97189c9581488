#pragma once
// What the scan, recover and image commands share: turning TARGET into scan entries, running
// the scan with a progress line and Ctrl-C, and collecting the found files.
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_driver.h"
#include "core/found_file.h"

namespace kestrune::cli {

// TARGET: an image file, a block device, or a number from `kestrune-cli list`. A whole disk
// (device or image file) with a partition table gives one entry per partition and gap.
// Returns 0, or prints why and returns an exit code.
int ResolveTargets(const std::string& target, std::vector<std::unique_ptr<TargetEntry>>& out);

enum class ResumePolicy { kAsk, kResume, kFresh };

// Runs the scan of every entry; progress goes to stderr. Sets *cancelled when Ctrl-C stopped
// it. Returns 0, or an exit code when no engine could be made.
int RunScan(std::vector<std::unique_ptr<TargetEntry>>& entries, uint32_t mode, ResumePolicy resume,
            bool* cancelled);

// The extension pattern for --types and --ext (empty both: the five category lists; "other"
// in --types adds every file of no known category).
std::string PatternFor(const std::vector<std::string>& types, const std::vector<std::string>& exts,
                       std::string* error);

// Every found file of the pattern, from every entry, in entry order.
std::vector<FoundFile> Collect(std::vector<std::unique_ptr<TargetEntry>>& entries,
                               const std::string& pattern);

// The engine of a record (by its letter), or nullptr.
IFileRecoveryParse* EngineOf(std::vector<std::unique_ptr<TargetEntry>>& entries,
                             const FoundFile& record);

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
  void finish();

 private:
  bool tty_;
  long long lastMs_ = -1;
  size_t lastLen_ = 0;
  bool drawn_ = false;
};

}  // namespace kestrune::cli
