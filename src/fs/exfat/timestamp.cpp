// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/timestamp.h"

#include "core/file_time.h"

namespace kestrune::exfat {

// Turns an exFAT stamp into a UTC FILETIME: the packed fields are split out and checked, the 10 ms
// increment is added, and the signed offset is subtracted, with 0 as the answer for a bad date.
int32_t UtcOffsetMinutes(uint8_t b) {
  if (!(b & 0x80)) return 0;
  int32_t v = b & 0x7F;
  // Bit 6 is the sign: 0xF0 leaves 112, which becomes -16 and so -240 minutes.
  if (v & 0x40) v -= 0x80;
  return v * 15;
}

uint64_t StampToFileTime(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset) {
  if (stamp == 0) return 0;
  CivilTime t;
  t.year = 1980 + static_cast<int>(stamp >> 25);
  t.month = static_cast<int>((stamp >> 21) & 0x0F);
  t.day = static_cast<int>((stamp >> 16) & 0x1F);
  t.hour = static_cast<int>((stamp >> 11) & 0x1F);
  t.minute = static_cast<int>((stamp >> 5) & 0x3F);
  t.second = static_cast<int>(stamp & 0x1F) * 2;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return 0;
  uint64_t ft = CivilToFileTime(t);
  if (ft == 0) return 0;
  // The increment holds the odd second and the hundredths; 200 and above is not defined.
  if (tenMs < 200) ft += uint64_t{tenMs} * 100'000;
  const int64_t offset = int64_t{UtcOffsetMinutes(utcOffset)} * 60 * 10'000'000;
  // The unsigned result must not wrap below zero.
  if (offset > 0 && static_cast<uint64_t>(offset) > ft) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(ft) - offset);
}

}  // namespace kestrune::exfat
