// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// CFastNtfsRecovery: deleted files of the NTFS volume now present, found by sweeping its MFT;
// also the volume's allocation bitmap for the free-space sweep of the formatted scan.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/ntfs/allocation_bitmap.h"
#include "fs/ntfs/ntfs_engine_base.h"

namespace kestrune {

class CFastNtfsRecovery final : public ntfs::NtfsEngineBase {
 public:
  CFastNtfsRecovery() = default;

  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  int32_t Scan(const char* logName) override;
  int32_t NextFreeExtent(uint64_t& position, uint64_t& length) override;
  int32_t LoadAllocationBitmap() override;

  // Opens on a source already attached to reader() (tests, fuzzers).
  int32_t OpenAttached(uint64_t partitionStart, uint64_t partitionLength, uint16_t driveLetter);

  uint64_t mftStart() const { return mftStart_; }
  const std::vector<uint32_t>& pendingFolders() const { return pending_; }
  // Single-record reads made by the last scan (parents and folders), for the benchmark and
  // the tests that check parents are read once.
  uint64_t recordReads() const { return recordReads_; }

 protected:
  int32_t DataExtents(const FoundFile& f, std::vector<ntfs::Extent>& out) override;
  int32_t ResidentFor(const FoundFile& f, ntfs::ResidentBytes& out) override;
  RelationKey RootKey() const override { return MakeRelationKey(ntfs::kRootRecord, 0); }

 private:
  struct ParentInfo {
    bool directory = false;  // a FILE record with the directory flag
    bool hasName = false;
    uint32_t parent = 0;
  };

  int32_t Setup(const std::vector<uint8_t>& boot);
  int32_t Sweep();
  void FileStep(std::span<uint8_t> record, uint64_t sector);
  void FolderPass();
  void FolderStep(uint32_t number);
  // True when the deleted file's first data cluster is held by a file now ($Bitmap).
  bool TakenByAnother(Bytes record);
  uint32_t ParentDepth(uint32_t parent);
  const ParentInfo& Parent(uint32_t number);
  void AddPending(uint32_t number);
  int32_t Report(int32_t percent, int32_t remaining);

  uint64_t mftStart_ = 0;
  std::vector<uint32_t> pending_;
  std::unordered_set<uint32_t> pendingSet_;
  std::unordered_set<uint32_t> cycleRoots_;  // folders of parent loops, taken as in the root
  std::unordered_map<uint32_t, ParentInfo> parents_;  // records read for parent chains
  uint64_t recordReads_ = 0;
  ntfs::AllocationBitmap bitmap_;
};

}  // namespace kestrune
