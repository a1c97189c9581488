// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The signature-carving engine: the formatted sweep hands it every sector that is not
// file-system metadata; it carves the files that start there into its own scan log and
// later lists, recovers and previews them. A carved file is one contiguous run of bytes
// from its first sector, or the pieces its log keeps for it when it was put together from
// several places.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carving/carve_context.h"
#include "results/logged_engine.h"
#include "results/sweep_engines.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune {

class CFileTypeRecovery final : public LoggedEngine, public ICarvingSweep {
 public:
  static constexpr const char* kLogPrefix = "File_Type";

  CFileTypeRecovery() = default;
  ~CFileTypeRecovery() override;
  CFileTypeRecovery(const CFileTypeRecovery&) = delete;
  CFileTypeRecovery& operator=(const CFileTypeRecovery&) = delete;

  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  int32_t SetCallbacks(ProgressCallback scanProgress, FileProgressCallback fileProgress,
                       void* user, uint32_t weight) override;
  int32_t Scan(const char*) override { return 0; }
  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;
  // One piece from the first sector on, or the pieces the log keeps for the record.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

  // A resumed scan appends to its old log: partition form and image form.
  int32_t startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber, const std::string& logName,
                              uint16_t driveLetter);
  int32_t startCarvingWithLog(uint32_t sectorSize, const std::string& logName,
                              uint16_t driveLetter, const std::string& imagePath);
  // Tests and fuzzers: carve from an already open reader into a log in an explicit folder.
  int32_t OpenReader(SectorReader reader, const std::string& logFolder, const std::string& logName,
                     uint16_t driveLetter);

  // Forgets the carved transport-stream ranges; once at the start of every formatted scan.
  void resetCarveState() override;
  // The carved files whose walk broke are followed across gaps: a file rebuilt whole gets its
  // pieces and kContentRebuilt; one that cannot be completed keeps its sure first part and gets
  // kContentIncomplete.
  int32_t EndCarvingSweep(uint32_t clusterBytes, uint32_t threads) override;

  // The sweep's side: the log of a resumed job (either form above), or a new log when there
  // is none yet; checkpoints; sectors examined from the sweep's own reader.
  int32_t startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber, const char* logName,
                              uint16_t driveLetter, const std::string& imagePath) override;
  int32_t FlushLog() override { return log_ ? log_->flush() : kOk; }
  int32_t examineSector(uint32_t sectorSize, const uint8_t* bytes, size_t byteCount,
                        uint64_t absoluteSector, uint64_t scanned, uint64_t total,
                        int32_t remainingSeconds, SectorReader& source, uint64_t& consumed,
                        uint64_t& filesFound) override {
    return examineSector(sectorSize, bytes, byteCount, absoluteSector, scanned, total,
                         remainingSeconds, &source, consumed, filesFound);
  }

  // Carves the file that starts at `sectorNumber`, if any: 0 (carved; `consumed` says how
  // many sectors the sweep may step over), kInvalidParameter (nothing starts here) or
  // kCancelled. `source` is the sweep's reader (the engine's own when nullptr). The caller
  // sets `consumed` to 1 before the call.
  int32_t examineSector(uint32_t sectorSize, const uint8_t* sector, size_t length,
                        uint64_t sectorNumber, uint64_t scanned, uint64_t total,
                        int32_t remainingSeconds, SectorReader* source, uint64_t& consumed,
                        uint64_t& filesFound);

  uint32_t sectorSize() const { return sectorSize_; }
  void setSectorSize(uint32_t bytes) { sectorSize_ = bytes ? bytes : 512; }
  CarveContext& context() { return ctx_; }
  SectorReader& reader() { return reader_; }

 protected:
  // Carved files have no folders: one flat list under key 0.
  RelationKey RootKey() const override { return MakeRelationKey(0, 0); }
  bool Flat() const override { return true; }
  int32_t NoLogCallbackResult() const override { return kInvalidParameter; }

 private:
  uint16_t driveLetter_ = 0;
  uint64_t firstSector_ = 0;
  uint64_t sectorCount_ = 0;
  uint32_t diskNumber_ = 0;
  uint32_t sectorSize_ = 512;
  SectorReader reader_;
  CarveContext ctx_;
};

}  // namespace kestrune
