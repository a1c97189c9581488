// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The formatted exFAT engine: takes the sectors of the complete scan's sweep that hold exFAT
// entry sets (checked by their set checksum), and rebuilds from them the files and folders of
// a volume that was quick-formatted since. Where the old volume's clusters lay is learnt from
// its root directory and up-case table when the sweep meets them, else taken from the volume
// the partition holds now; each file is placed under the layout its content fits.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/exfat/boot_sector.h"
#include "fs/exfat/engine_base.h"
#include "fs/exfat/entry_set.h"
#include "results/sweep_engines.h"

namespace kestrune {

class CProfessionalExFatRecovery final : public exfat::ExFatEngineBase, public IExFatSweep {
 public:
  // Sets kept for the end of the sweep; beyond this a hostile or huge volume's sets are
  // dropped rather than exhausting memory.
  static constexpr size_t kMaxSets = 2'000'000;
  static constexpr size_t kMaxHints = 64;
  // The folder key of the top folders and files (no cluster has this number).
  static constexpr uint32_t kTopKey = 1;

  int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                     uint16_t driveLetter) override;
  // Scanned through the sweep; with a log name, the log of an earlier scan is served again.
  int32_t Scan(const char* logName) override { return logName ? OpenLog(logName) : 0; }
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }

  int32_t BeginExFatSweep(const char* logName) override;
  int32_t AddBootSector() override;
  bool AddEntrySector(Bytes bytes, uint32_t sectorBytes, uint64_t absoluteSector) override;
  bool MayTakeEntrySector(Bytes bytes, uint32_t sectorBytes) const override;
  int32_t EndExFatSweep() override;
  int32_t FlushLog() override { return log_ ? log_->flush() : 0; }
  uint32_t ClusterBytes() const override { return haveBoot_ ? boot_.sectorsPerCluster * bps_ : 0; }

  // A layout of an exFAT volume on this partition (sectors relative to its start).
  struct Geometry {
    uint32_t sectorsPerCluster = 0;
    uint64_t heap = 0;          // first sector of cluster 2
    uint32_t rootCluster = 0;   // 0: not known
    bool fromBoot = false;      // the boot sector present now, not a learnt one
  };
  // The layouts the last EndExFatSweep used, learnt ones first (tests).
  const std::vector<Geometry>& geometries() const { return geometries_; }

 protected:
  uint32_t RootFolderKey() const override { return kTopKey; }

 private:
  struct FoundSet {
    uint64_t sector = 0;  // absolute sector that holds the File entry
    std::string name;
    uint16_t attributes = 0;
    bool inUse = false;
    uint64_t created = 0, modified = 0, accessed = 0;
    uint8_t streamFlags = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0, validLength = 0;
  };
  // A sector that begins like a root directory: its bitmap and up-case entries.
  struct RootHint {
    uint64_t sector = 0;
    uint64_t bitmapBytes = 0;
    uint32_t bitmapCluster = 0;
    uint32_t upcaseCluster = 0;
    uint64_t upcaseBytes = 0;
  };

  // A file's place at the end of the sweep: the layout it is filed under (an index into
  // geometries_) and whether its content passed the check there.
  struct Placement {
    uint8_t layout = 0;
    uint8_t signatureOk = 1;
  };
  class FolderTree;
  struct NeededFolders;

  void KeepSet(const exfat::EntrySet& set, uint64_t sector);
  void LearnGeometries();
  bool ClusterOf(const Geometry& g, uint64_t absSector, uint64_t& cluster) const;
  int ContentCheck(const FoundSet& s, const Geometry& g);
  // The steps of EndExFatSweep, in their order.
  std::vector<Placement> PlaceSets();
  // ids: the record written for each set (0: none).
  void WriteFileRecords(const std::vector<Placement>& placed, FolderTree& tree,
                        NeededFolders& needed, std::vector<uint32_t>& ids);
  // The files whose chain went with the old table are read through the clusters no other
  // file takes, where the format's check (or uniqueness) allows. Asks the progress callback
  // between files; its non-zero answer ends the placement and is returned.
  int32_t PlaceChainedFiles(const std::vector<Placement>& placed, const FolderTree& tree,
                            const std::vector<uint32_t>& ids);
  void WriteFolderRecords(FolderTree& tree, const NeededFolders& needed);
  void WriteLostFolderRecords(const NeededFolders& needed);
  static uint32_t RecordFlags(const FoundSet& s);
  void FillRecord(FoundFile& r, const FoundSet& s, const Geometry& g) const;
  FoundFile* AppendSetRecord(const FoundSet& s, const Geometry& g);

  bool haveBoot_ = false;
  Geometry boot_;
  std::vector<FoundSet> sets_;
  std::vector<RootHint> hints_;
  std::vector<uint64_t> upcaseSectors_;
  std::vector<uint64_t> dirStarts_;  // sectors whose first entry begins a set
  std::vector<Geometry> geometries_;
};

}  // namespace kestrune
