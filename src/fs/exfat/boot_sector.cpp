// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/boot_sector.h"

namespace kestrune::exfat {

// Needs only the sector's first 64 bytes and does not look at the 0x55 0xAA signature, so a pass
// here is weaker than one from ParseBootSector.
bool LooksLikeExFatBoot(Bytes s) {
  if (!BytesEqual(s, kBootFileSystemName, "EXFAT   ")) return false;
  if (!Fits(s, kBootMustBeZero, kBootMustBeZeroBytes)) return false;
  for (size_t i = 0; i < kBootMustBeZeroBytes; ++i)
    if (s[kBootMustBeZero + i] != 0) return false;
  return true;
}

// Fields are gathered in a local and copied to `out` only after the last check, so a false return
// leaves the caller's structure as it was.
bool ParseBootSector(Bytes s, BootSector& out) {
  if (!LooksLikeExFatBoot(s)) return false;
  if (le8(s, kBootSignature) != 0x55 || le8(s, kBootSignature + 1) != 0xAA) return false;
  const uint32_t bpsShift = le8(s, kBootBytesPerSectorShift);
  const uint32_t spcShift = le8(s, kBootSectorsPerClusterShift);
  // Both shifts are single bytes from disk and must be bounded before they are used: a shift of 32
  // or more is undefined, and the subtraction on the next check would wrap. With 512-byte sectors
  // (shift 9) the cluster shift may reach 16, which gives 65536 sectors or 32 MiB.
  if (bpsShift < 9 || bpsShift > 12) return false;
  if (spcShift > kMaxClusterShift - bpsShift) return false;
  BootSector b;
  b.bytesPerSector = 1u << bpsShift;
  b.sectorsPerCluster = 1u << spcShift;
  b.volumeLength = le64(s, kBootVolumeLength);
  b.fatOffset = le32(s, kBootFatOffset);
  b.fatLength = le32(s, kBootFatLength);
  b.clusterHeapOffset = le32(s, kBootClusterHeapOffset);
  b.clusterCount = le32(s, kBootClusterCount);
  b.rootCluster = le32(s, kBootRootCluster);
  b.serialNumber = le32(s, kBootSerialNumber);
  b.volumeFlags = le16(s, kBootVolumeFlags);
  b.numberOfFats = le8(s, kBootNumberOfFats);
  if (b.numberOfFats != 1 && b.numberOfFats != 2) return false;
  // The FAT lies behind both boot regions, the heap behind the FAT(s), and the table must
  // hold an entry for every cluster.
  if (b.fatOffset < 2 * kBootRegionSectors || b.fatLength == 0) return false;
  // Widened to 64 bits, since a damaged length times two could wrap and make the heap seem to lie
  // behind the FATs.
  const uint64_t fatEnd = b.fatOffset + uint64_t{b.fatLength} * b.numberOfFats;
  if (b.clusterHeapOffset < fatEnd) return false;
  if (b.clusterCount == 0 || b.clusterCount > 0xFFFFFFF5u) return false;
  // Entries take 4 bytes, and numbers 0 and 1 have entries too: 1000 clusters need 1002 * 4 = 4008
  // bytes, which 8 sectors of 512 bytes hold.
  if ((uint64_t{b.clusterCount} + kFirstCluster) * 4 > uint64_t{b.fatLength} * b.bytesPerSector)
    return false;
  if (b.rootCluster < kFirstCluster || b.rootCluster >= b.clusterLimit()) return false;
  out = b;
  return true;
}

// Rotates the 32-bit sum right by one bit before adding each byte, so the order of bytes matters.
// The skipped offsets count from the region's start and so fall in its boot sector only. A short
// region is summed as far as it goes.
uint32_t BootRegionChecksum(Bytes region, uint32_t bytesPerSector) {
  const size_t bytes = size_t{kChecksummedSectors} * bytesPerSector;
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes && i < region.size(); ++i) {
    if (i == kBootVolumeFlags || i == kBootVolumeFlags + 1 || i == kBootPercentInUse) continue;
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + region[i];
  }
  return sum;
}

bool BootRegionChecksumOk(Bytes region, uint32_t bytesPerSector) {
  const size_t at = size_t{kChecksummedSectors} * bytesPerSector;
  // Asking for the whole checksum sector also ensures that the eleven sectors before it are
  // present, so the sum below is never a partial one.
  if (!Fits(region, at, bytesPerSector)) return false;
  const uint32_t sum = BootRegionChecksum(region, bytesPerSector);
  for (size_t i = 0; i + 4 <= bytesPerSector; i += 4)
    if (le32(region, at + i) != sum) return false;
  return true;
}

BootSource ChooseBootSector(Bytes first, BootSector& out, bool* checksumOk) {
  BootSector main, backup;
  const bool mainParses = ParseBootSector(first, main);
  const bool mainOk = mainParses && BootRegionChecksumOk(first, main.bytesPerSector);
  bool backupParses = false, backupOk = false;
  if (!mainOk) {
    // The backup's position counts in its own sector size, which its sector tells; try each.
    for (uint32_t bps = 512; bps <= 4096 && !backupParses; bps *= 2) {
      // The candidates lie at byte 6144, 12288, 24576 and 49152. They only move outwards, so the
      // first one that does not fit ends the search.
      const size_t at = size_t{kBackupRegionStart} * bps;
      if (!Fits(first, at, bps)) break;
      Bytes region = first.subspan(at);
      // A sector that parses but states another size was not found where its own region would
      // begin, so it is passed over.
      if (ParseBootSector(region, backup) && backup.bytesPerSector == bps) {
        backupParses = true;
        backupOk = BootRegionChecksumOk(region, bps);
      }
    }
  }
  auto pick = [&](const BootSector& b, bool ok, BootSource src) {
    out = b;
    if (checksumOk) *checksumOk = ok;
    return src;
  };
  if (mainOk) return pick(main, true, BootSource::kMain);
  if (backupOk) return pick(backup, true, BootSource::kBackup);
  // With neither checksum holding, the main sector still goes before the backup, and the caller
  // learns of the doubt through `checksumOk`. When nothing parses, `out` is left untouched.
  if (mainParses) return pick(main, false, BootSource::kMain);
  if (backupParses) return pick(backup, false, BootSource::kBackup);
  if (checksumOk) *checksumOk = false;
  return BootSource::kNone;
}

}  // namespace kestrune::exfat
