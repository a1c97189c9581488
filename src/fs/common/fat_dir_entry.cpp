// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/common/fat_dir_entry.h"

#include "core/file_time.h"
#include "core/text.h"

namespace kestrune::fat {

uint64_t FatStampToFileTime(uint16_t date, uint16_t time, uint8_t tenths) {
  CivilTime t;
  t.day = date & 0x1F;
  t.month = (date >> 5) & 0x0F;
  t.year = 1980 + (date >> 9);
  t.second = 2 * (time & 0x1F) + tenths / 100;
  t.minute = (time >> 5) & 0x3F;
  t.hour = time >> 11;
  t.millisecond = (tenths % 100) * 10;
  return CivilToFileTime(t);  // 0 for day 0, month 0 or 13, second 60, …
}

EntryTimes TimesOf(Bytes e) {
  EntryTimes t;
  t.created = FatStampToFileTime(le16(e, kEntryCreateDate), le16(e, kEntryCreateTime),
                                 le8(e, kEntryCreateTenths));
  t.accessed = FatStampToFileTime(le16(e, kEntryAccessDate), 0, 0);
  t.modified = FatStampToFileTime(le16(e, kEntryWriteDate), le16(e, kEntryWriteTime), 0);
  return t;
}

uint8_t ShortNameChecksum(Bytes e) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + le8(e, i));
  return sum;
}

std::string ShortNameOf(Bytes e) {
  uint8_t raw[12];
  size_t n = 0;
  // Windows keeps a name like "readme.txt" in one short entry and says in these flags that
  // its base or extension is shown in lower case; every other short name is upper case as
  // stored, and shown so.
  const uint8_t caseFlags = le8(e, kEntryCaseFlags);
  const auto lower = [](uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
  };
  size_t baseEnd = 8;
  while (baseEnd > 0 && le8(e, baseEnd - 1) == ' ') --baseEnd;
  for (size_t i = 0; i < baseEnd; ++i) {
    const uint8_t c = le8(e, i);
    // A deleted entry's first byte is the mark, shown as "!" below, never lowered.
    raw[n++] = (caseFlags & kCaseLowerBase) && !(i == 0 && c == kDeletedMark) ? lower(c) : c;
  }
  size_t extEnd = 3;
  while (extEnd > 0 && le8(e, kEntryExt + extEnd - 1) == ' ') --extEnd;
  // Folders carry extensions too ("MY.DIR"): dropping it would list the folder under a
  // name it never had, so the extension is kept for every entry that has one.
  if (extEnd > 0) {
    raw[n++] = '.';
    for (size_t i = 0; i < extEnd; ++i) {
      const uint8_t c = le8(e, kEntryExt + i);
      raw[n++] = (caseFlags & kCaseLowerExtension) ? lower(c) : c;
    }
  }
  bool deleted = n > 0 && raw[0] == kDeletedMark;
  // A NUL inside the 8.3 bytes would end the decoded text early; show it as "_".
  for (size_t i = 0; i < n; ++i)
    if (raw[i] == 0) raw[i] = '_';
  if (deleted) return "!" + OemToUtf8(raw + 1, n - 1);
  return OemToUtf8(raw, n);
}

void LongNameUnits(Bytes e, char16_t out[kLongNameUnits]) {
  static constexpr size_t kOffsets[kLongNameUnits] = {1,  3,  5,  7,  9,  14, 16,
                                                      18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < kLongNameUnits; ++i) out[i] = static_cast<char16_t>(le16(e, kOffsets[i]));
}

}  // namespace kestrune::fat
