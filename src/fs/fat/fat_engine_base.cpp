#include "fs/fat/fat_engine_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/file_data.h"
#include "results/scan_job_store.h"

namespace kestrune::fat {
RelationKey FatEngineBase::FolderKeyOf(const FoundFile& folder, uint32_t depth) const {
  const uint32_t unit = folder.firstUnit == 0 ? RootFolderCluster() : folder.firstUnit;
  return MakeRelationKey(unit, depth);
}

bool FatEngineBase::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, RootFolderCluster());
}

}  // namespace kestrune::fat
