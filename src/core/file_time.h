// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// FILETIME values (100 ns units since 1601-01-01 UTC), as stored in found-file records.
#include <cstdint>
#include <ctime>

namespace kestrune {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01 as FILETIME

struct CivilTime {  // broken-down UTC time, as the FAT and display code use it
  int year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// 0 when the civil time is not a valid date (month 13, day 0, …).
uint64_t CivilToFileTime(const CivilTime& t);
CivilTime FileTimeToCivil(uint64_t ft);
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds = 0);
// Seconds since 1970 (may be negative for dates before it).
int64_t FileTimeToUnix(uint64_t ft, uint32_t* nanoseconds = nullptr);

}  // namespace kestrune
