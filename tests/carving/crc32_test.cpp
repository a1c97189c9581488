// SPDX-License-Identifier: GPL-3.0-or-later
// The folded CRC-32 gives zlib's answer for every length, alignment and split of the data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "carving/crc32.h"

namespace kestrune {
namespace {

TEST(Crc32, MatchesZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data((1 << 20) + 64);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  auto zlib = [&](uint32_t crc, size_t at, size_t n) {
    return static_cast<uint32_t>(crc32_z(crc, data.data() + at, n));
  };
  auto ours = [&](uint32_t crc, size_t at, size_t n) {
    return carving::Crc32(crc, Bytes(data.data() + at, n));
  };
  for (size_t n = 0; n <= 300; ++n)
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{13}})
      ASSERT_EQ(ours(0, at, n), zlib(0, at, n)) << "length " << n << " at " << at;
  ASSERT_EQ(ours(0, 3, data.size() - 3), zlib(0, 3, data.size() - 3));
  // Continued from an earlier part, as a walk does window by window.
  for (size_t split : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{65537}}) {
    const uint32_t head = ours(0, 0, split);
    EXPECT_EQ(ours(head, split, 200000 - split), zlib(0, 0, 200000)) << "split " << split;
  }
  // Known values: the standard check string, and all zeros.
  const char* check = "123456789";
  EXPECT_EQ(carving::Crc32(0, Bytes(reinterpret_cast<const uint8_t*>(check), 9)), 0xCBF43926u);
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(carving::Crc32(0, Bytes(zeros)), static_cast<uint32_t>(crc32_z(0, zeros.data(), zeros.size())));
}

}  // namespace
}  // namespace kestrune
