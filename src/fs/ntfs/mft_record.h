// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One MFT FILE record: header fields, the update-sequence fix-up, and the record test that
// tells a FILE record apart from other sector contents.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/le.h"

namespace kestrune::ntfs {

// FILE record header offsets.
constexpr size_t kRecSignature = 0x00;
constexpr size_t kRecFirstAttribute = 0x14;
constexpr size_t kRecFlags = 0x16;
constexpr size_t kRecBytesInUse = 0x18;
constexpr size_t kRecBytesAllocated = 0x1C;
constexpr size_t kRecOwnNumber = 0x2C;
constexpr size_t kRecUpdateSequence = 0x30;  // fixed here, whatever 0x04 says

constexpr uint16_t kFlagInUse = 0x0001;
constexpr uint16_t kFlagDirectory = 0x0002;

constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kBitmapRecord = 6;
constexpr uint32_t kLastSystemRecord = 11;  // records 0..11 never become found files

// Single records are read as 8 KiB blocks, so that any record size up to 8 KiB fits.
constexpr size_t kRecordBlockBytes = 8192;

inline bool IsFileRecord(Bytes rec) {
  return BytesEqual(rec, kRecSignature, "FILE");
}
inline uint16_t RecordFlags(Bytes rec) {
  return le16(rec, kRecFlags);
}
inline bool IsDirectoryRecord(Bytes rec) {
  return (RecordFlags(rec) & kFlagDirectory) != 0;
}
inline uint32_t OwnRecordNumber(Bytes rec) {
  return le32(rec, kRecOwnNumber);
}
inline uint16_t FirstAttributeOffset(Bytes rec) {
  return le16(rec, kRecFirstAttribute);
}
inline uint32_t BytesInUse(Bytes rec) {
  return le32(rec, kRecBytesInUse);
}

// Puts back the saved sector-end words of a record of `sectorsPerRecord` sectors of
// `bytesPerSector` bytes. The words at the sector ends are not compared with the update
// sequence number: a torn record still gives what it holds. Sectors that do not lie inside
// the buffer are left alone.
void ApplyFixup(std::span<uint8_t> record, uint32_t sectorsPerRecord, uint32_t bytesPerSector);

// The test the whole-disk sweep applies to a sector: "FILE", bytes in use within the record
// size r, bytes allocated equal to r, and the update sequence number repeated at the end of
// the first sector. `firstSectorBytes` is the sector size (the USN's copy sits in its last
// two bytes).
bool PassesRecordTest(Bytes sector, uint32_t recordSize, uint32_t firstSectorBytes);

}  // namespace kestrune::ntfs
