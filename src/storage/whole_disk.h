// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The whole disk a block device belongs to: a partition's parent disk, a disk itself. The
// kernel's own answer (sysfs, through libblkid), which also knows partitions mapped by the
// device mapper.
#include <sys/types.h>

#include <optional>

namespace kestrune {

// The device number of the whole disk that holds `device` (itself when it is no partition);
// nullopt when the kernel lists no block device by that number (a made-up st_dev such as a
// FUSE mount's or tmpfs's, a device that went away).
std::optional<dev_t> WholeDiskOf(dev_t device);

}  // namespace kestrune
