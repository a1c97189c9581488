// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An engine's scan log: its found-file records in a main file, the folder relations in
// "<main>_Relation" and the named folders in "<main>_DirInfo", all in one job folder.
// Findings live on disk; only the relation map and the folder list are kept in memory.
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "core/unique_fd.h"
#include "core/found_file.h"

namespace kestrune {

class ScanJobStore;

// Low 32 bits: the parent folder's folderKey; high 32 bits: the parent's depth (root = 0).
using RelationKey = uint64_t;
constexpr RelationKey MakeRelationKey(uint32_t folderKey, uint32_t depth) {
  return (static_cast<uint64_t>(depth) << 32) | folderKey;
}
constexpr uint32_t RelationFolderKey(RelationKey k) { return static_cast<uint32_t>(k); }
constexpr uint32_t RelationDepth(RelationKey k) { return static_cast<uint32_t>(k >> 32); }

#pragma pack(push, 1)
struct DirInfo {
  uint32_t folderKey;
  uint32_t recordId;  // the folder's own record
  char name[260];
};
#pragma pack(pop)
static_assert(sizeof(DirInfo) == 268, "DirInfo is a 268-byte stored entry");

// "<prefix>_<firstSector>_<y><m><d><h><min, width 2>" in local time, as engines name logs.
std::string MakeLogName(const char* prefix, uint64_t firstSector);

class ScanLog {
 public:
  static constexpr size_t kBufferRecords = 200;
  static constexpr uint64_t kOtherSwitchLimit = 128ull << 20;  // "other" matching stops here

  ScanLog() = default;
  ~ScanLog();
  ScanLog(const ScanLog&) = delete;
  ScanLog& operator=(const ScanLog&) = delete;

  // Opens (or reopens and appends to) the log in the store's current job folder.
  int32_t openLog(const ScanJobStore& jobs, const std::string& mainFileName);
  // The same in an explicit folder (created with its parents when missing).
  int32_t openLogIn(const std::string& folder, const std::string& mainFileName);

  // The next record slot, zeroed, with recordId already set; nullptr when the log is not open.
  // The caller fills the fields, then files it with addRelation.
  FoundFile* appendRecord();
  // Files recordId under parent; with a folder name also records the folder in _DirInfo.
  void addRelation(RelationKey parent, uint32_t recordId, uint32_t folderKey,
                   const char* folderName);
  int32_t flush();
  uint64_t recordCount() const { return appended_; }
  // Records of the log, those it held when opened included.
  uint64_t totalRecords() const { return existing_ + appended_; }
  int32_t readRecord(uint32_t recordId, FoundFile& out);
  // Writes a record again in its place (same recordId): for what an engine learns about a file
  // after it was logged.
  int32_t rewriteRecord(const FoundFile& record);

  // Where a record's data lies when it is not where its engine would otherwise read it (a
  // fragmented carved file, a deleted file placed through free clusters). Kept in
  // "<main>_Runs"; a log without that file has no such records. An empty list forgets them.
  void setRuns(uint32_t recordId, std::vector<StoredRun> runs);
  // False when the record has none.
  bool runsOf(uint32_t recordId, std::vector<StoredRun>& out) const;
  size_t recordsWithRuns() const { return runs_.size(); }

  // Key 0 is the root: the smallest key of the map.
  int32_t listChildren(RelationKey key, std::vector<FoundFile>& out);
  int32_t countFiles(RelationKey key, uint32_t& count);
  // The record's ancestor folders, nearest first.
  int32_t folderChain(const FoundFile& record, std::vector<FoundFile>& out);
  // True when some relation lists the record under a key of this folder key.
  bool listedUnderFolder(uint32_t recordId, uint32_t folderKey);
  // pattern: "*.jpg|*.png|…"; the item "*.other" switches on matching of unknown extensions.
  int32_t listByExtensions(const std::string& pattern, std::vector<FoundFile>& out);
  // The same records one at a time, in log order (no sorting, nothing kept).
  int32_t visitByExtensions(const std::string& pattern, const RecordVisitor& visit);
  void setProgressCallback(LogProgressCallback callback, void* user) {
    progress_ = callback;
    progressUser_ = user;
  }
  void closeLog();

  bool isOpen() const { return mainFd_.valid(); }
  const std::string& mainPath() const { return mainPath_; }
  const std::map<RelationKey, std::vector<uint32_t>>& relations() const { return relations_; }
  const std::vector<DirInfo>& folders() const { return dirs_; }

  // Files before folders, then names compared without case.
  static void SortForListing(std::vector<FoundFile>& list);

 private:
  int32_t writeBuffer();
  int32_t flushFiles();
  // A write into the log's folder failed: noted for the scan layer (see log_space.h).
  void noteWriteFault(int32_t error) const;
  // What folderChain looks up, built once per state of the log instead of once per record:
  // the relation key each record is filed under (the first key in key order that lists it),
  // the first folder-list entry of each folder key, and for each folder key the record that
  // stands for the folder (its first folder record, else its last record of that first unit).
  struct ChainIndex {
    bool built = false;
    std::vector<RelationKey> ownerOf;  // by record id; kNoOwner when no key lists it
    std::unordered_map<uint32_t, uint32_t> namedFolder;  // folder key → index in dirs_
    struct Unit {
      uint32_t folderId = 0, anyId = 0;
    };
    std::unordered_map<uint32_t, Unit> byUnit;  // only the folder keys relations use
    // The further keys of records listed more than once (only a damaged log does that).
    std::unordered_map<uint32_t, std::vector<RelationKey>> moreOwners;
  };
  static constexpr RelationKey kNoOwner = ~RelationKey{0};
  int32_t buildChainIndex();

  UniqueFd mainFd_;
  std::string mainPath_;
  std::vector<uint8_t> buffer_;  // kBufferRecords records
  size_t bufferUsed_ = 0;
  // Records on disk are read a few dozen at a time: listings ask for them in order. The log
  // only grows, so what is read stays true until the log is opened or closed again; a mutex,
  // as a window may read records while a worker reads others.
  std::mutex readMu_;
  std::vector<uint8_t> readAhead_;
  uint64_t readAheadFirst_ = 0, readAheadCount_ = 0;
  uint64_t existing_ = 0;  // records in the main file when it was opened
  uint64_t appended_ = 0;
  std::map<RelationKey, std::vector<uint32_t>> relations_;
  std::vector<DirInfo> dirs_;
  std::map<uint32_t, std::vector<StoredRun>> runs_;
  bool runsDirty_ = false;
  bool dirty_ = false;
  int32_t pendingWriteError_ = 0;  // a buffer write that failed inside appendRecord
  LogProgressCallback progress_ = nullptr;
  void* progressUser_ = nullptr;
  ChainIndex chain_;
};

}  // namespace kestrune
