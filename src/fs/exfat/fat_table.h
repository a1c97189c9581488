// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exFAT allocation table: 32-bit cluster links, read through a window of at most 16 MiB
// that is reloaded when a lookup falls outside it. On exFAT the table only links clusters;
// whether a cluster is in use is the allocation bitmap's word, and files marked NoFatChain
// have no links at all.
#include <cstdint>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune::exfat {

constexpr uint32_t kFatBadCluster = 0xFFFFFFF7u;
constexpr uint32_t kFatEndOfChain = 0xFFFFFFFFu;

// How a followed chain ended.
enum class ChainEnd {
  kEndMark,    // the end-of-chain mark
  kBroken,     // a free entry, the bad-cluster mark, or a number outside the volume
  kLoop,       // a cluster came round again
  kLimit,      // more clusters than the caller allowed
  kReadError,  // the table could not be read there
};

class FatTable {
 public:
  static constexpr size_t kWindowBytes = 16u << 20;

  // fatStartSector: absolute sector of the table in use; clusterLimit: one past the
  // highest cluster number.
  void Attach(SectorReader* reader, uint64_t fatStartSector, uint32_t fatSectors,
              uint32_t bytesPerSector, uint32_t clusterLimit);
  bool attached() const { return reader_ != nullptr; }
  uint32_t clusterLimit() const { return clusterLimit_; }
  bool ValidCluster(uint64_t c) const { return c >= 2 && c < clusterLimit_; }

  // The raw entry of cluster c; false when it lies outside the table or cannot be read.
  bool Entry(uint32_t c, uint32_t& value);
  // The chain from `first`, at most `maxClusters` long, into `out` (first included).
  ChainEnd Follow(uint32_t first, size_t maxClusters, std::vector<uint32_t>& out);

 private:
  bool Load(uint64_t byteOffset);

  SectorReader* reader_ = nullptr;
  uint64_t fatStart_ = 0;
  uint64_t fatBytes_ = 0;
  uint32_t bps_ = 512;
  uint32_t clusterLimit_ = 0;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  size_t windowLen_ = 0;
  bool windowValid_ = false;
};

}  // namespace kestrune::exfat
