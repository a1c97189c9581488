// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/fat_engine_base.h"

#include "carving/layout_check.h"
#include "results/scan_log.h"

namespace kestrune::fat {
// Puts the root folder's own cluster wherever a relation is keyed on it, so that top-level items
// are found under one key, and hands placed clusters to the carving check together with this
// volume's reader and sector size.
RelationKey FatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  const uint32_t unit = folder.firstUnit == 0 ? RootFolderCluster() : folder.firstUnit;
  return MakeRelationKey(unit, depth);
}

bool FatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderCluster());
}

placement::Check FatEngineBase::CheckClusters(std::string_view name, uint64_t size,
                                              const std::vector<uint32_t>& clusters, uint64_t base,
                                              uint32_t spc) {
  return carving::CheckPlacedClusters(reader_, bps_, name, size, clusters, base, spc);
}

}  // namespace kestrune::fat
