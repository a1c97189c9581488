// SPDX-License-Identifier: GPL-3.0-or-later
#include "lang/format.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The unit is chosen from the byte count before rounding: 1048575 is still below 1 MB, so it stays
// in KB and rounds up to "1024.00 KB".
TEST(Format, Sizes) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1610612736, "1.50 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 40, "5.00 TB"},
      {-5, "-5 Bytes"},
      {int64_t{8000000000}, "7.45 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

// At most two units are shown and the rest is cut off: 90061 is 25 * 3600 + 61, so "25 Hour 1
// Min", with the last second dropped and no days.
TEST(Format, Durations) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {3725, "1 Hour 2 Min"}, {3600, "1 Hour 0 Min"}, {125, "2 Min 5 Sec"},     {60, "1 Min 0 Sec"},
      {59, "59 Sec"},         {0, "0 Sec"},           {90061, "25 Hour 1 Min"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace kestrune
