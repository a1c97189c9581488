// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/common/fat_directory_tests.h"

#include <algorithm>

#include "fs/common/fat_dir_entry.h"

namespace kestrune {
namespace {

using namespace fat;

// Live entries carry stamps from 1990-01-01 00:00:00 to 2050-01-01 00:00:00 inclusive;
// anything else is taken as bytes that only look like an entry. Checked on the raw fields:
// the sweep runs this for every entry of every candidate sector.
bool StampInRange(uint16_t date, uint16_t time, uint8_t tenths) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
  const int hour = time >> 11, minute = (time >> 5) & 0x3F;
  const int second = 2 * (time & 0x1F) + tenths / 100;
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (year < 1990) return false;
  if (year < 2050) return true;
  return year == 2050 && month == 1 && day == 1 && time == 0 && tenths == 0;
}

bool EntryStampsInRange(Bytes e) {
  return StampInRange(le16(e, kEntryCreateDate), le16(e, kEntryCreateTime),
                      le8(e, kEntryCreateTenths)) &&
         StampInRange(le16(e, kEntryAccessDate), 0, 0) &&
         StampInRange(le16(e, kEntryWriteDate), le16(e, kEntryWriteTime), 0);
}

bool ForbiddenNameByte(uint8_t c) {
  if (c < 0x20) return true;
  if (c >= 'a' && c <= 'z') return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '.':
      return true;
    default:
      return false;
  }
}

// Rules for a short entry inside a sector judged as a whole (the sweep's classification).
bool PassesSectorShortRules(Bytes e) {
  uint8_t a = AttrOf(e);
  if (a != kAttrVolume && le16(e, kEntryCreateTime) == 0 && le16(e, kEntryCreateDate) == 0)
    return false;
  for (size_t i = 0; i < 11; ++i) {
    uint8_t c = le8(e, i);
    if (c < 0x20 || c == '.') return false;
  }
  // Within the name and within the extension, a space is followed only by spaces.
  auto spacesTrail = [&](size_t from, size_t len) {
    bool space = false;
    for (size_t i = from; i < from + len; ++i) {
      if (le8(e, i) == ' ')
        space = true;
      else if (space)
        return false;
    }
    return true;
  };
  if (!spacesTrail(0, 8) || !spacesTrail(8, 3)) return false;
  // Bytes of 0x80 and above come in pairs (double-byte code pages) in bytes 0 to 9.
  for (size_t i = IsDeleted(e) ? 1 : 0; i <= 9; ++i)
    if (le8(e, i) >= 0x80 && le8(e, i + 1) < 0x80) return false;
  return true;
}

}  // namespace

bool PassesSubfolderStartTest(Bytes b) {
  if (!Fits(b, 0, 2 * kFatEntryBytes)) return false;
  Bytes dot = b.subspan(0, kFatEntryBytes);
  Bytes dotdot = b.subspan(kFatEntryBytes, kFatEntryBytes);
  if (le8(dot, 0) != '.' || !(AttrOf(dot) & kAttrDirectory) || SizeOf(dot) != 0) return false;
  if (le8(dotdot, 0) != '.' || le8(dotdot, 1) != '.' || !(AttrOf(dotdot) & kAttrDirectory) ||
      SizeOf(dotdot) != 0)
    return false;
  EntryTimes t1 = TimesOf(dot), t2 = TimesOf(dotdot);
  return t1.created == t2.created && t1.accessed == t2.accessed && t1.modified == t2.modified;
}

