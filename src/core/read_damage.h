// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a read that met unreadable sectors left behind, per thread.
//
// Recovery wants every readable byte of a damaged file at its place: while a `DamageScope` is
// open on a thread, the sector reader fills unreadable sectors with zeros instead of failing,
// and tells the scope which bytes of the destination buffer it filled. When such a buffer is
// written out through `WriteAll`, the filled bytes become ranges of the written file. The
// scan side counts the records and entries an engine had to give up because their sectors
// could not be read.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

struct ByteRange {
  uint64_t offset = 0, length = 0;
  uint64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

// Adds r to a sorted list of ranges, merging what touches or overlaps.
void AddRange(std::vector<ByteRange>& ranges, ByteRange r);
// Takes r out of a sorted list of ranges (cutting the ranges it meets).
void RemoveRange(std::vector<ByteRange>& ranges, ByteRange r);

class DamageScope {
 public:
  DamageScope();
  ~DamageScope();
  DamageScope(const DamageScope&) = delete;
  DamageScope& operator=(const DamageScope&) = delete;

  // The ranges of the written file (byte offsets) that hold zeros for unreadable sectors.
  const std::vector<ByteRange>& fileRanges() const { return fileRanges_; }
  uint64_t unreadableBytes() const;

  // The scope open on this thread, or nullptr.
  static DamageScope* current();

  // Sector reader: bytes [p, p + n) of a buffer were filled with zeros. A new read into a
  // buffer first forgets what was noted for the bytes it overwrites.
  void noteFilled(const uint8_t* p, size_t n);
  void forget(const uint8_t* p, size_t n);
  // WriteAll: [data, data + len) is being written at file offset `at`.
  void noteWrite(const uint8_t* data, size_t len, uint64_t at);

 private:
  struct Filled {
    const uint8_t* p;
    size_t n;
  };
  std::vector<Filled> filled_;
  std::vector<ByteRange> fileRanges_;
  DamageScope* outer_;
};

// Records and directory entries a scan could not read (counted on the scanning thread).
void NoteLostEntries(uint64_t count);
uint64_t LostEntries();
void ResetLostEntries();

}  // namespace kestrune
