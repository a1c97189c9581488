// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/logged_engine.h"

#include "core/result_codes.h"
#include "results/file_data.h"
#include "results/scan_job_store.h"

namespace kestrune {

// Answers listing, counting and path questions from a scan log, and copies or previews a file by
// turning its record into byte runs for the shared readers. Until OpenLog creates the log,
// listings come back empty with kOk, while reading a record is refused. Flat engines have only a
// root list, so folders and depths mean nothing to them. The callbacks set here are kept for
// later: the file progress one is used by CopyFileData.
int32_t LoggedEngine::SetCallbacks(ProgressCallback scanProgress, FileProgressCallback fileProgress,
                                   void* user, uint32_t weight) {
  scanProgress_ = scanProgress;
  fileProgress_ = fileProgress;
  user_ = user;
  weight_ = weight;
  return kOk;
}

// The callback is stored even when no log exists yet, since OpenLog hands it to the log it
// creates; an open log gets it at once.
int32_t LoggedEngine::SetLogCallback(LogProgressCallback callback, void* user) {
  logProgress_ = callback;
  logUser_ = user;
  if (!log_) return NoLogCallbackResult();
  log_->setProgressCallback(callback, user);
  return kOk;
}

int32_t LoggedEngine::ListChildren(const FoundFile* folder, uint32_t depth,
                                   std::vector<FoundFile>& out) {
  out.clear();
  // A flat engine answers a folder or a non-zero depth with an empty list and kOk, not an error.
  if (Flat()) {
    if (!log_ || folder || depth != 0) return kOk;
    return log_->listChildren(RootKey(), out);
  }
  // A null folder means the root, which exists only at depth 0.
  if (!folder && depth != 0) return kInvalidParameter;
  if (!log_) return kOk;
  return log_->listChildren(folder ? FolderKeyOf(*folder, depth) : RootKey(), out);
}

int32_t LoggedEngine::CountFiles(const FoundFile* folder, uint32_t depth, uint32_t& count) {
  count = 0;
  if (Flat()) {
    if (!log_ || folder || depth != 0) return kOk;
    // Counting starts from CountRootKey, not the RootKey that ListChildren uses, so an engine can
    // give the two different keys.
    return log_->countFiles(CountRootKey(), count);
  }
  if (!folder && depth != 0) return kInvalidParameter;
  if (!log_) return kOk;
  return log_->countFiles(folder ? FolderKeyOf(*folder, depth) : CountRootKey(), count);
}

int32_t LoggedEngine::GetRecordPath(const FoundFile& record, std::string& path) {
  path.clear();
  if (Flat()) return kOk;
  if (!log_) return kInvalidParameter;
  std::vector<FoundFile> chain;
  int32_t rc = log_->folderChain(record, chain);
  // The chain runs from the nearest folder up to the topmost, so it is read backwards: B then A
  // gives "A/B/", with a trailing slash.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += RecordName(*it);
    path += '/';
  }
  // A chain that ends in kInvalidParameter is still complete if the last id reached counts as the
  // root. With an empty chain, that id is the record's own. Otherwise the error is returned along
  // with the part of the path already built.
  if (rc == kInvalidParameter) {
    const uint32_t top =
        chain.empty() ? uint32_t{record.recordId} : uint32_t{chain.back().recordId};
    if (TopIsRoot(top)) rc = kOk;
  }
  return rc;
}

int32_t LoggedEngine::ListByExtensions(const std::string& pattern, std::vector<FoundFile>& out) {
  out.clear();
  if (!log_) return kOk;
  return log_->listByExtensions(pattern, out);
}

int32_t LoggedEngine::VisitByExtensions(const std::string& pattern, const RecordVisitor& visit) {
  if (!log_) return kOk;
  return log_->visitByExtensions(pattern, visit);
}

int32_t LoggedEngine::ReadRecord(uint32_t, uint32_t recordId, FoundFile& out) {
  if (!log_) return kInvalidParameter;
  return log_->readRecord(recordId, out);
}

int32_t LoggedEngine::OpenLog(const std::string& name) {
  log_ = std::make_unique<ScanLog>();
  // A callback set before the log existed is attached before opening, so it is already in place
  // while openLogIn runs.
  if (logProgress_) log_->setProgressCallback(logProgress_, logUser_);
  // A log goes where the engine was told, or into the job of the store it was handed.
  if (logFolder_.empty() && !jobs_) return kInvalidParameter;
  return log_->openLogIn(logFolder_.empty() ? jobs_->currentJobFolder() : logFolder_, name);
}

// Without a callback, tell answers 0, which lets the copy go on. A failure to get the runs is told
// here because CopyRunsToFile, which tells its own failures, is never reached.
int32_t LoggedEngine::CopyFileData(SectorReader& reader, const FoundFile& record,
                                   const std::string& destination) {
  auto tell = [&](int32_t percent, int32_t error) {
    return fileProgress_ ? fileProgress_(user_, percent, 100, error, destination.c_str()) : 0;
  };
  std::vector<FileExtent> runs;
  if (const int32_t r = FileExtents(record, runs); r != kOk) {
    tell(100, r);
    return r;
  }
  return CopyRunsToFile(reader, record, runs, destination, tell);
}

int32_t LoggedEngine::PreviewFileData(SectorReader& reader, const FoundFile* record,
                                      std::string& tempPath, uint8_t* buffer, uint32_t& byteCount,
                                      DataProgressCallback progress, void* user) {
  tempPath.clear();
  if (!record) return kInvalidParameter;
  std::vector<FileExtent> runs;
  if (const int32_t r = FileExtents(*record, runs); r != kOk) {
    // On entry byteCount is the buffer's capacity, so it must be zeroed here or the caller would
    // take it for bytes placed.
    byteCount = 0;
    if (progress) progress(user, 100, r);
    return r;
  }
  return PreviewRuns(reader, *record, runs, TempFolder(), tempPath, buffer, byteCount, progress,
                     user);
}

std::string LoggedEngine::TempFolder() const {
  if (!tempFolder_.empty()) return tempFolder_;
  // Preview copies go to the store's folder, or beside the engine's own log.
  return jobs_ ? jobs_->scanLogFolder() : logFolder_;
}


}  // namespace kestrune
