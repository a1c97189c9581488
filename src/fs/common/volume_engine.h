// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the engines of the FAT family (FAT12/16/32 and exFAT, each in a deleted-files and a
// complete-scan form) share: the reader and the volume's place on it, opening an image or a
// disk, and the file data operations, which go through the one reader of byte runs
// (results/file_data.h) by the engine's FileExtents. Each engine adds how it reads its volume
// and where a file's clusters lie.
#include <cstdint>
#include <string>

#include "fs/common/cluster_placement.h"
#include "results/logged_engine.h"
#include "storage/sector_reader.h"

namespace kestrune {

class VolumeEngineBase : public LoggedEngine {
 public:
  // An image or a disk is opened the same way for every engine: a reader on it, then
  // OpenReader.
  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  // Opens on an already attached reader (tests, fuzzers): the volume at `firstSector`,
  // `sectorCount` sectors of the reader's device sector size (0: to the reader's end).
  virtual int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                             uint16_t driveLetter) = 0;
  // A file is copied by its byte runs; a folder with its whole tree, listed from the log.
  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;

  uint32_t bytesPerSector() const { return bps_; }
  uint64_t partitionStart() const { return partStart_; }
  uint64_t partitionLength() const { return partLength_; }
  SectorReader& reader() { return reader_; }

 protected:
  // Takes the reader and the volume's place on it (what every OpenReader does first).
  void AttachVolume(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                    uint16_t driveLetter);
  // Reads count sectors at an absolute sector of the engine's sector size.
  int32_t ReadAbs(uint64_t sector, uint32_t count, uint8_t* dst);
  uint64_t volumeEnd() const { return partStart_ + partLength_; }
  // The pieces the log keeps for a record, as its extents up to its size; the part from
  // `valid` on reads as zeros. False when the log keeps none (the engine's own rule holds).
  bool StoredExtents(const FoundFile& record, uint64_t valid, std::vector<FileExtent>& out);
  // Writes what the placement of deleted files decided for a record into the log: read
  // through free clusters (kContentFreeClusters) or known only in part (kContentIncomplete),
  // with its pieces; cluster 2 at absolute sector `base`, `spc` sectors a cluster. `flags` is
  // the record's new `isDeleted` field.
  void StorePlacement(const placement::Outcome& outcome, uint64_t base, uint32_t spc,
                      uint32_t flags);
  // Asks the scan's progress callback, between the steps of a pass that runs after the
  // complete scan's sweep (the placement of files), whether to go on. True to stop, with the
  // callback's answer in `answer`.
  bool StopAsked(int32_t& answer);

  SectorReader reader_;
  bool open_ = false;  // OpenReader has opened a volume
  uint64_t partStart_ = 0;
  uint64_t partLength_ = 0;
  uint16_t letter_ = 0;
  uint32_t bps_ = 512;
};

}  // namespace kestrune
