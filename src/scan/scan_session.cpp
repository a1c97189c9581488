// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/scan_session.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "lang/ini_file.h"
#include "lang/language_manager.h"
#include "results/recovery_journal.h"
#include "results/scan_job_store.h"
#include "storage/disk_registry.h"
#include "results/categories.h"
#include "scan/target_resolution.h"

namespace kestrune {

// Settles on one folder and hands it to the job store. A non-empty option skips the settings files
// altogether; otherwise the loop ends at the first file that gives a non-empty value. When neither
// names a folder, the store is handed an empty string.
void ChooseScanLogFolder(const std::string& fromOption) {
  std::string folder = fromOption;
  if (folder.empty()) {
    // The user's file first, then the shipped one, as for every other setting.
    const CLanguageManager& lang = CLanguageManager::Instance();
    for (const std::string& file : {lang.userSettingsPath(), lang.dataFolder() + "config.ini"}) {
      if (file.empty()) continue;
      std::ifstream in(file, std::ios::binary);
      // A file that cannot be opened reads as no bytes, so a missing settings file simply lets the
      // search go on to the next one.
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      const auto ini = ParseIni(DecodeIniBytes(bytes));
      // A key that is present but blank counts as not set, so an empty entry in the user's file
      // does not hide the shipped one.
      if (const std::string* v = FindIniValue(ini, kScanLogFolderSection, kScanLogFolderKey);
          v && !v->empty()) {
        folder = *v;
        break;
      }
    }
  }
  ScanJobStore::UseFolderForInstance(folder);
}

std::string RecoveryJournalPath(const std::vector<const TargetEntry*>& entries,
                                const std::string& destination, bool keepFolders,
                                const ScanJobStore& jobs) {
  // An image read as one volume is named by its path alone. Partitions share their disk's path, so
  // the start sector is added to tell them apart, as in "/dev/sdb@2048".
  std::vector<std::string> sources;
  for (const TargetEntry* e : entries)
    sources.push_back(e->imagePath.empty() ? DiskDevicePath(e->target.diskNumber) + "@" +
                                                 std::to_string(e->target.start)
                                           : e->imagePath);
  return RecoveryJournal::PathFor(jobs.scanLogFolder(), sources, destination, keepFolders);
}

ScanSession::ScanSession(MessageText text, ScanJobStore& jobs)
    : text_(std::move(text)), jobs_(&jobs) {}

int32_t ScanSession::resolve(const std::string& target, std::string* message) {
  // The plan holds raw pointers to the entries, so it is emptied before the entries they point to
  // are destroyed.
  plan_ = ScanPlan{};
  return ResolveTargets(target, entries_, message);
}

void ScanSession::adopt(std::vector<std::unique_ptr<TargetEntry>> entries) {
  plan_ = ScanPlan{};
  entries_ = std::move(entries);
}

// Builds a new plan each time, so a quick pass chosen earlier is not carried over and setQuickPass
// has to follow this call. Gaps dropped here are destroyed, not hidden: a later prepare in another
// mode sees them again only after resolve or adopt. A gap that is the sole entry stays.
const ScanPlan& ScanSession::prepare(uint32_t mode, NoEnginePolicy policy) {
  // Unallocated gaps hold no file system: only the complete scan looks at them.
  if (mode == kModeDeleted && entries_.size() > 1)
    std::erase_if(entries_, [](const auto& e) { return e->target.kind == TargetKind::kGap; });
  std::vector<TargetEntry*> list;
  for (auto& e : entries_) list.push_back(e.get());
  plan_ = PrepareScan(list, mode, *jobs_, policy);
  return plan_;
}

int32_t ScanSession::run(IScanView* view, JobControl& control) {
  return RunScanDriver(plan_, view, control, text_);
}

// Goes by the presence of an engine, not by outcome.scanned, so entries whose scan was cancelled
// or failed are included and can still give results.
std::vector<TargetEntry*> ScanSession::scanned() const {
  std::vector<TargetEntry*> out;
  for (const auto& e : entries_)
    if (e->engine) out.push_back(e.get());
  return out;
}

bool ScanSession::collect(const std::string& pattern, std::vector<FoundFile>& found,
                          ICollectView* view, JobControl& control) {
  return CollectResults(scanned(), pattern, found, view, control, text_);
}

bool ScanSession::collect(const std::string& pattern, ResultSet& found, ICollectView* view,
                          JobControl& control) {
  return CollectResults(scanned(), pattern, found, view, control, text_);
}

// The running number links a record to its entry, so it must be unique within the session. The
// pointer stays owned by the entry and is valid only while that entry and its engine live.
IFileRecoveryParse* ScanSession::engineOf(const FoundFile& record) const {
  for (const auto& e : entries_)
    if (e->target.driveLetter == record.driveLetter) return e->engine.get();
  return nullptr;
}

std::string KindsPattern(const std::vector<std::string>& kinds,
                         const std::vector<std::string>& extensions, std::string* error) {
  // Nothing chosen: all six kinds, "other" files (any extension the five lists do not name,
  // or none) included.
  if (kinds.empty() && extensions.empty()) return typePattern({}) + "|*.other";
  std::string out;
  // Puts the separator before every item but the first, so skipped extensions leave no empty parts
  // in the pattern.
  auto add = [&](const std::string& item) {
    if (!out.empty()) out += "|";
    out += item;
  };
  for (const std::string& t : kinds) {
    const std::string k = ToLowerAscii(t);
    if (k == "photo" || k == "photos")
      add(kPhotoList);
    else if (k == "audio" || k == "music")
      add(kAudioList);
    else if (k == "video" || k == "videos")
      add(kVideoList);
    else if (k == "document" || k == "documents")
      add(kDocumentList);
    else if (k == "archive" || k == "archives")
      add(kArchiveList);
    else if (k == "other" || k == "others")
      add("*.other");
    else {
      if (error)
        *error = "unknown file kind \"" + t + "\" (photo, audio, video, document, archive, other)";
      return {};
    }
  }
  // Taken by value because leading dots and stars are stripped in place: "jpg", ".JPG" and "*.jpg"
  // all become "*.jpg". An item holding "|" is dropped, since that sign separates the parts of the
  // pattern.
  for (std::string e : extensions) {
    while (!e.empty() && (e.front() == '.' || e.front() == '*')) e.erase(0, 1);
    if (e.empty() || e.find_first_of("|/") != std::string::npos) continue;
    add("*." + ToLowerAscii(e));
  }
  return out;
}

}  // namespace kestrune
