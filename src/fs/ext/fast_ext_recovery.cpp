/*
 * Records the partition's bounds before opening the whole disk, so they stay set even when that
 * fails.
 */
#include "fs/ext/fast_ext_recovery.h"

namespace kestrune {

int32_t CFastExtRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                        uint64_t sectorCount, uint16_t) {
  firstSector_ = firstSector;
  sectorCount_ = sectorCount;
  return reader_.OpenDiskReader(diskNumber);
}

}  // namespace kestrune
