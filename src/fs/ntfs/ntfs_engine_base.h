// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What both NTFS engines share: the sector source and geometry, the scan log and its
// browsing operations, and reading found files back (Recover, ReadFileData).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "results/logged_engine.h"
#include "core/result_codes.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/record_reader.h"
#include "fs/ntfs/record_scan.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune::ntfs {

// A record that stands for a named data stream of a file, listed as "name:stream" beside it
// (`isDeleted` field, unused by NTFS records otherwise).
constexpr uint32_t kRecordNamedStream = 0x20;

class NtfsEngineBase : public LoggedEngine {
 public:
  NtfsEngineBase() : records_(reader_, Geometry{}) {}
  ~NtfsEngineBase() override;
  NtfsEngineBase(const NtfsEngineBase&) = delete;
  NtfsEngineBase& operator=(const NtfsEngineBase&) = delete;

  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;
  // Where a record's data lies (ntfs_extents.cpp): its resident value, or its data runs cut
  // to its size. Recovery and preview read by it through the one reader of byte runs.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

  // Tests and the formatted scan hand in a source directly (an image in memory, a fuzzer's
  // bytes); `OpenImage`/`OpenPartition` do the same with a real file or device.
  SectorReader& reader() { return reader_; }
  const Geometry& geometry() const { return geo_; }


 protected:
  // Absolute data extents of a found file (runs of its record's data attribute).
  virtual int32_t DataExtents(const FoundFile& f, std::vector<Extent>& out) = 0;
  // Resident data of the found file's record.
  virtual int32_t ResidentFor(const FoundFile& f, ResidentBytes& out) = 0;

  // The content check of a found file (1 = first data carries the expected signature, or no
  // check could be made; 0 = mismatch or empty resident data).
  int ContentCheck(Bytes record, const std::string& name, uint64_t sector, uint64_t clusterBytes,
                   uint64_t volumeStart, ListPolicy lists);

  // The found-file record of a file or folder as its MFT record tells it (name, times, first
  // unit, cluster size, where it lies); recordId, signatureOk and isFolder are the caller's.
  FoundFile RecordOf(const RecordSummary& s, uint32_t own, uint32_t kind, uint64_t size,
                     uint64_t sector, uint64_t volumeStart) const;

  // Opens the source and leaves the first 4096 bytes of the volume in `boot`.
  int32_t OpenSource(const std::string* imagePath, uint32_t diskNumber, uint64_t firstSector,
                     uint64_t sectorCount, uint16_t driveLetter, std::vector<uint8_t>& boot);
  // Counting without a folder starts at the root record's own key.
  RelationKey CountRootKey() const override { return MakeRelationKey(kRootRecord, 0); }
  // A new log of this name (the last one closed first).
  int32_t NewLog(const std::string& name);

  // The stream a named-stream record stands for (the text after the last ":" of its name);
  // empty for a file's own data.
  static std::u16string StreamOf(const FoundFile& f);
  // Appends a record for each named stream of the file record `file` (already in the log),
  // filed under the same key.
  void AppendStreams(const FoundFile& file, const RecordSummary& s, RelationKey key);
  int32_t FileProgress(int32_t percent, int32_t error, const std::string& path);

  SectorReader reader_;
  Geometry geo_;
  RecordReader records_;
  uint16_t driveLetter_ = 0;
  uint64_t partitionStart_ = 0;
  uint64_t partitionLength_ = 0;
};

// The engines' progress report to the scan callback, with the remaining-time estimate
// refreshed at most every 5 s.
class ProgressClock {
 public:
  ProgressClock();
  // Remaining seconds for `done` of `total` sectors, or the last estimate.
  int32_t Estimate(uint64_t done, uint64_t total, uint32_t bytesPerSector, bool estimate);
  int32_t last() const { return remaining_; }

 private:
  uint64_t start_ = 0, lastEstimate_ = 0;
  int32_t remaining_ = -1;
};

// "LostFolder%d".
std::string LostFolderName(uint32_t number);

}  // namespace kestrune::ntfs
