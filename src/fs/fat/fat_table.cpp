// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/fat_table.h"

#include <algorithm>

#include "core/le.h"
#include "core/result_codes.h"

namespace kestrune::fat {

void FatTable::Attach(SectorReader* reader, uint64_t fatStartSector, uint32_t fatSectors,
                      uint32_t bytesPerSector, int fatBits, uint32_t clusterLimit) {
  reader_ = reader;
  fatStart_ = fatStartSector;
  bps_ = bytesPerSector ? bytesPerSector : 512;
  fatBytes_ = uint64_t{fatSectors} * bps_;
  bits_ = fatBits;
  clusterLimit_ = clusterLimit;
  // Load can return early without touching this flag, so bytes of a previously attached table must
  // be dropped here.
  windowValid_ = false;
  Load(0, 1);
}

bool FatTable::Load(uint64_t byteOffset, size_t bytesNeeded) {
  if (!reader_ || byteOffset >= fatBytes_) return false;
  uint64_t start = byteOffset / bps_ * bps_;
  // The window never reaches past the table: the bytes behind it are no allocation data.
  size_t len = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, fatBytes_ - start));
  if (len < byteOffset - start + bytesNeeded) return false;
  window_.resize(len);
  size_t got = 0;
  int32_t r = reader_->ReadBytes(window_.data(), len, fatStart_ * bps_ + start, &got);
  windowStart_ = start;
  windowAsked_ = len;
  windowValid_ = true;
  if (r != kOk) {
    // What was read before the unreadable sector is kept; the rest of the window is not
    // asked for again entry by entry (a table cut short would be read once per entry).
    windowLen_ = got / bps_ * bps_;
    return byteOffset - start + bytesNeeded <= windowLen_;
  }
  windowLen_ = len;
  return true;
}

uint32_t FatTable::Entry(uint32_t c) {
  uint64_t off = bits_ == 32   ? uint64_t{c} * 4
                 : bits_ == 16 ? uint64_t{c} * 2
                               : uint64_t{c} * 3 / 2;
  size_t width = bits_ == 32 ? 4 : 2;
  if (!windowValid_ || off < windowStart_ || off - windowStart_ + width > windowLen_) {
    // Inside the window but past what could be read of it: unreadable, as it was.
    if (windowValid_ && off >= windowStart_ && off - windowStart_ + width <= windowAsked_) return 0;
    if (!Load(off, width)) return 0;
  }
  Bytes w(window_.data(), windowLen_);
  size_t at = static_cast<size_t>(off - windowStart_);
  if (bits_ == 32) return le32(w, at) & 0x0FFFFFFF;
  uint16_t v = le16(w, at);
  if (bits_ == 16) return v;
  return (c & 1) ? (v >> 4) : (v & 0x0FFF);  // two 12-bit entries share three bytes
}

bool FatTable::InUse(uint32_t c) {
  const uint32_t v = Entry(c);
  const uint32_t bad = bits_ == 12 ? 0xFF7u : bits_ == 16 ? 0xFFF7u : 0x0FFFFFF7u;
  return v != 0 && v != bad;
}

bool FatTable::IsEndMark(uint32_t v) const {
  switch (bits_) {
    case 12:
      return v >= 0xFF8;
    case 16:
      return v >= 0xFFF8;
    default:
      return v >= 0x0FFFFFF8;
  }
}

uint32_t FatTable::NextCluster(uint32_t c) {
  uint32_t v = Entry(c);
  if (v == 0) {
    if (c + 1 >= clusterLimit_) return 0;
    return Entry(c + 1) == 0 ? c + 1 : 0;
  }
  if (IsEndMark(v)) return 0;
  // Reserved values, the bad-cluster mark and numbers past the last cluster all end a chain.
  if (v < 2 || v >= clusterLimit_) return 0;
  return v;
}

}  // namespace kestrune::fat
