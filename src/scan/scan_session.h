// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One scan as every front end runs it: the targets a name resolves to, the engines made for
// them in a mode, the resume question, the scan itself, and the found files afterwards. The
// session decides nothing that a front end shows: it hands progress, stage texts and results
// to the views (IScanView, ICollectView) and leaves asking and printing to the front end.
//
//   ScanSession s(texts, ScanJobStore::Instance());
//   s.resolve("/dev/sdb", &why);          // or adopt() entries the front end already holds
//   s.prepare(kModeFormatted);            // engines; may read the device: any thread
//   for (TargetEntry* t : s.resumable())  // ask on the front end's own thread
//     s.decideResume(*t, AskUser(*t));
//   s.run(&view, control);                // the worker thread
//   s.collect(pattern, found, &collectView, control);
#include <memory>
#include <string>
#include <vector>

#include "scan/result_collection.h"
#include "scan/scan_driver.h"

namespace kestrune {

class ScanSession {
 public:
  // `jobs`: the store the scan's jobs and logs go to (the user's: ScanJobStore::Instance()).
  ScanSession(MessageText text, ScanJobStore& jobs);

  // The targets behind TARGET (see ResolveTargets); replaces the session's entries.
  int32_t resolve(const std::string& target, std::string* message);
  // Takes over entries a front end made itself (a row of the disk list, an image).
  void adopt(std::vector<std::unique_ptr<TargetEntry>> entries);
  std::vector<std::unique_ptr<TargetEntry>>& entries() { return entries_; }

  // Makes the engines. The deleted-files scan of a whole disk leaves its unallocated gaps
  // out (they hold no file system).
  const ScanPlan& prepare(uint32_t mode, NoEnginePolicy policy = NoEnginePolicy::kStop);
  const ScanPlan& plan() const { return plan_; }
  // After prepare: the quick pass over bad regions (see ScanPlan::quickPass).
  void setQuickPass(bool quick) { plan_.quickPass = quick; }
  std::vector<TargetEntry*> resumable() const { return ResumableTargets(plan_); }
  std::vector<TargetEntry*> finished() const { return FinishedTargets(plan_); }
  void decideResume(TargetEntry& entry, bool resume) { DecideResume(entry, resume); }
  // kScanOver, or kNoEngine (kStop met a target without an engine).
  int32_t run(IScanView* view, JobControl& control);

  // The entries that have an engine (scanned), in list order.
  std::vector<TargetEntry*> scanned() const;
  // Every found file whose extension the pattern names, from every scanned entry.
  bool collect(const std::string& pattern, std::vector<FoundFile>& found, ICollectView* view,
               JobControl& control);
  // The same as a compact set (what a list of a million files needs).
  bool collect(const std::string& pattern, ResultSet& found, ICollectView* view,
               JobControl& control);
  // The engine that serves a record (by its volume's running number), or nullptr.
  IFileRecoveryParse* engineOf(const FoundFile& record) const;
  const MessageText& text() const { return text_; }

 private:
  MessageText text_;
  ScanJobStore* jobs_;
  std::vector<std::unique_ptr<TargetEntry>> entries_;
  ScanPlan plan_;
};

// Where the scan logs go: the folder a front end's option names, else the setting LogFolder
// of the section [Scan] in the user's settings file (then the shipped one), else the default
// under $XDG_DATA_HOME. Called before the user's job store is first used.
void ChooseScanLogFolder(const std::string& fromOption);
// The setting's section and key, for the messages that tell how to choose.
constexpr const char* kScanLogFolderSection = "Scan";
constexpr const char* kScanLogFolderKey = "LogFolder";

// The journal file of a recovery of the found files of these entries into `destination`
// (results/recovery_journal.h), in the folder of the store's jobs.
std::string RecoveryJournalPath(const std::vector<const TargetEntry*>& entries,
                                const std::string& destination, bool keepFolders,
                                const ScanJobStore& jobs);

// The extension pattern for a choice of kinds ("photo", "audio", "video", "document",
// "archive", "other") and extensions ("jpg", ".cr2"). Nothing chosen: every file, all six
// kinds, as the desktop program's start page starts. An unknown kind gives "" and *error.
std::string KindsPattern(const std::vector<std::string>& kinds,
                         const std::vector<std::string>& extensions, std::string* error);

}  // namespace kestrune
