// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The formatted-partition engine for FAT: rebuilds the directory tree of a FAT volume whose
// table and root directory are gone from the directory sectors that the sweep hands it,
// inferring the lost volume's cluster geometry from subfolder starts and the boot sector.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/le.h"
#include "fs/fat/fat_engine_base.h"
#include "results/sweep_engines.h"

namespace kestrune {

// Where the clusters of a (lost) FAT volume lie.
struct FatGeometry {
  uint32_t sectorsPerCluster = 0;
  uint32_t dataStart = 0;     // sector of cluster 2, relative to volumeStart
  uint64_t volumeStart = 0;   // absolute
  uint32_t rootSectors = 32;  // FAT12/16 root directory before cluster 2; 32 when inferred

  // First absolute sector of cluster c; c < 2 is the root directory region.
  uint64_t ClusterSector(uint32_t c) const;
  bool operator==(const FatGeometry&) const = default;
};

class CProfessionalFatRecovery final : public fat::FatEngineBase, public IFatSweep {
 public:
  // Bounds that keep a hostile sweep (millions of crafted sectors) finite in time and memory.
  static constexpr size_t kMaxGeometries = 256;
  static constexpr size_t kMaxSubfolderStarts = 8192;
  static constexpr size_t kMaxCutChains = 1024;
  static constexpr size_t kMaxStoredSectors = 262144;
  static constexpr size_t kMaxDirectorySectors = 4'000'000;

  int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                     uint16_t driveLetter) override;
  int32_t Scan(const char*) override { return 0; }
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }

  int32_t BeginFatSweep(const char* logName) override;
  int32_t AddBootSector() override;
  int32_t AddSubfolderStart(Bytes sector, uint64_t sectorNumber) override;
  int32_t AddDirectorySector(Bytes sector, uint64_t sectorNumber) override;
  int32_t EndFatSweep() override;
  int32_t FlushLog() override { return log_ ? log_->flush() : kOk; }
  uint32_t ClusterBytes() const override { return bootClusterBytes_; }

  const std::vector<FatGeometry>& geometries() const { return geometries_; }
  uint32_t rootCluster() const { return rootCluster_; }

 protected:
  RelationKey RootKey() const override { return MakeRelationKey(0, 0); }
  uint32_t RootFolderCluster() const override { return rootCluster_; }
  uint32_t DataNextCluster(uint32_t c) override { return c + 1; }

 private:
  struct CutChain {
    uint8_t checksum = 0;
    uint32_t parent = 0;
    std::optional<FatGeometry> geometry;
    uint64_t sector = 0;    // where the buffer that was cut lies
    uint64_t location = 0;  // the location its entries are filed with
    std::vector<uint8_t> bytes;
  };
  struct Pending {
    FoundFile image;
    bool resolved = false;
    bool deletedEntry = false;
  };
  // A file record written, for placing the files at the end of the sweep.
  struct Written {
    uint32_t recordId, first;
    uint64_t size;
    FatGeometry geometry;
    bool deletedEntry;  // deleted before the volume was formatted: its first is not sure
  };
  struct FoundFolder {
    FoundFile image;  // recordId holds the parent cluster
    std::optional<FatGeometry> geometry;
  };
  struct Ancestor {
    std::optional<FatGeometry> geometry;
    uint64_t location = 0;
  };
  struct LastPlace {
    FatGeometry geometry;
    uint32_t cluster = 0;
    uint64_t firstSector = 0;
  };
  struct Stored {
    std::vector<uint8_t> bytes;
    bool used = false;
    // The subfolder start that this sector followed without a gap (cluster, sector), if any:
    // the sector most likely continues that folder's first cluster.
    std::optional<std::pair<uint32_t, uint64_t>> runStart;
  };

  int32_t Open(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
               uint16_t driveLetter);
  void ResetSweep();
  const FatGeometry* ExactStart(uint32_t c, uint64_t s) const;
  const FatGeometry* Containing(uint32_t c, uint64_t s) const;
  const FatGeometry* Nearest(uint64_t s) const;
  bool Derive(uint32_t c1, uint64_t s1, uint32_t c2, uint64_t s2);
  void AddGeometry(const FatGeometry& g);
  std::optional<CutChain> Parse(Bytes buffer, uint32_t parent, uint64_t location,
                                uint64_t bufferSector, const FatGeometry* g);
  void ParseAndFollow(Bytes buffer, uint32_t parent, uint64_t location, uint64_t bufferSector,
                      const FatGeometry* g);
  void FollowCut(std::optional<CutChain> chain);
  bool ContinuesChain(const CutChain& chain, Bytes sector, uint64_t s) const;
  bool TakeContinuedChain(Bytes sector, uint64_t s);
  // Parses s as part of the first cluster of the subfolder start (c0, s0) when a geometry
  // puts it there.
  bool ParseInFolderStart(Bytes sector, uint64_t s, uint32_t c0, uint64_t s0);
  void ResolvePending();
  void WriteFile(FoundFile image, const FatGeometry& g, bool deletedEntry);
  // The files whose contiguous read runs into another file's first cluster are read through
  // the clusters the others do not take, where the format's check (or uniqueness) allows.
  // Asks the progress callback between files; its non-zero answer ends the placement and is
  // returned (the files not placed yet read contiguously).
  int32_t PlaceWrittenFiles();
  void RecordAncestors(uint32_t p, const FatGeometry* g, uint64_t location);
  uint32_t Depth(uint32_t x, const FatGeometry& g);
  bool ReadClusterStart(uint32_t c, const FatGeometry& g, std::vector<uint8_t>& out,
                        uint32_t bytes);
  bool StartsWithDots(uint32_t c, const FatGeometry& g);
  uint32_t SearchHighWord(uint16_t low, bool folder, const std::string& name, const FatGeometry& g);
  int ContentCheck(const std::string& name, uint32_t cluster, const FatGeometry& g);

  uint32_t rootCluster_ = 2;
  std::vector<FatGeometry> geometries_;
  bool bootGeometry_ = false;
  uint32_t bootClusterBytes_ = 0;  // of the volume the boot sector describes now
  std::vector<std::pair<uint32_t, uint64_t>> subfolderStarts_;
  std::vector<Pending> pending_;
  std::vector<Written> written_;
  // Every sector handed in as a subfolder start or directory sector: no file's data lies
  // there, so no file is placed over it.
  std::vector<uint64_t> directorySectors_;
  size_t pendingChecked_ = 0;     // pending files already held against every geometry
  size_t geometriesChecked_ = 0;  // geometries already held against every pending file
  std::vector<CutChain> cutChains_;
  std::map<uint64_t, Stored> stored_;
  std::map<uint32_t, FoundFolder> foundFolders_;
  std::map<uint32_t, Ancestor> ancestors_;
  std::optional<LastPlace> lastDirectory_;
  // The run of directory sectors handed in without a gap, and the subfolder start it began
  // with: a folder's later sectors belong to it even before its geometry is known.
  std::optional<std::pair<uint32_t, uint64_t>> runStart_;
  uint64_t runLast_ = 0;
  std::optional<LastPlace> lastStored_;
  std::map<std::tuple<uint32_t, uint64_t, uint32_t>, uint32_t> depthCache_;
};

}  // namespace kestrune
