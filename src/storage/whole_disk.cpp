// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/whole_disk.h"

#include <blkid/blkid.h>

namespace kestrune {

std::optional<dev_t> WholeDiskOf(dev_t device) {
  dev_t disk = 0;
  // No name is asked for: the number is all the callers compare.
  if (blkid_devno_to_wholedisk(device, nullptr, 0, &disk) != 0 || disk == 0) return std::nullopt;
  return disk;
}

}  // namespace kestrune
