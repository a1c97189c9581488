// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The recovery engine interface. Every engine (FAT, NTFS, formatted, carving, ext stub)
// implements these fifteen operations, in this order; FileExtents, which reports need, has a
// default.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/found_file.h"
#include "core/result_codes.h"

namespace kestrune {

// Scan progress: (user, value, weight, remaining seconds or -1, sectors done, sectors in total,
// files found, flags) → 0 to go on, non-zero (kCancelled) to stop; the answer becomes the
// scan's result. The percent shown is value * weight / 100.
using ProgressCallback = int32_t (*)(void* user, int32_t value, int32_t weight,
                                     int32_t remainingSeconds, uint64_t sectorsDone,
                                     uint64_t sectorsTotal, uint64_t filesFound, uint32_t flags);
// Progress flag: the sweep is reading again, sector by sector, the stretches it skipped over
// runs of bad sectors.
constexpr uint32_t kProgressLastPass = 1;
// Progress flag: the sweep has waited a long time with nothing being read (a stall, reported
// in the diagnostic log); the next report without it says that it moves again.
constexpr uint32_t kProgressStalled = 2;
// File progress during Recover: (user, percent, 100, error so far, destination path).
using FileProgressCallback = int32_t (*)(void* user, int32_t percent, int32_t hundred,
                                         int32_t error, const char* destinationPath);
// Data progress during ReadFileData: (user, percent, error so far).
using DataProgressCallback = int32_t (*)(void* user, int32_t percent, int32_t error);
// Listing progress of ListByExtensions: (user, percent, 0).
using LogProgressCallback = int32_t (*)(void* user, int32_t percent, int32_t reserved);

// Where a piece of a found file's data lies: `length` bytes of the file from `fileOffset`,
// at byte `imageOffset` of the disk or image that was opened (not of the partition).
// A sparse piece has no place and reads as zeros; a resident piece lives inside a file-system
// record (NTFS), where the record's own fix-ups break it up, so it has no plain place either.
struct FileExtent {
  enum Kind : uint8_t { kPlaced, kSparse, kResident };
  FileExtent() = default;
  FileExtent(uint64_t fileOffset_, uint64_t imageOffset_, uint64_t length_, Kind kind_,
             std::vector<uint8_t> resident_ = {})
      : fileOffset(fileOffset_),
        imageOffset(imageOffset_),
        length(length_),
        kind(kind_),
        resident(std::move(resident_)) {}
  uint64_t fileOffset = 0;
  uint64_t imageOffset = 0;
  uint64_t length = 0;
  Kind kind = kPlaced;
  // A resident piece's bytes (at least `length` of them), as the record holds them.
  std::vector<uint8_t> resident;
};

// Scan modes of the factory: 0 deleted files, non-zero formatted (complete) recovery.
constexpr uint32_t kModeDeleted = 0;
constexpr uint32_t kModeFormatted = 1;

class IFileRecoveryParse {
 public:
  virtual int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) = 0;
  virtual int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                uint16_t driveLetter) = 0;
  virtual int32_t SetCallbacks(ProgressCallback scanProgress, FileProgressCallback fileProgress,
                               void* user, uint32_t weight) = 0;
  // logName: nullptr for a new scan; the name of an existing log to serve it again.
  virtual int32_t Scan(const char* logName) = 0;
  // folder == nullptr with depth 0 is the root; nullptr with another depth is refused (87).
  virtual int32_t ListChildren(const FoundFile* folder, uint32_t depth,
                               std::vector<FoundFile>& out) = 0;
  virtual int32_t CountFiles(const FoundFile* folder, uint32_t depth, uint32_t& count) = 0;
  virtual uint64_t RecordCount() = 0;
  // The folder names from the outermost ancestor down, each followed by "/".
  virtual int32_t GetRecordPath(const FoundFile& record, std::string& path) = 0;
  virtual int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                          uint32_t baseDepth) = 0;
  // position: in/out, sectors relative to the partition; 1 when served, 0 without a map.
  virtual int32_t NextFreeExtent(uint64_t& position, uint64_t& length) = 0;
  virtual int32_t SetLogCallback(LogProgressCallback callback, void* user) = 0;
  virtual int32_t ListByExtensions(const std::string& pattern, std::vector<FoundFile>& out) = 0;
  virtual int32_t LoadAllocationBitmap() = 0;
  // Reads a found file for preview: into a temporary file (its path returned in tempPath) or
  // into buffer (byteCount: in capacity, out bytes placed).
  virtual int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                               uint32_t& byteCount, DataProgressCallback progress, void* user) = 0;
  // The pieces a file record's data is read from by Recover, in file order, covering its
  // size; found from the file system's own maps, never by reading the data. 0, or
  // kNotSupported where an engine cannot tell (out left empty).
  virtual int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
    (void)record;
    out.clear();
    return kNotSupported;
  }
  virtual ~IFileRecoveryParse() = default;
};

// Engines that can resume an earlier, unfinished scan of the same target.
class IResumableScan {
 public:
  virtual ~IResumableScan() = default;
  virtual bool resumeAvailable() const = 0;
  // The earlier job ran to its end: resuming reuses its findings without reading the target
  // again, and there is nothing "unfinished" to ask about.
  virtual bool resumeFinished() const { return false; }
  // The user declined: forget the earlier job and remove its folder; the scan starts afresh.
  virtual void declineResume() = 0;
};

// Engines whose sweep skips ahead over runs of bad sectors and comes back for them at the end
// of each region (the thorough pass, the default). The quick pass does not come back: what was
// skipped stays deferred in the device's map of bad sectors, kept with the job, for a later
// thorough scan or an image copy to read.
class IBadRegionPass {
 public:
  virtual ~IBadRegionPass() = default;
  virtual void setQuickPass(bool quick) = 0;
};

// One record of a listing at a time; a non-zero answer stops the listing and becomes its result.
using RecordVisitor = std::function<int32_t(const FoundFile& record)>;

// Engines whose listings can be walked record by record and whose records can be read again
// by id, so that a list of a million found files holds no copy of the records: the result
// list keeps ids and reads a record when it is shown, previewed or recovered.
class IRecordStream {
 public:
  virtual ~IRecordStream() = default;
  // The records ListByExtensions gives, in the order the logs hold them (not sorted).
  virtual int32_t VisitByExtensions(const std::string& pattern, const RecordVisitor& visit) = 0;
  // The record `recordId` of the log of engine `sourceKind` (the record's own fields).
  virtual int32_t ReadRecord(uint32_t sourceKind, uint32_t recordId, FoundFile& out) = 0;
};

}  // namespace kestrune
