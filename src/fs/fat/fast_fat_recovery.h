// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The deleted-files engine for FAT12/16/32: walks the directory tree from the root and
// reports every deleted file, every file of a deleted folder, and the folders above them.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_engine_base.h"
#include "fs/fat/fat_table.h"

namespace kestrune {

namespace fat {
// A deleted file's record whose clusters, read on contiguously, run into clusters that other
// files hold (`isDeleted` field, unused by file records otherwise), and that was placed
// through the clusters no other file holds: its pieces are in the log. Logs written before the
// pieces were kept have the flag without them: such a file is placed again when it is read.
constexpr uint32_t kRecordFragmented = 0x10;
}  // namespace fat

class CFastFatRecovery final : public fat::FatEngineBase {
 public:
  static constexpr uint32_t kBootReadBytes = 4096;

  int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                     uint16_t driveLetter) override;

  int32_t Scan(const char* logName) override;
  int32_t NextFreeExtent(uint64_t& position, uint64_t& length) override;
  int32_t LoadAllocationBitmap() override;

  // Layout as opened (tests and the formatted sweep).
  const fat::BootSector& boot() const { return boot_; }
  uint64_t dataStart() const { return dataStart_; }
  uint32_t rootCluster() const { return rootCluster_; }
  // Absolute first sector of cluster c; c < 2 is the root directory (region or cluster).
  uint64_t ClusterSector(uint32_t c) const;
  uint32_t NextCluster(uint32_t c) { return fat_.NextCluster(c); }
  // Depth of folder x below the root, by its ".." entries.
  uint32_t FolderDepth(uint32_t x);

 protected:
  RelationKey RootKey() const override { return MakeRelationKey(rootCluster_, 0); }
  uint32_t RootFolderCluster() const override { return rootCluster_; }
  uint32_t DataNextCluster(uint32_t c) override { return fat_.NextCluster(c); }
  void PlannedClusters(const FoundFile& record, std::vector<uint32_t>& clusters) override;

 private:
  int32_t OpenVolume();
  void WalkFolder(uint32_t f);
  // `indexInSector`: which 32-byte entry of `sector` it is (kept in the record).
  bool HandleEntry(Bytes entry, const std::string& name, uint64_t sector, uint32_t indexInSector,
                   uint32_t& currentId, bool folderDeleted);
  // The file's first cluster when its high word was cleared; *signature is the content check
  // of the cluster returned when the search has made it already (1 or 0), else -1.
  uint32_t SearchHighWord(uint16_t low, bool folder, const std::string& name, int* signature);
  int ContentCheck(const std::string& name, uint32_t cluster);
  void MarkReported(uint32_t id);
  // Files the folder found in `image.recordId` as the owner of `cluster`, or lists it as one
  // whose cluster another folder holds (claimedTwice_). `gone`: the folder is deleted.
  void ClaimFolder(uint32_t cluster, const FoundFile& image, bool gone);
  // True when the folder at `cluster` starts with "." naming it and ".." naming `parent`.
  bool PointsBackTo(uint32_t cluster, uint32_t parent);
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < clusterLimit_; }
  int32_t Report(int32_t value, int32_t remaining);

  fat::BootSector boot_;
  uint64_t dataStart_ = 0;  // relative to the partition
  uint32_t rootCluster_ = 0;
  uint32_t clusterLimit_ = 0;
  fat::FatTable fat_;
  std::deque<uint32_t> queue_;
  std::deque<uint32_t> doubtful_;  // deleted folders whose ".." does not name their parent
  static constexpr size_t kMaxClaimedTwice = 4096;
  static constexpr uint32_t kNoFolderUnit = 0xFFFFFFFFu;
  std::vector<FoundFile> claimedTwice_;
  std::set<uint32_t> walked_;
  std::map<uint32_t, FoundFile> folders_;
  std::vector<uint32_t> reported_;
  std::set<uint32_t> reportedSet_;
  std::vector<uint8_t> bitmap_;
  std::map<uint32_t, uint32_t> depthCache_;  // folder depths do not change during a scan
  // Deleted files of the scan, for placing those whose clusters, read on, run into clusters
  // that other files hold (fs/common/cluster_placement.h).
  struct DeletedFile {
    uint32_t recordId, first, clusters;
    uint64_t size;
    bool fragmented;  // by the table alone, as the walk met it
    std::string name;
  };
  // Places the deleted files. `store`: a scan's own placement, written into its log (records
  // and pieces); else the placement of a log written before pieces were kept, held in memory.
  // A non-zero answer of the progress callback ends it with that answer.
  int32_t PlaceDeletedFiles(bool store);
  std::vector<DeletedFile> deletedFiles_;
  std::map<uint32_t, std::vector<uint32_t>> placed_;  // recordId → its clusters
  bool placementsMade_ = false;
};

}  // namespace kestrune
