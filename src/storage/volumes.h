// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Queries about listed volumes by their letter field (the running number on Linux).
#include <cstdint>
#include <string>

namespace kestrune {

// Free bytes of the mounted file system of the target with this running number; 0 when it
// is not mounted or unknown.
uint64_t FreeBytesOfVolume(uint16_t driveLetter);
// The block device of the target with this running number (empty when unknown).
std::string DevicePathOfVolume(uint16_t driveLetter);
// fsync on the target's block device, failures ignored.
void FlushVolume(uint16_t driveLetter);

}  // namespace kestrune
