// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/fat_engine_base.h"

#include "carving/layout_check.h"
#include "results/scan_log.h"

namespace kestrune::fat {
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
  const int type = carving::TypeForName(name);
  if (!carving::WalkForType(type)) return {};
  const carving::LayoutCheck c =
      carving::CheckLayout(reader_, bps_, type, placement::RunsOf(clusters, base, spc, bps_, size));
  switch (c.verdict) {
    case carving::Layout::kWhole: return {placement::Verdict::kWhole, c.validBytes};
    case carving::Layout::kBroken: return {placement::Verdict::kBroken, c.validBytes};
    case carving::Layout::kUnknown: break;
  }
  return {};
}

}  // namespace kestrune::fat
