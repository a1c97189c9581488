#include "fs/formatted/sweep_reader.h"

#include <algorithm>

#include "core/result_codes.h"

namespace kestrune {

SweepReader::SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes)
    : reader_(reader), bps_(bytesPerSector ? bytesPerSector : 512) {
  pieceSectors_ = std::max<uint32_t>(1, static_cast<uint32_t>(65536 / bps_));
  blockSectors_ = std::max<uint32_t>(pieceSectors_, static_cast<uint32_t>(blockBytes / bps_));
  blockSectors_ -= blockSectors_ % pieceSectors_;
}

SweepReader::~SweepReader() { waitNext(); }

void SweepReader::waitNext() {
  if (pending_.valid()) pending_.wait();
}

void SweepReader::setLimit(uint64_t absoluteEnd) {
  waitNext();
  nextValid_ = false;
  limit_ = absoluteEnd;
}

void SweepReader::readBlock(Block& b, uint64_t start, uint32_t count) {
  b.start = start;
  b.count = count;
  b.data.resize(static_cast<size_t>(count) * bps_);
  const uint32_t pieces = (count + pieceSectors_ - 1) / pieceSectors_;
  b.got.assign(pieces, 0);
  uint64_t read = 0;
  if (reader_.ReadSectors(count, b.data.data(), start, bps_, &read) == kOk) {
    for (uint32_t p = 0; p < pieces; ++p) b.got[p] = std::min(pieceSectors_, count - p * pieceSectors_);
    return;
  }
  // Something in the block failed: read it again piece by piece, so that only the pieces
  // holding unreadable sectors lose data.
  for (uint32_t p = 0; p < pieces; ++p) {
    uint32_t n = std::min(pieceSectors_, count - p * pieceSectors_);
    uint64_t got = 0;
    uint8_t* dst = b.data.data() + static_cast<size_t>(p) * pieceSectors_ * bps_;
    reader_.ReadSectors(n, dst, start + static_cast<uint64_t>(p) * pieceSectors_, bps_, &got);
    b.got[p] = static_cast<uint32_t>(got);
  }
}

const uint8_t* SweepReader::chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead) {
  sectorsRead = 0;
  if (!holds(cur_, first, count)) {
    bool have = false;
    if (nextValid_) {
      waitNext();
      nextValid_ = false;
      if (holds(next_, first, count)) {
        std::swap(cur_, next_);
        have = true;
      }
    }
    if (!have) {
      uint64_t left = limit_ > first ? limit_ - first : count;
      readBlock(cur_, first, static_cast<uint32_t>(std::min<uint64_t>(blockSectors_,
                                                                      std::max<uint64_t>(left, count))));
    }
    const uint64_t after = cur_.start + cur_.count;
    if (after < limit_) {
      auto n = static_cast<uint32_t>(std::min<uint64_t>(blockSectors_, limit_ - after));
      pending_ = std::async(std::launch::async, [this, after, n] { readBlock(next_, after, n); });
      nextValid_ = true;
    }
  }
  // As far as the first sector that could not be read.
  uint64_t off = first - cur_.start;
  uint32_t n = 0;
  while (n < count) {
    uint64_t s = off + n;
    uint32_t piece = static_cast<uint32_t>(s / pieceSectors_);
    uint32_t inPiece = static_cast<uint32_t>(s % pieceSectors_);
    if (inPiece >= cur_.got[piece]) break;
    uint32_t run = std::min(cur_.got[piece] - inPiece, count - n);
    n += run;
  }
  sectorsRead = n;
  return cur_.data.data() + off * bps_;
}

}  // namespace kestrune
