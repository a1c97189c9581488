// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/fat_table.h"

#include <algorithm>
#include <unordered_set>

#include "core/le.h"
#include "core/result_codes.h"

namespace kestrune::exfat {

// Looks up cluster links through a cached window of the table and follows them into chains. Attach
// comes first and drops any window of an earlier table; the reader is only borrowed and must
// outlive its use here. Follow asks Entry for each link, and Entry calls Load when the four bytes
// are not all in the window.
void FatTable::Attach(SectorReader* reader, uint64_t fatStartSector, uint32_t fatSectors,
                      uint32_t bytesPerSector, uint32_t clusterLimit) {
  reader_ = reader;
  fatStart_ = fatStartSector;
  bps_ = bytesPerSector ? bytesPerSector : 512;
  fatBytes_ = uint64_t{fatSectors} * bps_;
  clusterLimit_ = clusterLimit;
  windowValid_ = false;
}

bool FatTable::Load(uint64_t byteOffset) {
  if (!reader_ || byteOffset >= fatBytes_) return false;
  // Windows start on a sector boundary: offset 1000 with 512-byte sectors loads from 512.
  const uint64_t start = byteOffset / bps_ * bps_;
  // The window never reaches past the table: the bytes behind it are no link data.
  const size_t len = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, fatBytes_ - start));
  if (len < byteOffset - start + 4) return false;
  window_.resize(len);
  size_t got = 0;
  if (reader_->ReadBytes(window_.data(), len, fatStart_ * bps_ + start, &got) != kOk) {
    // The buffer may already be overwritten, so the old window cannot be used again.
    windowValid_ = false;
    return false;
  }
  windowStart_ = start;
  windowLen_ = len;
  windowValid_ = true;
  return true;
}

bool FatTable::Entry(uint32_t c, uint32_t& value) {
  const uint64_t off = uint64_t{c} * 4;
  if (!windowValid_ || off < windowStart_ || off - windowStart_ + 4 > windowLen_) {
    if (!Load(off)) return false;
  }
  value = le32(Bytes(window_.data(), windowLen_), static_cast<size_t>(off - windowStart_));
  return true;
}

ChainEnd FatTable::Follow(uint32_t first, size_t maxClusters, std::vector<uint32_t>& out) {
  out.clear();
  if (!ValidCluster(first)) return ChainEnd::kBroken;
  // Every chain walk keeps the clusters it has seen: a damaged table must not loop it.
  std::unordered_set<uint32_t> seen;
  uint32_t c = first;
  while (true) {
    // A chain of exactly maxClusters still ends as kEndMark, because its end mark is read before
    // this test comes round again.
    if (out.size() >= maxClusters) return ChainEnd::kLimit;
    if (!seen.insert(c).second) return ChainEnd::kLoop;
    out.push_back(c);
    uint32_t v = 0;
    if (!Entry(c, v)) return ChainEnd::kReadError;
    if (v == kFatEndOfChain) return ChainEnd::kEndMark;
    if (!ValidCluster(v)) return ChainEnd::kBroken;
    c = v;
  }
}

}  // namespace kestrune::exfat
