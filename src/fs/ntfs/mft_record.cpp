// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/mft_record.h"

namespace kestrune::ntfs {

// Recognises a FILE record of the expected size and restores its sector ends; the test needs the
// bytes as stored on disk, because the fix-up removes the sequence number it compares.
void ApplyFixup(std::span<uint8_t> record, uint32_t sectorsPerRecord, uint32_t bytesPerSector) {
  if (bytesPerSector < 2) return;
  for (uint32_t i = 1; i <= sectorsPerRecord; ++i) {
    // Slot 0 holds the sequence number itself, so sector 2 of 512 bytes gets the word at 0x34 back
    // at byte 1022.
    const size_t saved = kRecUpdateSequence + 2 * size_t{i};
    const size_t end = size_t{i} * bytesPerSector;  // one past the sector's last byte
    if (!Fits(record.size(), saved, 2) || end > record.size()) break;
    record[end - 2] = record[saved];
    record[end - 1] = record[saved + 1];
  }
}

bool PassesRecordTest(Bytes sector, uint32_t recordSize, uint32_t firstSectorBytes) {
  if (!IsFileRecord(sector) || firstSectorBytes < 2) return false;
  if (BytesInUse(sector) > recordSize) return false;
  if (le32(sector, kRecBytesAllocated) != recordSize) return false;
  if (!Fits(sector, firstSectorBytes - 2, 2)) return false;
  return le16(sector, kRecUpdateSequence) == le16(sector, firstSectorBytes - 2);
}

}  // namespace kestrune::ntfs
