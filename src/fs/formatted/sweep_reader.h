#pragma once
// Sequential reading for the sweep: large blocks read ahead on a second thread while the last
// one is classified, served to the classifier as 64 KiB chunks with the sectors each chunk
// really got (a chunk reads as far as its first unreadable sector, as a plain read would).
#include <cstdint>
#include <future>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {

class SweepReader {
 public:
  SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes);
  ~SweepReader();
  SweepReader(const SweepReader&) = delete;
  SweepReader& operator=(const SweepReader&) = delete;

  // Read-ahead never goes past this absolute sector (the end of the region being swept).
  void setLimit(uint64_t absoluteEnd);
  // The bytes of `count` sectors from absolute sector `first`; `sectorsRead` tells how many of
  // them were read (0 when none could be).
  const uint8_t* chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead);

 private:
  struct Block {
    uint64_t start = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> got;  // sectors read of each 64 KiB piece, from the block start
  };
  void readBlock(Block& b, uint64_t start, uint32_t count);
  bool holds(const Block& b, uint64_t first, uint32_t count) const {
    return b.count && first >= b.start && first - b.start + count <= b.count;
  }
  void waitNext();

  SectorReader& reader_;
  uint32_t bps_;
  uint32_t blockSectors_;
  uint32_t pieceSectors_;
  uint64_t limit_ = 0;
  Block cur_, next_;
  std::future<void> pending_;
  bool nextValid_ = false;
};

}  // namespace kestrune
