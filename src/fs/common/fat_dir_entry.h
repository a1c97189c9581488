// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The 32-byte FAT directory entry (short entry and long-name entry): field offsets, the three
// time stamps, cluster numbers, the displayed short name and the long-name checksum. Shared by
// both FAT engines and the formatted sweep's sector classification.
#include <cstdint>
#include <string>

#include "core/le.h"

namespace kestrune::fat {

// Short entry.
constexpr size_t kEntryName = 0;  // 8 bytes
constexpr size_t kEntryExt = 8;   // 3 bytes
constexpr size_t kEntryAttr = 11;
constexpr size_t kEntryCaseFlags = 12;  // case of the short name as shown
constexpr size_t kEntryCreateTenths = 13;
constexpr size_t kEntryCreateTime = 14;
constexpr size_t kEntryCreateDate = 16;
constexpr size_t kEntryAccessDate = 18;
constexpr size_t kEntryClusterHigh = 20;
constexpr size_t kEntryWriteTime = 22;
constexpr size_t kEntryWriteDate = 24;
constexpr size_t kEntryClusterLow = 26;
constexpr size_t kEntrySize = 28;
constexpr size_t kEntryBytes = 32;

// Long-name entry.
constexpr size_t kLongNameChecksum = 13;
constexpr size_t kLongNameUnits = 13;
constexpr uint8_t kLongNameLast = 0x40;  // sequence byte flag of the last (first stored) entry

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeletedMark = 0xE5;
// kEntryCaseFlags bits: the base name, the extension is shown in lower case.
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExtension = 0x10;

struct EntryTimes {
  uint64_t created = 0, accessed = 0, modified = 0;  // FILETIME, 0 when not a valid stamp
};

// A FAT date and time (and creation tenths, 0..199) as FILETIME; 0 when they are no valid time.
uint64_t FatStampToFileTime(uint16_t date, uint16_t time, uint8_t tenths);
EntryTimes TimesOf(Bytes entry);

inline uint8_t AttrOf(Bytes entry) {
  return le8(entry, kEntryAttr);
}
inline uint32_t SizeOf(Bytes entry) {
  return le32(entry, kEntrySize);
}
inline uint16_t ClusterHighOf(Bytes entry) {
  return le16(entry, kEntryClusterHigh);
}
inline uint16_t ClusterLowOf(Bytes entry) {
  return le16(entry, kEntryClusterLow);
}
// (high << 16) | low, or the low word alone where the high word has no meaning (FAT12/16).
inline uint32_t ClusterOf(Bytes entry, bool withHigh = true) {
  return withHigh ? (uint32_t{ClusterHighOf(entry)} << 16) | ClusterLowOf(entry)
                  : ClusterLowOf(entry);
}
inline bool IsDeleted(Bytes entry) {
  return le8(entry, 0) == kDeletedMark;
}
inline bool IsLongNameEntry(Bytes entry) {
  return AttrOf(entry) == kAttrLongName;
}
// The "." entry of a folder: "." then a space, directory attribute.
inline bool IsDotEntry(Bytes entry) {
  return le8(entry, 0) == '.' && le8(entry, 1) == ' ' && (AttrOf(entry) & kAttrDirectory);
}
// A folder's first bytes: "." then "..": byte 0 of the first entry and bytes 0 and 1 of the
// second are ".".
inline bool StartsWithDotEntries(Bytes b) {
  return le8(b, 0) == '.' && le8(b, 32) == '.' && le8(b, 33) == '.';
}

// The long-name checksum of the FAT standard over the 11 short-name bytes.
uint8_t ShortNameChecksum(Bytes entry);

// The displayed short name: base name with trailing spaces removed, "." and the extension
// when there is one, A-Z lowered only where the case flags say so, bytes >= 0x80 decoded from the
// OEM code page, and "!" in place of a deleted entry's first byte.
std::string ShortNameOf(Bytes entry);

// The 13 UTF-16 units of a long-name entry, in order.
void LongNameUnits(Bytes entry, char16_t out[kLongNameUnits]);

}  // namespace kestrune::fat
