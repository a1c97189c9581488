// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The deleted-files engine for exFAT: walks the directory tree from the root and reports
// every deleted entry set (checked by its set checksum), every file of a deleted folder, and
// the folders above them. The allocation bitmap tells used from free clusters, both for the
// data of deleted files and for the free extents the complete scan sweeps.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "fs/exfat/allocation_bitmap.h"
#include "fs/exfat/boot_sector.h"
#include "fs/exfat/engine_base.h"
#include "fs/exfat/entry_set.h"
#include "fs/exfat/fat_table.h"
#include "fs/exfat/upcase_table.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune {


class CFastExFatRecovery final : public exfat::ExFatEngineBase {
 public:
  int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                     uint16_t driveLetter) override;

  int32_t Scan(const char* logName) override;
  int32_t NextFreeExtent(uint64_t& position, uint64_t& length) override;
  int32_t LoadAllocationBitmap() override;


  // The volume as opened (tests, listings, the complete scan).
  const exfat::BootSector& boot() const { return boot_; }
  exfat::BootSource bootSource() const { return bootSource_; }
  bool bootChecksumOk() const { return bootChecksumOk_; }
  uint32_t rootCluster() const { return boot_.rootCluster; }
  uint64_t dataStart() const { return boot_.clusterHeapOffset; }
  // The volume label from the root directory (read at open); empty when it has none.
  const std::string& label() const { return label_; }
  // Bytes in use and free, by the allocation bitmap (read at open).
  uint64_t usedBytes() const { return usedClusters_ * boot_.clusterBytes(); }
  uint64_t freeBytes() const;
  const exfat::AllocationBitmap& bitmap() const { return bitmap_; }
  const exfat::UpcaseTable& upcase() const { return upcase_; }
  // Absolute first sector of cluster c.
  uint64_t ClusterSector(uint32_t c) const { return partStart_ + boot_.clusterSector(c); }
  bool ValidCluster(uint64_t c) const { return c >= exfat::kFirstCluster && c < clusterLimit_; }

 protected:
  uint32_t RootFolderKey() const override { return boot_.rootCluster; }
  void PlanClusters(const FoundFile& record, uint64_t needed,
                    std::vector<uint32_t>& clusters) override;

 private:
  struct Folder {
    uint32_t cluster = 0;
    uint64_t dataLength = 0;  // 0: follow the FAT to its end (the root)
    bool noFatChain = false;
    bool deleted = false;  // the folder, or one above it, was deleted
  };

  int32_t OpenVolume();
  void ReadRootMetadata();
  int32_t Report(int32_t value, int32_t remaining);
  // The clusters that hold `bytes` bytes from `first`: the chain where it stands for the
  // length, else the clusters that follow `first`, as a contiguous file.
  std::vector<uint32_t> DataClusters(uint32_t first, uint64_t bytes, bool noFatChain,
                                     bool deleted, bool* chainStood = nullptr);
  // Reads a folder's clusters into one buffer; sectors[k] is the absolute first sector of
  // the k-th cluster read.
  bool ReadFolder(const Folder& f, std::vector<uint8_t>& buf, std::vector<uint64_t>& sectors);
  void WalkFolder(const Folder& f);
  void HandleSet(const exfat::EntrySet& set, uint64_t sector, const Folder& parent);
  bool TryLostFolder(Bytes stream, const Folder& parent);
  void AddFile(const exfat::EntrySet& set, uint64_t sector, uint32_t parent);
  void MarkReported(uint32_t id);
  int ContentCheck(const std::string& name, uint32_t cluster);

  exfat::BootSector boot_;
  exfat::BootSource bootSource_ = exfat::BootSource::kNone;
  bool bootChecksumOk_ = false;
  uint32_t clusterLimit_ = 0;
  exfat::FatTable fat_;
  exfat::AllocationBitmap bitmap_;
  bool bitmapRead_ = false;
  uint64_t usedClusters_ = 0;
  exfat::UpcaseTable upcase_;
  std::string label_;
  uint32_t bitmapCluster_ = 0;
  uint64_t bitmapBytes_ = 0;


  // Scan state.
  std::deque<Folder> queue_;
  std::set<uint32_t> walked_;
  std::map<uint32_t, FoundFile> folders_;  // recordId holds the parent's cluster meanwhile
  std::map<uint32_t, uint32_t> depth_;     // folder cluster → depth below the root
  std::vector<uint32_t> reported_;
  std::set<uint32_t> reportedSet_;
  // Deleted files of the scan, for placing those whose chain is gone and whose clusters, read
  // on, run into clusters other files hold (fs/common/cluster_placement.h).
  struct DeletedFile {
    uint32_t recordId, first, flags;
    uint64_t size;
    std::string name;
  };
  std::vector<DeletedFile> deletedFiles_;
  // A non-zero answer of the progress callback ends it with that answer.
  int32_t PlaceDeletedFiles();
};

}  // namespace kestrune