bool PassesEntryTest(Bytes e, Bytes next) {
  if (!Fits(e, 0, kFatEntryBytes)) return false;
  // Only a "." entry can begin a subfolder start; the sweep calls this for every sector.
  if (le8(e, 0) == '.' && next.size() >= kFatEntryBytes) {
    uint8_t pair[2 * kFatEntryBytes];
    std::copy(e.begin(), e.begin() + kFatEntryBytes, pair);
    std::copy(next.begin(), next.begin() + kFatEntryBytes, pair + kFatEntryBytes);
    if (PassesSubfolderStartTest(Bytes(pair, sizeof pair))) return true;
  }
  uint8_t a = AttrOf(e);
  uint8_t b = le8(e, 0);
  uint32_t s = SizeOf(e);
  uint16_t hi = ClusterHighOf(e), lo = ClusterLowOf(e);
  // Every rule must hold, so the cheap ones go first: the sweep asks this of every sector,
  // and random bytes should be turned away before any time stamp is converted.
  if (a >= 0x40) return false;
  if (!(a == kAttrVolume || a == kAttrLongName || (a & (kAttrDirectory | kAttrArchive))))
    return false;
  if ((a & kAttrDirectory) && (a & kAttrReadOnly)) return false;
  if (s == 0 && !(a & kAttrDirectory) && (hi != 0 || lo != 0)) return false;
  if (a == kAttrVolume) {
    if (s != 0 || hi != 0 || lo != 0) return false;
  } else if ((a & kAttrVolume) && a != kAttrLongName) {
    return false;
  }
  if (b != kDeletedMark && (a & kAttrDirectory) && s != 0) return false;
  if (a == kAttrLongName) {
    if (b != kDeletedMark && (b & ~kLongNameLast) > 18) return false;
    if (lo != 0) return false;
  } else {
    if (a != kAttrVolume) {
      for (size_t i = 0; i < 11; ++i) {
        if (i == 0 && b == kDeletedMark) continue;  // the deletion mark is not a name byte
        if (ForbiddenNameByte(le8(e, i))) return false;
      }
    }
    if (b != kDeletedMark && !(a & kAttrDirectory)) {
      if (!EntryStampsInRange(e)) return false;
    }
  }
  return true;
}

bool IsFatDirectorySector(Bytes sector) {
  if (sector.size() < kFatEntryBytes) return true;
  const size_t count = sector.size() / kFatEntryBytes;
  auto entryAt = [&](size_t i) { return sector.subspan(i * kFatEntryBytes, kFatEntryBytes); };
  auto nextOf = [&](size_t i) { return i + 1 < count ? entryAt(i + 1) : Bytes(); };
  // The first entry decides most sectors: it can be neither the end mark nor anything the
  // entry test turns away. Checked before the rest of the sector is looked at, as the sweep
  // asks this of every sector it reads.
  if (le8(entryAt(0), 0) == 0 || !PassesEntryTest(entryAt(0), nextOf(0))) return false;
  size_t end = count;
  for (size_t i = 0; i < count; ++i) {
    if (le8(entryAt(i), 0) == 0) {
      if (i == 0) return false;
      for (size_t k = i * kFatEntryBytes; k < sector.size(); ++k)
        if (sector[k] != 0) return false;
      end = i;
      break;
    }
  }
  for (size_t i = 0; i < end; ++i) {
    Bytes e = entryAt(i);
    if (!PassesEntryTest(e, nextOf(i))) return false;
    // A 16-byte repeating pattern reads as plausible entries but is no directory.
    const size_t off = i * kFatEntryBytes;
    if (Fits(sector, off + 17, 18) &&
        std::equal(sector.begin() + off + 1, sector.begin() + off + 19, sector.begin() + off + 17))
      return false;
    if (IsLongNameEntry(e)) {
      uint8_t sum = le8(e, kLongNameChecksum);
      size_t j = i + 1;
      size_t further = 0;
      while (j < end && IsLongNameEntry(entryAt(j)) && le8(entryAt(j), kLongNameChecksum) == sum &&
             further < 18) {
        if (!PassesEntryTest(entryAt(j), nextOf(j))) return false;
        ++j;
        ++further;
      }
      if (j < end) {
        Bytes tail = entryAt(j);
        bool closes = IsDeleted(tail) || (!IsLongNameEntry(tail) && ShortNameChecksum(tail) == sum);
        if (!closes) return false;
      } else if (j < count) {
        return false;  // the chain ran into the end-of-directory mark without its short entry
      }
    } else if (!PassesSectorShortRules(e)) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrune
