#pragma once
// Sequential reading for the sweep: a reader thread fills a small ring of blocks ahead of the
// classifier, so that reading and classifying overlap and the bytes are still in the cache
// when they are looked at. Chunks are served with the sectors each really got: as far as the
// first unreadable sector. Around bad sectors the block is read again in pieces and past them,
// so that a bad sector costs that sector only, not the rest of its 64 KiB.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {

class SweepReader {
 public:
  SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes,
              size_t ringBlocks = 8);
  ~SweepReader();
  SweepReader(const SweepReader&) = delete;
  SweepReader& operator=(const SweepReader&) = delete;

  // Read-ahead never goes past this absolute sector (the end of the region being swept).
  void setLimit(uint64_t absoluteEnd);
  // The bytes of `count` sectors from absolute sector `first`; `sectorsRead` tells how many of
  // them were read (0 when none could be). Valid until the next call.
  const uint8_t* chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead);

 private:
  struct Block {
    uint64_t start = 0;
    uint32_t count = 0;
    bool full = false;
    std::vector<uint8_t> data;
    std::vector<uint8_t> ok;  // per sector: 1 when it was read
  };
  void readBlock(Block& b, uint64_t start, uint32_t count);
  void run();
  // Drops everything read ahead and starts reading again at `position` (lock held).
  void restartAt(uint64_t position);
  static bool holds(const Block& b, uint64_t first, uint32_t count) {
    return b.full && first >= b.start && first - b.start + count <= b.count;
  }

  SectorReader& reader_;
  uint32_t bps_;
  uint32_t blockSectors_;
  uint32_t pieceSectors_;
  std::vector<Block> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;      // the block the classifier reads next (or now)
  size_t tail_ = 0;      // the block the reader fills next
  size_t filled_ = 0;    // blocks full and waiting, head_ included
  size_t depth_ = 1;     // how many blocks the reader may fill ahead now (up to the ring)
  uint64_t next_ = 0;    // where the reader goes on
  uint64_t limit_ = 0;
  uint64_t generation_ = 0;
  bool reading_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace kestrune
