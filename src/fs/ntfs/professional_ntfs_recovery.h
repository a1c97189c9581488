// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// CProfessionalNtfsRecovery: files of NTFS volumes that were formatted over. The whole-disk
// sweep hands it every FILE record it meets; it works out which old MFT each record belongs
// to (and so where that volume began), follows parents through that MFT, and writes the
// folders at the end.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/ntfs/ntfs_engine_base.h"
#include "results/sweep_engines.h"

namespace kestrune {

class CProfessionalNtfsRecovery final : public ntfs::NtfsEngineBase, public INtfsSweep {
 public:
  // Where the records of one MFT lie: its extents, or (when no MFT of the sweep placed the
  // record) an MFT assumed to run on without gaps from `cluster`.
  struct MftLayout {
    bool contiguous = false;
    int64_t cluster = 0;
    std::vector<ntfs::Extent> extents;
  };

  CProfessionalNtfsRecovery() = default;

  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  int32_t Scan(const char*) override { return kOk; }  // driven by the formatted scan
  int32_t NextFreeExtent(uint64_t&, uint64_t& length) override {
    length = 0;
    return 0;
  }
  int32_t LoadAllocationBitmap() override { return kOk; }

  // Opens on a source already attached to reader() (tests, fuzzers); bytesPerSector is the
  // device's sector size.
  int32_t OpenAttached(uint64_t partitionStart, uint64_t partitionLength, uint16_t driveLetter,
                       uint32_t bytesPerSector = 512);

  // The formatted scan's operations: a new (or, by name, a resumed) log; one FILE record
  // (at least one record's bytes) found at absolute sector `sector`; the folder pass.
  int32_t BeginNtfsSweep(const char* logName) override;
  int32_t AddFileRecord(const uint8_t* record, size_t length, uint64_t sector) override;
  int32_t EndNtfsSweep() override;
  int32_t FlushLog() override { return log_ ? log_->flush() : kOk; }
  // Reads the record where it was found and takes the first run of its data attribute.
  bool FirstDataSector(const FoundFile& record, uint64_t& sector) override;
  uint32_t ClusterBytes() const override { return bootClusterBytes_; }

  uint32_t sectorsPerCluster() const { return geo_.sectorsPerCluster; }
  const std::map<uint64_t, std::vector<ntfs::Extent>>& mftMap() const { return mfts_; }

 protected:
  int32_t DataExtents(const FoundFile& f, std::vector<ntfs::Extent>& out) override;
  int32_t ResidentFor(const FoundFile& f, ntfs::ResidentBytes& out) override;
  RelationKey RootKey() const override { return 0; }
  int32_t NoLogCallbackResult() const override { return kInvalidParameter; }

 private:
  struct Context {
    uint64_t volumeStart = 0;
    uint32_t sectorsPerCluster = 8;
    MftLayout layout;
  };
  struct Pending {
    uint32_t number;
    Context ctx;
  };
  struct ParentInfo {
    bool usable = false;  // a directory record carrying the expected number
    bool hasName = false;
    uint32_t parent = 0;
  };

  int32_t Setup(const std::vector<uint8_t>& boot);
  void RefineClusterSize(Bytes record);
  Context Locate(uint32_t number, uint64_t sector) const;
  uint64_t MapNumber(uint32_t number, const Context& ctx) const;
  uint32_t ParentDepth(uint32_t parent, const Context& ctx);
  const ParentInfo& Parent(uint32_t number, uint64_t sector);
  int32_t AddFolderRecord(std::vector<uint8_t>& block, uint64_t sector, uint32_t expected);
  void AppendLost(uint32_t number);

  std::map<uint64_t, std::vector<ntfs::Extent>> mfts_;
  uint32_t bootClusterBytes_ = 0;  // of the volume the boot sector describes now
  std::vector<Pending> pending_;
  std::unordered_set<uint32_t> pendingSet_;
  std::unordered_set<uint32_t> cycleRoots_;  // folders of parent loops, taken as in the root
  std::unordered_map<uint64_t, ParentInfo> parents_;  // by sector and number, see Parent()
};

}  // namespace kestrune
