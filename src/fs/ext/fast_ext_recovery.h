/*
 * Fills the recovery interface with fixed answers: apart from OpenPartition, each override returns
 * 0 and leaves its arguments alone. A scan therefore ends at once, creates no log and calls no
 * progress callback.
 */
#pragma once
// The deleted-files engine for ext volumes: it opens the target and finds nothing.
#include "core/recovery_engine.h"
#include "storage/sector_reader.h"

namespace kestrune {

class CFastExtRecovery final : public IFileRecoveryParse {
 public:
  // Returns 0 without touching reader_; only OpenPartition opens it.
  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  int32_t SetCallbacks(ProgressCallback, FileProgressCallback, void*, uint32_t) override {
    return 0;
  }
  int32_t Scan(const char*) override { return 0; }
  int32_t ListChildren(const FoundFile*, uint32_t, std::vector<FoundFile>&) override { return 0; }
  // The count is not written, so the caller's own starting value stands.
  int32_t CountFiles(const FoundFile*, uint32_t, uint32_t&) override { return 0; }
  uint64_t RecordCount() override { return 0; }
  int32_t GetRecordPath(const FoundFile&, std::string&) override { return 0; }
  int32_t Recover(const FoundFile&, const std::string&, uint32_t) override { return 0; }
  // Position and length stay as passed, so only the returned 0 carries an answer.
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t SetLogCallback(LogProgressCallback, void*) override { return 0; }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }
  int32_t ReadFileData(const FoundFile*, std::string&, uint8_t*, uint32_t&, DataProgressCallback,
                       void*) override {
    return 0;
  }

 private:
  SectorReader reader_;
  // Both are in sectors, as given to OpenPartition, and 0 before that call.
  uint64_t firstSector_ = 0;
  uint64_t sectorCount_ = 0;
};

}  // namespace kestrune
