// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/entry_set.h"

#include "fs/exfat/timestamp.h"

namespace kestrune::exfat {

// A 16-bit sum rotated right by one bit before each byte is added. The first byte of each entry
// goes through LiveType, so a deleted File entry's 0x05 counts as 0x85 and the set gives the same
// sum as before its deletion.
uint16_t EntrySetChecksum(Bytes set) {
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    // The stored sum cannot cover itself, so its two bytes are left out without even a rotation.
    if (i == kFileSetChecksum || i == kFileSetChecksum + 1) continue;
    uint8_t b = set[i];
    if (i % kEntryBytes == 0) b = LiveType(b);
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

// Checks run from the entry count to the types and the name, and the checksum comes last, so
// kBadChecksum means that everything else fitted together.
SetStatus ParseEntrySet(Bytes entries, EntrySet& out) {
  const uint8_t primary = EntryType(entries);
  if (!Fits(entries, 0, kEntryBytes) || LiveType(primary) != kTypeFile)
    return SetStatus::kNotFileEntry;
  const bool inUse = IsInUse(primary);
  const uint32_t secondaries = le8(entries, kFileSecondaryCount);
  if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries)
    return SetStatus::kBadStructure;
  const size_t bytes = (size_t{secondaries} + 1) * kEntryBytes;
  // The count is already bounded here, so kCut can only ask for up to 19 * 32 = 608 bytes from the
  // set's start.
  if (!Fits(entries, 0, bytes)) return SetStatus::kCut;
  Bytes set = entries.subspan(0, bytes);
  Bytes stream = set.subspan(kEntryBytes, kEntryBytes);
  // The Stream Extension and File Name entries share the File entry's in-use state: a
  // deleted set is cleared whole, and a set that mixes states is two sets' remains.
  const uint8_t streamType = EntryType(stream);
  // The expected type is 0xC0 in a live set and 0x40 in a deleted one.
  if (streamType != (inUse ? kTypeStream : (kTypeStream & ~kEntryInUse)))
    return SetStatus::kBadStructure;
  const uint32_t nameLength = le8(stream, kStreamNameLength);
  const uint32_t nameEntries = (nameLength + kUnitsPerNameEntry - 1) / kUnitsPerNameEntry;
  // A name of 20 units needs (20 + 14) / 15 = 2 entries. One secondary is the Stream Extension, so
  // only `secondaries - 1` are left for names.
  if (nameLength == 0 || nameEntries > secondaries - 1) return SetStatus::kBadStructure;
  std::u16string name;
  name.reserve(nameLength);
  for (uint32_t k = 0; k < nameEntries; ++k) {
    Bytes e = set.subspan((k + 2) * kEntryBytes, kEntryBytes);
    if (EntryType(e) != (inUse ? kTypeFileName : (kTypeFileName & ~kEntryInUse)))
      return SetStatus::kBadStructure;
    // Stops at the stated length, so the unused units of the last name entry never reach the name.
    for (size_t u = 0; u < kUnitsPerNameEntry && name.size() < nameLength; ++u)
      name.push_back(static_cast<char16_t>(le16(e, kFileNameUnits + 2 * u)));
  }
  // Whatever follows the name entries must still be secondary entries.
  for (uint32_t k = nameEntries + 2; k <= secondaries; ++k) {
    // Only the category bit is tested, so these entries may be of any secondary type and in either
    // in-use state.
    if (!(EntryType(set.subspan(k * kEntryBytes)) & kEntrySecondary))
      return SetStatus::kBadStructure;
  }
  // A NUL inside the name ends no real name: such bytes are not a name.
  for (char16_t u : name)
    if (u == 0) return SetStatus::kBadStructure;

  EntrySet s;
  s.inUse = inUse;
  s.secondaryCount = secondaries;
  s.storedChecksum = le16(set, kFileSetChecksum);
  s.attributes = le16(set, kFileAttributes);
  s.created = StampToFileTime(le32(set, kFileCreated), le8(set, kFileCreated10ms),
                              le8(set, kFileCreatedUtc));
  s.modified = StampToFileTime(le32(set, kFileModified), le8(set, kFileModified10ms),
                               le8(set, kFileModifiedUtc));
  // The access time has no 10 ms field in the entry, hence the 0.
  s.accessed = StampToFileTime(le32(set, kFileAccessed), 0, le8(set, kFileAccessedUtc));
  s.streamFlags = le8(stream, kStreamFlags);
  s.nameLength = nameLength;
  s.nameHash = le16(stream, kStreamNameHash);
  s.validDataLength = le64(stream, kStreamValidDataLength);
  s.firstCluster = le32(stream, kStreamFirstCluster);
  s.dataLength = le64(stream, kStreamDataLength);
  s.name = std::move(name);
  out = std::move(s);
  // Compares through `out` because `s` has been moved from.
  return EntrySetChecksum(set) == out.storedChecksum ? SetStatus::kOk : SetStatus::kBadChecksum;
}

// A count above 11 is capped, which keeps the reads within the first 24 bytes of the entry.
std::u16string LabelOf(Bytes e) {
  std::u16string label;
  const uint32_t n = le8(e, kLabelLength);
  for (uint32_t i = 0; i < n && i < kMaxLabelUnits; ++i)
    label.push_back(static_cast<char16_t>(le16(e, kLabelUnits + 2 * i)));
  return label;
}

}  // namespace kestrune::exfat
