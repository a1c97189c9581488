#pragma once
// What both exFAT engines share: the volume they read, their scan log, browsing of the log,
// and the file data operations (recovery of files and whole folders, preview reads).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "results/logged_engine.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune::exfat {

constexpr uint32_t kMaxClusterBytes = 100u << 20;  // records with larger clusters are refused
// The format caps a directory at 256 MiB; a longer one is a damaged length.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;
// How the data of an exFAT record is laid out, kept in the record's `isDeleted` field
// (which no reader of other engines' records uses).
constexpr uint32_t kRecordDeleted = 0x01;      // the entry set was deleted
constexpr uint32_t kRecordNoFatChain = 0x02;   // contiguous by the volume's own word: exact
constexpr uint32_t kRecordFollowChain = 0x04;  // the FAT chain still stood at scan time
constexpr uint32_t kRecordShortValid = 0x08;   // valid data length below the size: the rest reads as zeros
// The chain of a deleted file is gone (drivers clear it on delete): its clusters are taken
// to be the free ones from its first on, the clusters in use being live files' that the
// file was written around.
constexpr uint32_t kRecordSkipUsed = 0x10;

class ExFatEngineBase : public LoggedEngine {
 public:
  // Both engines open an image or a disk the same way: a reader on it, then OpenReader.
  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  // Opens on an already attached reader (tests, fuzzers): the volume at `firstSector`,
  // `sectorCount` sectors of the reader's device sector size (0: to the reader's end).
  virtual int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                             uint16_t driveLetter) = 0;
  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;
  // Where a record's data lies (exfat_extents.cpp): its clusters joined into runs, the part
  // past the valid data length a run of zeros. Every read of the data goes by it.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

  uint32_t bytesPerSector() const { return bps_; }
  uint64_t partitionStart() const { return partStart_; }
  uint64_t partitionLength() const { return partLength_; }

 protected:
  bool open_ = false;  // OpenReader has opened a volume
  // The folder key under which the top folders and files are filed (depth 0).
  virtual uint32_t RootFolderKey() const = 0;
  // The clusters of a record's data where they are not simply those that follow its first:
  // at most `needed`, first included. Empty: the data is contiguous.
  virtual void PlanClusters(const FoundFile& record, uint64_t needed,
                            std::vector<uint32_t>& clusters);
  RelationKey RootKey() const override { return MakeRelationKey(RootFolderKey(), 0); }
  // A folder of cluster 0 (none) stands for the root folder.
  RelationKey FolderKeyOf(const FoundFile& folder, uint32_t depth) const override;
  bool TopIsRoot(uint32_t topRecordId) override;

  int32_t ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst);
  uint64_t volumeEnd() const { return partStart_ + partLength_; }
  // The valid data length of a record whose set says it is shorter than the size: its set is
  // read again where the scan met it.
  uint64_t ValidLengthOf(const FoundFile& record);
  // Where the first `bytes` of a record's data lie: its clusters (the chain or the contiguous
  // clusters, then the clusters that follow a chain that ends too soon) and its valid length.
  struct DataPlan {
    uint32_t clusterBytes = 0, spc = 0;  // bytes and sectors a cluster
    uint64_t base = 0;                   // absolute sector of cluster 2
    uint64_t valid = 0;                  // past it the file reads as zeros
    uint64_t needed = 0;                 // clusters the bytes take
    uint32_t first = 0;
    std::vector<uint32_t> chain;         // empty: contiguous from `first`
    uint64_t clusterAt(uint64_t i) const {
      if (i < chain.size()) return chain[i];
      if (chain.empty()) return uint64_t{first} + i;
      return uint64_t{chain.back()} + (i - chain.size() + 1);
    }
  };
  // kOk with nothing planned when `bytes` is 0; kBadClusterSize, or kReadFault for a record
  // whose first cluster holds no file data.
  int32_t PlanData(const FoundFile& record, uint64_t bytes, DataPlan& plan);

  SectorReader reader_;
  uint64_t partStart_ = 0;
  uint64_t partLength_ = 0;
  uint16_t letter_ = 0;
  uint32_t bps_ = 512;
};

}  // namespace kestrune::exfat
