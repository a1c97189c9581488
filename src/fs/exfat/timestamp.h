// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// exFAT time stamps: a 32-bit local date and time in two-second steps, a 10 ms increment
// (0..199) for the creation and modification times, and a UTC offset byte (valid bit 0x80,
// signed 7-bit count of 15-minute steps).
#include <cstdint>

namespace kestrune::exfat {

// FILETIME (UTC) of a stamp; 0 when the date is not a date. Without a valid offset the
// local time is taken as it stands.
uint64_t StampToFileTime(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset);

// The offset byte's value in minutes east of UTC; 0 when its valid bit is clear.
int32_t UtcOffsetMinutes(uint8_t utcOffset);

}  // namespace kestrune::exfat
