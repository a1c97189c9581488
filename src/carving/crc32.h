// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// CRC-32 as zlib's crc32() computes it (the polynomial of PNG, gzip and 7z), folded 64 bytes at
// a time with carry-less multiplication where the processor has it: the PNG walk checks the
// CRC of every chunk, and zlib's byte-wise loop made that a fifth of the complete scan's time.
#include <cstdint>

#include "core/le.h"

namespace kestrune::carving {

// The CRC of `bytes` continued from `crc` (0 to start), as zlib's crc32(crc, data, size).
uint32_t Crc32(uint32_t crc, Bytes bytes);

}  // namespace kestrune::carving
