// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Resumable scan jobs: numbered job folders under the ScanLog folder and the index file
// "config" that remembers unfinished formatted scans of partitions and images.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

constexpr uint32_t kImageDiskNumber = 128;

#pragma pack(push, 1)
struct ScanJob {
  uint32_t diskNumber;      // kImageDiskNumber for an image file
  uint32_t gap;             // alignment gap, never compared
  uint64_t firstSector;
  uint64_t sectorCount;
  uint64_t regionStart;     // sectors, relative to the partition
  uint64_t regionLength;    // 0 = nothing left
  uint64_t regionDone;
  uint64_t scannedTotal;
  uint64_t filesFound;
  uint64_t freeBytes;       // of the volume when saved (partitions)
  uint64_t imageWriteTime;  // FILETIME of the image file's last write (images)
  char16_t imagePath[260];
  char16_t jobFolder[260];  // ends in "/"
};
#pragma pack(pop)
static_assert(sizeof(ScanJob) == 1120, "ScanJob is a 1120-byte stored record");

// Every operation takes the store's lock: a scan worker and the user-interface thread may use
// one store at the same time. Front ends make (or take) the store and hand it to the scan
// layer, which hands it to the engines it makes.
class ScanJobStore {
 public:
  // The user's store under $XDG_DATA_HOME/Kestrune/ScanLog (created on first use): what a
  // front end hands to its scan sessions.
  static ScanJobStore& Instance();
  // The ScanLog folder Instance() uses in place of the default: called before its first use
  // (the front ends at start, from their option or setting). An empty path keeps the default.
  static void UseFolderForInstance(const std::string& folder);
  // The folder Instance() uses (or will use).
  static std::string InstanceFolder();
  // A store over an explicit ScanLog folder (tests).
  explicit ScanJobStore(std::string scanLogFolder);

  const std::string& scanLogFolder() const { return folder_; }
  // The resumed job's folder if a job was resumed, else job folder N of the counter; ends in "/".
  std::string currentJobFolder() const;
  // Takes the next job number and gives its folder (ends in "/").
  std::string beginNewJob();
  // Gives back the number beginNewJob took, removing its folder (a scan that ended before it
  // had anything to keep); nothing happens for a resumed job.
  void takeBackNewJob();
  bool findJobForPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                           uint16_t driveLetter, ScanJob& out);
  bool findJobForImage(const std::string& imagePath, ScanJob& out);
  // Updates the matching job's progress fields or appends a new one; rewrites the index.
  int32_t saveJob(const ScanJob& values, const std::string& jobFolder,
                  const std::string& imagePath);
  // Drops the job of this folder and deletes the folder (only a folder inside the ScanLog
  // folder is ever deleted).
  void removeJob(const std::string& jobFolder);
  // Reads the unreadable sectors every saved job of this device or image met into its map
  // (kept while a reader has it open): an image copy or a new scan then never asks the device
  // for them again. The number of jobs whose map was read.
  size_t loadBadSectors(const std::string& sourcePath);
  // The saved jobs a lookup passed over since the last call, for the front ends to tell: the
  // device they were made of now holds another card or disk (or, for a job saved before jobs
  // carried the medium's identity, this could not be told, and the job was dropped).
  struct PassedOver {
    std::string device;
    bool unverifiable = false;
  };
  std::vector<PassedOver> takePassedOver();
  // The first entry of folder whose name contains prefix (hidden entries skipped).
  std::string findLogByPrefix(const std::string& prefix, const std::string& folder) const;

  // Reads the index again (another process, or a killed one, may have written it).
  void reload() {
    std::lock_guard hold(mu_);
    resumed_ = false;
    resumedFolder_.clear();
    load();
  }

  bool resumed() const {
    std::lock_guard hold(mu_);
    return resumed_;
  }
  void clearResumed() {
    std::lock_guard hold(mu_);
    resumed_ = false;
  }
  uint64_t jobCounter() const {
    std::lock_guard hold(mu_);
    return counter_;
  }
  std::vector<ScanJob> jobs() const {
    std::lock_guard hold(mu_);
    return jobs_;
  }

 private:
  void load();

  // The parts of currentJobFolder and removeJob that other operations use with the lock held.
  std::string currentJobFolderLocked() const;
  void removeJobLocked(const std::string& jobFolder);

  // Guards everything below; no operation calls another public one while it holds it.
  mutable std::mutex mu_;
  std::string folder_;
  uint64_t counter_ = 0;
  std::vector<ScanJob> jobs_;
  bool resumed_ = false;
  std::string resumedFolder_;
  // True when the job fits what its device holds now (a block device's job: the medium's
  // identity kept with it is the present one's); notes a job passed over.
  // `identity`: the present medium's, worked out on first need and kept by the caller.
  enum class Fit { kYes, kOtherMedium, kUnverifiable };
  Fit fitsMediumLocked(const ScanJob& job, std::string& identity);
  // Free bytes found by findJobForPartition, per partition: saveJob stores them when the
  // caller's values carry none (a ScanJob names no volume to ask).
  struct FreeBytesSeen {
    uint32_t diskNumber;
    uint64_t firstSector, sectorCount, freeBytes;
  };
  std::vector<FreeBytesSeen> freeSeen_;
  std::vector<PassedOver> passedOver_;
};

}  // namespace kestrune
