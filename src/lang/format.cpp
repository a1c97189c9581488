// SPDX-License-Identifier: GPL-3.0-or-later
#include "lang/format.h"

#include <cinttypes>
#include <cstdio>

namespace kestrune {

std::string FormatSize(int64_t bytes) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{int64_t{1} << 40, " TB"},
                                    {int64_t{1} << 30, " GB"},
                                    {int64_t{1} << 20, " MB"},
                                    {1024, " KB"}};
  char buf[64];
  // The units run from largest to smallest, so the first that fits is the right one: 1536 fails
  // TB, GB and MB and prints "1.50 KB". Below 1024 the loop falls through.
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) {
      std::snprintf(buf, sizeof buf, "%.2f%s",
                    static_cast<double>(bytes) / static_cast<double>(u.size), u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%" PRId64 " Bytes", bytes);
  return buf;
}

std::string FormatDuration(int64_t seconds) {
  char buf[64];
  // From an hour on the seconds are dropped: 3725 leaves 125 after the hour and prints "1 Hour 2
  // Min".
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%" PRId64 " Hour %" PRId64 " Min", seconds / 3600,
                  seconds % 3600 / 60);
  else if (seconds >= 60)
    std::snprintf(buf, sizeof buf, "%" PRId64 " Min %" PRId64 " Sec", seconds / 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%" PRId64 " Sec", seconds);
  return buf;
}

}  // namespace kestrune
