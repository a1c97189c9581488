// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What both FAT engines share besides the family's base (fs/common/volume_engine.h): where a
// file's data lies, and how the root folder is filed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/volume_engine.h"
#include "results/scan_log.h"
#include "storage/sector_reader.h"

namespace kestrune::fat {

constexpr uint32_t kMaxClusterBytes = 100u << 20;  // records with larger clusters are refused

class FatEngineBase : public VolumeEngineBase {
 public:
  // Where a record's data lies (fat_extents.cpp): the pieces the log keeps for it, else the
  // planned clusters, then the chain, then the clusters that follow, joined into runs. Every
  // read of the data goes by it.
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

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
  // What the format's own structure walk says of a file of this name and size laid out on
  // these clusters (cluster 2 at absolute sector `base`, `spc` sectors a cluster).
  placement::Check CheckClusters(std::string_view name, uint64_t size,
                                 const std::vector<uint32_t>& clusters, uint64_t base,
                                 uint32_t spc);
};

}  // namespace kestrune::fat
