// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What both exFAT engines share besides the family's base (fs/common/volume_engine.h): where a
// file's data lies (its clusters, its valid length), and how the root folder is filed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/volume_engine.h"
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

class ExFatEngineBase : public VolumeEngineBase {
 public:
  // Where a record's data lies (exfat_extents.cpp): the pieces the log keeps for it (a deleted
  // file placed through free clusters), else its clusters joined into runs; the part past the
  // valid data length a run of zeros. Every read of the data goes by it.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

 protected:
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
  // What the format's own structure walk says of a file of this name and size laid out on
  // these clusters (cluster 2 at absolute sector `base`, `spc` sectors a cluster).
  placement::Check CheckClusters(std::string_view name, uint64_t size,
                                 const std::vector<uint32_t>& clusters, uint64_t base,
                                 uint32_t spc);
};

}  // namespace kestrune::exfat
