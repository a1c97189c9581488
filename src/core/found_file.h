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
};

constexpr uint32_t kNoClusterSize = 0xFFFFFFFFu;  // clusterBytes of carved and lost-folder records
constexpr size_t kFoundFileNameBytes = 260;

#pragma pack(push, 1)
struct FoundFile {
  uint16_t driveLetter;     // letter or running number of the scanned volume
  uint32_t sourceKind;      // SourceKind
  uint32_t isFolder;        // 1 = folder
  uint32_t isDeleted;       // fast FAT engine's in-memory folder entries only
  uint32_t signatureOk;     // 0 = first data sector does not carry the expected signature
  uint32_t recordId;        // 1-based position in its log file
  uint32_t firstUnit;       // FAT first cluster, NTFS MFT record number, 0 for carved; folderKey
  uint32_t clusterBytes;    // bytes per cluster, kNoClusterSize for carved / lost folders
  uint64_t createdTime;     // FILETIME, 0 = unknown
  uint64_t accessedTime;
  uint64_t modifiedTime;
  uint64_t fileSize;
  uint64_t dataAreaStart;   // FAT: first data sector relative to the partition start
  uint64_t locationSector;  // absolute sector of the entry / MFT record / carved start
  uint64_t volumeStart;     // absolute first sector of the partition
  char name[kFoundFileNameBytes];  // NUL-terminated UTF-8
};
#pragma pack(pop)

static_assert(sizeof(FoundFile) == 346, "FoundFile is a 346-byte stored record");
static_assert(offsetof(FoundFile, recordId) == 18 && offsetof(FoundFile, createdTime) == 30 &&
                  offsetof(FoundFile, volumeStart) == 78 && offsetof(FoundFile, name) == 86,
              "FoundFile field offsets are part of the log file format");

// The record's name, up to its NUL (never beyond the field).
inline std::string_view RecordName(const FoundFile& f) {
  return std::string_view(f.name, ::strnlen(f.name, sizeof f.name));
}

}  // namespace kestrune
