// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every engine that keeps its findings in a scan log shares: the callbacks it is given,
// its log and the browsing of it (children, counts, paths, listings by extension), and where
// its log and its temporary preview files go. The engines add what differs through the hooks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "core/result_codes.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune {

class ScanJobStore;

class LoggedEngine : public IFileRecoveryParse, public IRecordStream {
 public:
  int32_t SetCallbacks(ProgressCallback scanProgress, FileProgressCallback fileProgress, void* user,
                       uint32_t weight) override;
  int32_t ListChildren(const FoundFile* folder, uint32_t depth,
                       std::vector<FoundFile>& out) override;
  int32_t CountFiles(const FoundFile* folder, uint32_t depth, uint32_t& count) override;
  uint64_t RecordCount() override { return log_ ? log_->recordCount() : 0; }
  int32_t GetRecordPath(const FoundFile& record, std::string& path) override;
  int32_t SetLogCallback(LogProgressCallback callback, void* user) override;
  int32_t ListByExtensions(const std::string& pattern, std::vector<FoundFile>& out) override;
  int32_t VisitByExtensions(const std::string& pattern, const RecordVisitor& visit) override;
  // The engine keeps one log: the record kind is not looked at.
  int32_t ReadRecord(uint32_t sourceKind, uint32_t recordId, FoundFile& out) override;

  // The job store the engine's logs and temporary files belong to (the factory hands it in).
  void setJobStore(ScanJobStore* jobs) { jobs_ = jobs; }
  // The folder the next scan log is made in: the scan job's, as the driver or the complete
  // scan says, or any folder (tests, fuzzers, benchmarks). Empty: the store's job folder.
  void setLogFolder(std::string folder) { logFolder_ = std::move(folder); }
  // Temporary preview files go here instead of the ScanLog folder (tests).
  void setTempFolder(std::string folder) { tempFolder_ = std::move(folder); }
  ScanLog* log() { return log_.get(); }

 protected:
  // The key that "no folder, depth 0" stands for.
  virtual RelationKey RootKey() const = 0;
  // The key CountFiles starts from when no folder is named.
  virtual RelationKey CountRootKey() const { return RootKey(); }
  // The key of a folder record's children.
  virtual RelationKey FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
    return MakeRelationKey(folder.firstUnit, depth);
  }
  // Engines whose findings have no folders list only the root; anything else is empty.
  virtual bool Flat() const { return false; }
  // GetRecordPath: the log found no record for the top folder of a chain. True when that
  // top is the root, which has no record of its own: the path is complete.
  virtual bool TopIsRoot(uint32_t /*topRecordId*/) { return true; }
  // SetLogCallback before any scan log exists.
  virtual int32_t NoLogCallbackResult() const { return kOk; }

  // A new log of this name in the log folder (or the job store's job folder).
  int32_t OpenLog(const std::string& name);
  // A file's data from the byte runs FileExtents gives, read from `reader` (results/
  // file_data.h): copied to a new file, with the file progress callback told; or its preview
  // copy, in the temporary folder or a buffer.
  int32_t CopyFileData(SectorReader& reader, const FoundFile& record,
                       const std::string& destination);
  int32_t PreviewFileData(SectorReader& reader, const FoundFile* record, std::string& tempPath,
                          uint8_t* buffer, uint32_t& byteCount, DataProgressCallback progress,
                          void* user);
  // The folder for temporary preview files.
  std::string TempFolder() const;

  std::unique_ptr<ScanLog> log_;
  ProgressCallback scanProgress_ = nullptr;
  FileProgressCallback fileProgress_ = nullptr;
  void* user_ = nullptr;
  uint32_t weight_ = 100;
  LogProgressCallback logProgress_ = nullptr;
  void* logUser_ = nullptr;
  std::string logFolder_;
  std::string tempFolder_;

 private:
  ScanJobStore* jobs_ = nullptr;
};

}  // namespace kestrune
