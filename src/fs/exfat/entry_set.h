// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// exFAT directory entries (32 bytes each) and the entry sets they form: a File entry, its
// Stream Extension entry and its File Name entries, tied together by the set checksum. A
// deleted set is the same bytes with the in-use bit (0x80) of every type byte cleared; its
// checksum still holds when the bits are counted as set.
#include <cstdint>
#include <string>

#include "core/le.h"

namespace kestrune::exfat {

constexpr size_t kEntryBytes = 32;

// Entry type byte: in-use bit, category (secondary) bit, importance (benign) bit, type code.
constexpr uint8_t kEntryInUse = 0x80;
constexpr uint8_t kEntrySecondary = 0x40;
constexpr uint8_t kTypeEndOfDirectory = 0x00;
constexpr uint8_t kTypeBitmap = 0x81;
constexpr uint8_t kTypeUpcase = 0x82;
constexpr uint8_t kTypeLabel = 0x83;
constexpr uint8_t kTypeFile = 0x85;
constexpr uint8_t kTypeGuid = 0xA0;
constexpr uint8_t kTypeStream = 0xC0;
constexpr uint8_t kTypeFileName = 0xC1;

// File entry.
constexpr size_t kFileSecondaryCount = 1;
constexpr size_t kFileSetChecksum = 2;
constexpr size_t kFileAttributes = 4;
constexpr size_t kFileCreated = 8;
constexpr size_t kFileModified = 12;
constexpr size_t kFileAccessed = 16;
constexpr size_t kFileCreated10ms = 20;
constexpr size_t kFileModified10ms = 21;
constexpr size_t kFileCreatedUtc = 22;
constexpr size_t kFileModifiedUtc = 23;
constexpr size_t kFileAccessedUtc = 24;
// Stream Extension entry.
constexpr size_t kStreamFlags = 1;
constexpr size_t kStreamNameLength = 3;
constexpr size_t kStreamNameHash = 4;
constexpr size_t kStreamValidDataLength = 8;
constexpr size_t kStreamFirstCluster = 20;
constexpr size_t kStreamDataLength = 24;
// File Name entry: 15 UTF-16 units from offset 2.
constexpr size_t kFileNameUnits = 2;
constexpr size_t kUnitsPerNameEntry = 15;
// Allocation Bitmap and Up-case Table entries.
constexpr size_t kBitmapFlags = 1;
constexpr size_t kUpcaseChecksum = 4;
constexpr size_t kPrimaryFirstCluster = 20;
constexpr size_t kPrimaryDataLength = 24;
// Volume Label entry: character count, then up to 11 UTF-16 units.
constexpr size_t kLabelLength = 1;
constexpr size_t kLabelUnits = 2;
constexpr size_t kMaxLabelUnits = 11;

constexpr uint16_t kAttrReadOnly = 0x0001;
constexpr uint16_t kAttrHidden = 0x0002;
constexpr uint16_t kAttrSystem = 0x0004;
constexpr uint16_t kAttrDirectory = 0x0010;
constexpr uint16_t kAttrArchive = 0x0020;

constexpr uint8_t kStreamAllocationPossible = 0x01;
constexpr uint8_t kStreamNoFatChain = 0x02;

// A set has one Stream Extension entry and 1..17 File Name entries (255 units), and may
// carry benign secondaries after them; the format allows at most 17 + 1 + vendor entries,
// capped at 18 secondaries.
constexpr uint32_t kMinSecondaries = 2;
constexpr uint32_t kMaxSecondaries = 18;
constexpr size_t kMaxSetBytes = (kMaxSecondaries + 1) * kEntryBytes;

inline uint8_t EntryType(Bytes e) { return le8(e, 0); }
inline bool IsInUse(uint8_t type) { return (type & kEntryInUse) != 0; }
// The type with its in-use bit set, whatever it holds now.
inline uint8_t LiveType(uint8_t type) { return static_cast<uint8_t>(type | kEntryInUse); }

struct EntrySet {
  bool inUse = false;  // the File entry's in-use bit (false: a deleted set)
  uint32_t secondaryCount = 0;
  uint16_t storedChecksum = 0;
  uint16_t attributes = 0;
  uint64_t created = 0, modified = 0, accessed = 0;  // FILETIME, 0 = unknown
  uint8_t streamFlags = 0;
  uint32_t nameLength = 0;
  uint16_t nameHash = 0;
  uint64_t validDataLength = 0;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
  std::u16string name;

  bool isFolder() const { return (attributes & kAttrDirectory) != 0; }
  bool noFatChain() const { return (streamFlags & kStreamNoFatChain) != 0; }
  size_t bytes() const { return (size_t{secondaryCount} + 1) * kEntryBytes; }
};

enum class SetStatus {
  kOk,
  kNotFileEntry,  // the first entry is no File entry (in use or deleted)
  kCut,           // the set runs past the bytes given
  kBadStructure,  // counts, entry types or the name do not fit together
  kBadChecksum,   // well formed, but the set checksum does not hold
};

// The set checksum over `set` (the whole set), skipping the checksum field of the File
// entry, with the in-use bit of every entry counted as set.
uint16_t EntrySetChecksum(Bytes set);

// Parses the set that starts at the first entry of `entries`. On kOk and kBadChecksum `out`
// is filled (a caller may still want a damaged set's fields), on the others it is not.
SetStatus ParseEntrySet(Bytes entries, EntrySet& out);

// The label of a Volume Label entry (empty when the entry holds none).
std::u16string LabelOf(Bytes entry);

}  // namespace kestrune::exfat
