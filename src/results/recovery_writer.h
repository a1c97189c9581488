// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The recovery writer: copies checked found files into a destination folder, one category
// folder per kind of file, each under a free name, with a result per file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/job_control.h"
#include "core/read_damage.h"
#include "core/recovery_engine.h"
#include "results/recovery_journal.h"
#include "results/result_set.h"

namespace kestrune {

// The engine that serves the records of one scanned target (matched by driveLetter).
struct RecoverySource {
  uint16_t driveLetter = 0;
  IFileRecoveryParse* engine = nullptr;
};

struct FileResult {
  std::string path;     // destination path
  int32_t error = 0;    // 0 = recovered
  std::string message;  // "Success", the damage, or a readable error text
  // A damaged file: the byte ranges of the written file that could not be read from the
  // device and hold zeros; every readable byte is at its place.
  std::vector<ByteRange> unreadable;
  bool damaged() const { return error == 0 && !unreadable.empty(); }
  bool before = false;  // recovered by an earlier run of the same recovery, left as it was
};

// "Recovered, but 1,024 bytes could not be read (zeros written at 20480-21503)".
std::string DamageText(const std::vector<ByteRange>& unreadable);

// What the person watching sees; every call comes from the worker thread.
class IRecoveryView {
 public:
  virtual ~IRecoveryView() = default;
  // percent of the current file, its path, and the counters.
  virtual void onProgress(int32_t percent, const std::string& currentPath, uint32_t done,
                          uint32_t total, uint32_t failed) = 0;
  virtual void onFileDone(const FileResult& result) = 0;
  // Right after onFileDone: the record behind the file, the engine that served it and the
  // digests of the bytes written (reports list them).
  virtual void onFileRecord(const FoundFile& record, IFileRecoveryParse* engine,
                            const FileResult& result, const FileDigests& digests) {
    (void)record, (void)engine, (void)result, (void)digests;
  }
  // Whether the digests of onFileRecord are wanted: hashing costs about as much CPU time as
  // copying the data, so it is done only for a view that asks.
  virtual bool wantsDigests() const { return false; }
};

struct RecoverySummary {
  uint32_t total = 0, done = 0, failed = 0;
  uint32_t damaged = 0;  // recovered with unreadable parts (not counted as failed)
  // Written, but their clusters belong to a live file now: what was written is not their data
  // (counted as done, not as recovered whole).
  uint32_t overwritten = 0;
  // Recovered by an earlier run of the same recovery (its journal says so and the file is still
  // there): counted as done, not written again.
  uint32_t before = 0;
  bool cancelled = false;
  std::vector<FileResult> results;  // in the order the files were finished
};

// destination/<category>/<sanitised name>, not yet made unique.
std::string DestinationPathFor(const std::string& destinationFolder, const FoundFile& record);
// The path itself when nothing exists there, else "<name>(n)<ext>" with the first free n.
std::string UniquePath(const std::string& path);
// 0 when the folder exists (or can be created) and a file can be created in it.
int32_t CheckDestinationWritable(const std::string& destinationFolder);

// Recovers the records in order (the record of each, and the engine that serves it, from
// recordAt; no engine: the file fails with 87). Each file is written under a partial name and
// renamed when whole: a file that fails, or the one being written when a cancel stops the job,
// leaves nothing under its name; finished files stay whole. view may be null.
RecoverySummary RecoverFiles(const std::string& destinationFolder,
                             const std::vector<RecoverySource>& sources,
                             const std::vector<FoundFile>& records, IRecoveryView* view,
                             JobControl& control);
using RecordAt = std::function<IFileRecoveryParse*(size_t index, FoundFile& record)>;
RecoverySummary RecoverFiles(const std::string& destinationFolder, size_t count,
                             const RecordAt& recordAt, IRecoveryView* view, JobControl& control);
// The same with the destination path of each file chosen by the caller (before it is made
// unique), for example under the file's own folders instead of its category folder.
using DestinationOf = std::function<std::string(size_t index, const FoundFile& record)>;
// With a journal (open, see recovery_journal.h), files an earlier run of the same recovery put
// in place are not written again, and every file written is noted there first.
RecoverySummary RecoverFiles(const std::string& destinationFolder, size_t count,
                             const RecordAt& recordAt, const DestinationOf& destinationOf,
                             IRecoveryView* view, JobControl& control,
                             RecoveryJournal* journal = nullptr);
// destination/<each folder of folderPath, sanitised>/<sanitised name>; folderPath as
// GetRecordPath gives it ("DCIM/100CANON/").
std::string FolderKeepingPathFor(const std::string& destinationFolder, const std::string& folderPath,
                                 const FoundFile& record);
// The rows of a result set, each record read from its log as its turn comes.
RecoverySummary RecoverFiles(const std::string& destinationFolder, const ResultSet& found,
                             const std::vector<uint32_t>& rows, IRecoveryView* view,
                             JobControl& control);

}  // namespace kestrune
