// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The found-file record: one found file or folder, identical in memory and in scan log files.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrune {

// Which engine wrote a record (FoundFile::sourceKind).
enum SourceKind : uint32_t {
  kSourceFastNtfs = 0,
  kSourceFastFat = 1,
  kSourceFormattedNtfs = 2,
  kSourceFormattedFat = 3,
  kSourceCarving = 4,
  kSourceFastExFat = 5,
  kSourceFormattedExFat = 6,
  kSourceFastExt = 7,
};

constexpr uint32_t kNoClusterSize = 0xFFFFFFFFu;  // clusterBytes of carved and lost-folder records
constexpr size_t kFoundFileNameBytes = 260;

#pragma pack(push, 1)
struct FoundFile {
  uint16_t driveLetter;     // letter or running number of the scanned volume
  uint32_t sourceKind;      // SourceKind
  uint32_t isFolder;        // 1 = folder
  uint32_t isDeleted;       // fast FAT engine's in-memory folder entries only
  uint32_t signatureOk;     // bit 0 (kContentOk) and how the data was put together, below
  uint32_t recordId;        // 1-based position in its log file
  uint32_t firstUnit;       // FAT first cluster, NTFS MFT record number, 0 for carved; folderKey
  uint32_t clusterBytes;    // bytes per cluster, kNoClusterSize for carved / lost folders
  uint64_t createdTime;     // FILETIME, 0 = unknown
  uint64_t accessedTime;
  uint64_t modifiedTime;
  uint64_t fileSize;
  uint64_t dataAreaStart;   // FAT/exFAT: first data sector relative to the partition start;
                            // NTFS: the MFT record's change time (RecordChangedTime)
  uint64_t locationSector;  // absolute sector of the entry / MFT record / carved start
  uint64_t volumeStart;     // absolute first sector of the partition
  char name[kFoundFileNameBytes];  // NUL-terminated UTF-8
};
#pragma pack(pop)

static_assert(sizeof(FoundFile) == 346, "FoundFile is a 346-byte stored record");
static_assert(offsetof(FoundFile, recordId) == 18 && offsetof(FoundFile, createdTime) == 30 &&
                  offsetof(FoundFile, volumeStart) == 78 && offsetof(FoundFile, name) == 86,
              "FoundFile field offsets are part of the log file format");

// FoundFile::signatureOk. Bit 0: 1 when the first data sector carries the signature expected for
// the name (or no check could be made), 0 when it does not (overwritten). The bits above it say
// how the file's data was put together where that is not plainly where its engine reads it.
// Logs written before these bits existed hold 0 or 1 and read the same.
constexpr uint32_t kContentOk = 1u;
// Only the file's valid first part was found: the data given is that part, the rest is lost.
constexpr uint32_t kContentIncomplete = 1u << 8;
// Whole, and put together from several places of the disk (a fragmented file rebuilt).
constexpr uint32_t kContentRebuilt = 1u << 9;
// A deleted file whose cluster chain was cleared, read through the clusters no other file holds
// instead of on from its first cluster.
constexpr uint32_t kContentFreeClusters = 1u << 10;
// A deleted file (or folder) whose clusters now belong to a live file (or to another folder):
// what lies there is not its data. Bit 0 is clear with it.
constexpr uint32_t kContentOverwritten = 1u << 11;

// A deleted file of which only the name (and the folder it was in) survives: no copy of its
// block map is left, so its data is not given here (the complete scan's carving may find it).
constexpr uint32_t kContentNameOnly = 1u << 12;

inline bool SignatureOk(const FoundFile& f) { return (f.signatureOk & kContentOk) != 0; }
inline bool ContentIncomplete(const FoundFile& f) {
  return (f.signatureOk & kContentIncomplete) != 0;
}
inline bool ContentRebuilt(const FoundFile& f) { return (f.signatureOk & kContentRebuilt) != 0; }
inline bool ContentFreeClusters(const FoundFile& f) {
  return (f.signatureOk & kContentFreeClusters) != 0;
}
inline bool ContentOverwritten(const FoundFile& f) {
  return (f.signatureOk & kContentOverwritten) != 0;
}

inline bool IsNtfsRecord(const FoundFile& f) {
  return f.sourceKind == kSourceFastNtfs || f.sourceKind == kSourceFormattedNtfs;
}
// NTFS keeps a fourth time, when the file's MFT record last changed. NTFS records have no
// data-area start, so that field holds it (FILETIME, 0 = unknown); other records have none.
inline uint64_t RecordChangedTime(const FoundFile& f) {
  return IsNtfsRecord(f) ? uint64_t{f.dataAreaStart} : 0;
}
inline void SetRecordChangedTime(FoundFile& f, uint64_t fileTime) {
  if (IsNtfsRecord(f)) f.dataAreaStart = fileTime;
}

// FAT file records keep which 32-byte entry of the sector at locationSector is theirs, in
// bits 16..23 of `isDeleted` (bit 24 says the index is there; the low bits are the engine's
// own flags). The entry's position is its number, in entries, from the volume's first byte.
constexpr uint32_t kEntryIndexKnown = 1u << 24;
constexpr uint32_t kEntryIndexShift = 16;
inline uint32_t WithEntryIndex(uint32_t flags, uint32_t index) {
  return (flags & ~(0x1FFu << kEntryIndexShift)) | kEntryIndexKnown |
         ((index & 0xFFu) << kEntryIndexShift);
}
inline bool EntryPosition(const FoundFile& f, uint32_t sectorSize, uint64_t& position) {
  const bool fat = f.sourceKind == kSourceFastFat || f.sourceKind == kSourceFormattedFat;
  if (!fat || f.isFolder || !(f.isDeleted & kEntryIndexKnown) || sectorSize < 32 ||
      f.locationSector < f.volumeStart)
    return false;
  position = (uint64_t{f.locationSector} - f.volumeStart) * (sectorSize / 32) +
             ((f.isDeleted >> kEntryIndexShift) & 0xFFu);
  return true;
}
inline bool ContentNameOnly(const FoundFile& f) { return (f.signatureOk & kContentNameOnly) != 0; }

// A piece of a file whose data lies in several places: `length` bytes at absolute byte
// `offset` of the opened disk or image. A record's pieces follow one another in file order.
struct StoredRun {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const StoredRun&, const StoredRun&) = default;
};

// The record's name, up to its NUL (never beyond the field).
inline std::string_view RecordName(const FoundFile& f) {
  return std::string_view(f.name, ::strnlen(f.name, sizeof f.name));
}

}  // namespace kestrune
