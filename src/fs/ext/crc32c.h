// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// CRC-32C (Castagnoli), the checksum of ext4 metadata and of the jbd2 journal (v2/v3).
#include <cstdint>

#include "core/le.h"

namespace kestrune::ext {

// Continues a CRC-32C over `data` from `crc` in the kernel's form: no final inversion, so a
// sum is started from ~0 and chained through the pieces a structure's checksum covers.
uint32_t Crc32c(uint32_t crc, Bytes data);

}  // namespace kestrune::ext
