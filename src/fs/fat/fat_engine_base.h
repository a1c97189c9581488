#pragma once
// What both FAT engines share: the volume they read, their scan log, browsing of the log,
// and where a file's data lies; recovery of files and whole folders and preview reads go
// through the one reader of byte runs (results/file_data.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "results/logged_engine.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune::fat {

constexpr uint32_t kMaxClusterBytes = 100u << 20;  // records with larger clusters are refused

class FatEngineBase : public LoggedEngine {
 public:
  // Both engines open an image or a disk the same way: a reader on it, then OpenReader.
  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  // Opens on an already attached reader (tests, fuzzers): the volume at `firstSector`,
  // `sectorCount` sectors of the reader's device sector size (0: all of it).
  virtual int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                             uint16_t driveLetter) = 0;

  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;
  // Where a record's data lies (fat_extents.cpp): the planned clusters, then the chain, then
  // the clusters that follow, joined into runs. Every read of the data goes by it.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

  uint32_t bytesPerSector() const { return bps_; }
  uint64_t partitionStart() const { return partStart_; }
  uint64_t partitionLength() const { return partLength_; }
  SectorReader& reader() { return reader_; }

 protected:
  // The cluster of the root folder, under which the top folders and files are filed.
  virtual uint32_t RootFolderCluster() const = 0;
  // The cluster read after c while reading a file's data; 0 when the chain ends there.
  virtual uint32_t DataNextCluster(uint32_t c) = 0;
  // The clusters of a record's data where the engine placed them itself (a fragmented deleted
  // file placed by elimination), first included; empty when the chain or the contiguous rule
  // holds. Reading goes on by the rule after the last of them.
  virtual void PlannedClusters(const FoundFile&, std::vector<uint32_t>&) {}
  // A folder entry of cluster 0 stands for the root folder.
  RelationKey FolderKeyOf(const FoundFile& folder, uint32_t depth) const override;
  bool TopIsRoot(uint32_t topRecordId) override;

  // Reads count sectors at an absolute sector of the engine's sector size.
  int32_t ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst);
  uint64_t volumeEnd() const { return partStart_ + partLength_; }

  SectorReader reader_;
  bool open_ = false;  // OpenReader has opened a volume
  uint64_t partStart_ = 0;
  uint64_t partLength_ = 0;
  uint16_t letter_ = 0;
  uint32_t bps_ = 512;
};

}  // namespace kestrune::fat
