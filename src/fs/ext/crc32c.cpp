// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/crc32c.h"

#include <array>

namespace kestrune::ext {
namespace {

// Builds the CRC-32C table at compile time, one remainder per byte value, so that Crc32c takes one
// lookup per byte and can be continued from an earlier result.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(uint32_t crc, Bytes data) {
  for (uint8_t b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace kestrune::ext
