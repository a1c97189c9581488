#include "fs/formatted/sweep_reader.h"

#include <algorithm>

#include "core/result_codes.h"

namespace kestrune {

SweepReader::SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes,
                         size_t ringBlocks)
    : reader_(reader), bps_(bytesPerSector ? bytesPerSector : 512) {
  pieceSectors_ = std::max<uint32_t>(1, static_cast<uint32_t>(65536 / bps_));
  blockSectors_ = std::max<uint32_t>(pieceSectors_, static_cast<uint32_t>(blockBytes / bps_));
  blockSectors_ -= blockSectors_ % pieceSectors_;
  ring_.resize(std::max<size_t>(2, ringBlocks));
  for (Block& b : ring_) b.data.resize(static_cast<size_t>(blockSectors_) * bps_);
  worker_ = std::thread([this] { run(); });
}

SweepReader::~SweepReader() {
  {
    std::lock_guard hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void SweepReader::restartAt(uint64_t position) {
  ++generation_;
  for (Block& b : ring_) b.full = false;
  head_ = tail_ = filled_ = 0;
  next_ = position;
  // After a jump (a carved file stepped over) the next file may start soon: read ahead one
  // block, and deeper again as the sweep goes on sequentially, instead of filling the whole
  // ring with sectors the next carve may step over unseen.
  depth_ = 1;
  cv_.notify_all();
}

void SweepReader::setLimit(uint64_t absoluteEnd) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !reading_; });
  limit_ = absoluteEnd;
  restartAt(absoluteEnd);  // nothing is read until the first chunk says where
}

void SweepReader::readBlock(Block& b, uint64_t start, uint32_t count) {
  b.start = start;
  b.count = count;
  b.ok.assign(count, 0);
  uint64_t read = 0;
  if (reader_.ReadSectors(count, b.data.data(), start, bps_, &read) == kOk) {
    std::fill(b.ok.begin(), b.ok.end(), 1);
    return;
  }
  // Something in the block failed: read it again piece by piece, and a piece that fails
  // sector by sector past its bad sectors, so that only unreadable sectors are lost.
  const uint32_t pieces = (count + pieceSectors_ - 1) / pieceSectors_;
  for (uint32_t p = 0; p < pieces; ++p) {
    const uint32_t first = p * pieceSectors_;
    const uint32_t n = std::min(pieceSectors_, count - first);
    uint8_t* dst = b.data.data() + static_cast<size_t>(first) * bps_;
    uint64_t got = 0;
    reader_.ReadSectors(n, dst, start + first, bps_, &got);
    std::fill_n(b.ok.begin() + first, got, 1);
    // The call stopped at sector `got`. The next readable sector is found by probing
    // ever farther (1, 2, 4, … sectors on) and narrowing down between the last failed probe
    // and the first good one; from there the rest of the piece is read in one call again. A
    // bad spot costs a few failed reads of its own, a piece that stays bad about log2 of it.
    auto readOne = [&](uint32_t i) {
      uint64_t one = 0;
      const bool ok = reader_.ReadSectors(1, dst + static_cast<size_t>(i) * bps_,
                                          start + first + i, bps_, &one) == kOk;
      if (ok) b.ok[first + i] = 1;
      return ok;
    };
    auto readRest = [&](uint32_t from) {
      uint64_t rest = 0;
      reader_.ReadSectors(n - from, dst + static_cast<size_t>(from) * bps_, start + first + from,
                          bps_, &rest);
      std::fill_n(b.ok.begin() + first + from, rest, 1);
      return from + static_cast<uint32_t>(rest);
    };
    uint32_t at = static_cast<uint32_t>(got);  // a call that failed may have read nothing at all
    while (at < n) {
      if (readOne(at)) {
        at = readRest(at + 1);
        continue;
      }
      uint32_t lastBad = at, good = n;
      for (uint32_t step = 1; at + step < n; step *= 2) {
        if (readOne(at + step)) {
          good = at + step;
          break;
        }
        lastBad = at + step;
      }
      if (good == n) break;  // the rest of the piece is unreadable
      while (good - lastBad > 1) {
        const uint32_t mid = lastBad + (good - lastBad) / 2;
        if (readOne(mid)) good = mid;
        else lastBad = mid;
      }
      at = readRest(good);
    }
  }
}

void SweepReader::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (filled_ < depth_ && next_ < limit_); });
    if (stop_) return;
    const uint64_t gen = generation_;
    const uint64_t start = next_;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(blockSectors_, limit_ - start));
    const size_t slot = tail_;
    next_ += count;
    reading_ = true;
    lock.unlock();
    readBlock(ring_[slot], start, count);
    lock.lock();
    reading_ = false;
    if (gen == generation_) {
      ring_[slot].full = true;
      tail_ = (tail_ + 1) % ring_.size();
      ++filled_;
    }
    cv_.notify_all();
  }
}

const uint8_t* SweepReader::chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead) {
  sectorsRead = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    Block& b = ring_[head_];
    if (holds(b, first, count)) break;
    if (b.full && b.start + b.count <= first) {
      // The sweep has moved past this block: give it back to the reader.
      b.full = false;
      head_ = (head_ + 1) % ring_.size();
      --filled_;
      depth_ = std::min(ring_.size(), depth_ * 2);
      cv_.notify_all();
      continue;
    }
    if (b.full || (filled_ == 0 && !reading_ && (first < next_ || next_ >= limit_))) {
      // A jump (a carved file stepped over) or a chunk across a block end: read from here on.
      cv_.wait(lock, [&] { return !reading_; });
      const uint64_t end = std::max(limit_, first + count);
      limit_ = end;
      restartAt(first);
      continue;
    }
    cv_.wait(lock);
  }
  const Block& b = ring_[head_];
  lock.unlock();
  // As far as the first sector that could not be read.
  const uint64_t off = first - b.start;
  uint32_t n = 0;
  while (n < count && b.ok[off + n]) ++n;
  sectorsRead = n;
  return b.data.data() + off * bps_;
}

}  // namespace kestrune
