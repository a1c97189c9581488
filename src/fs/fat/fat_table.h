// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file allocation table, read through a window of at most 16 MiB that is reloaded when a
// lookup falls outside it. Entries are 12, 16 or 28(32) bits wide.
#include <cstdint>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune::fat {

class FatTable {
 public:
  static constexpr size_t kWindowBytes = 16u << 20;

  // fatStartSector: absolute sector of the first table; fatSectors: its length.
  // clusterLimit: one past the highest cluster number of the volume.
  void Attach(SectorReader* reader, uint64_t fatStartSector, uint32_t fatSectors,
              uint32_t bytesPerSector, int fatBits, uint32_t clusterLimit);
  bool attached() const { return reader_ != nullptr; }

  // The raw entry of cluster c (masked to 28 bits on FAT32). 0 (free) when the entry lies
  // outside the table or cannot be read.
  uint32_t Entry(uint32_t c);
  bool IsEndMark(uint32_t value) const;
  // True when cluster c is held by a file now: its entry is neither free nor the bad mark.
  bool InUse(uint32_t c);
  // The next cluster of c while following a chain: the entry when it names a cluster of the
  // volume; a free entry followed by a free entry means c + 1 (deleted files are taken to be
  // contiguous); 0 for an end mark, a bad cluster, or a value outside the volume.
  uint32_t NextCluster(uint32_t c);
  int fatBits() const { return bits_; }
  uint32_t clusterLimit() const { return clusterLimit_; }

 private:
  bool Load(uint64_t byteOffset, size_t bytesNeeded);

  SectorReader* reader_ = nullptr;
  uint64_t fatStart_ = 0;
  uint64_t fatBytes_ = 0;
  uint32_t bps_ = 512;
  int bits_ = 16;
  uint32_t clusterLimit_ = 0;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;  // byte offset in the table
  size_t windowLen_ = 0;
  // How far the window was asked to reach: past windowLen_ (an unreadable sector), the
  // entries read as free without the device being asked again.
  size_t windowAsked_ = 0;
  bool windowValid_ = false;
};

}  // namespace kestrune::fat
