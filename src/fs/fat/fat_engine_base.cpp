#include "fs/fat/fat_engine_base.h"

#include "results/scan_log.h"

namespace kestrune::fat {
RelationKey FatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  const uint32_t unit = folder.firstUnit == 0 ? RootFolderCluster() : folder.firstUnit;
  return MakeRelationKey(unit, depth);
}

bool FatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderCluster());
}

}  // namespace kestrune::fat
