// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Random access to the bytes of a candidate file, for the length rules that walk a format's
// own structure (chunks, boxes, segments, pages) instead of scanning for an end marker. Reads
// go through the carving context's source from the candidate's first sector, through one
// window that is refilled as the walk moves on, and never past `limit` (the type's maximum or
// the end of the source, whichever comes first). Every refill reports the scan's progress; a
// non-zero answer stops the walk as if the data had ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "carving/carve_context.h"

namespace kestrune::carving {

class FileBytes {
 public:
  FileBytes(CarveContext& ctx, uint64_t maximum);

  // Bytes of the file that may be read: the maximum, cut at the end of the source.
  uint64_t limit() const { return limit_; }
  // True once a refill failed to read or the progress callback asked to stop.
  bool stopped() const { return stopped_; }
  // True when the file is read from pieces laid out elsewhere (a join being checked) rather
  // than on from its first sector in the sweep: checks that cost much and only tell whether
  // data in the middle of a structure is right are made then.
  bool checkingLayout() const { return ctx_.layout != nullptr; }
  // When a layout is checked: true for the file's bytes [from, to) when they lie in its first
  // piece, before the point up to which the contiguous read was checked (they are then the same
  // bytes, checked already).
  bool checkedBefore(uint64_t to) const {
    return ctx_.layout && !ctx_.layout->empty() &&
           to <= std::min<uint64_t>(ctx_.layoutChecked, ctx_.layout->front().length);
  }

  // Up to `len` bytes at file offset `off`, as many as lie in one window (at least 1 when any
  // byte at `off` can be read); an empty span at the limit, on a read error or once stopped.
  // The span stays valid until the next call.
  Bytes view(uint64_t off, size_t len);
  // Exactly `len` bytes (len <= kMaxCopy) at `off` into `out`; false when not all are there.
  bool read(uint64_t off, void* out, size_t len);
  bool u8(uint64_t off, uint8_t& v);
  bool be16(uint64_t off, uint32_t& v);
  bool be24(uint64_t off, uint32_t& v);
  bool be32(uint64_t off, uint32_t& v);
  bool be64(uint64_t off, uint64_t& v);
  bool le16(uint64_t off, uint32_t& v);
  bool le32(uint64_t off, uint32_t& v);
  bool le64(uint64_t off, uint64_t& v);

  // The first offset >= `from` (and < `to`) holding byte `c`, or `to` when there is none, or
  // kNoOffset when reading stopped first.
  uint64_t findByte(uint64_t from, uint64_t to, uint8_t c);

  static constexpr size_t kWindowBytes = 256 * 1024;
  static constexpr size_t kFirstWindowBytes = 16 * 1024;
  static constexpr size_t kMaxCopy = 64;
  static constexpr uint64_t kNoOffset = ~0ull;

 private:
  bool fill(uint64_t off);
  bool fillFromLayout(uint64_t off);

  CarveContext& ctx_;
  uint64_t base_;         // absolute byte offset of the file's first byte
  uint64_t limit_;
  uint64_t windowAt_ = 0;  // file offset of the window's first byte
  size_t windowLen_ = 0;
  const uint8_t* window_ = nullptr;
  uint64_t sectorsRead_ = 0;
  size_t nextWindow_ = kFirstWindowBytes;
  bool stopped_ = false;
};

// Finds `needle` in the file from `from` (before `to`); the offset, `to` when it is not there,
// or FileBytes::kNoOffset when reading stopped first.
uint64_t FindInFile(FileBytes& f, uint64_t from, uint64_t to, std::string_view needle);

// The boundary test of the scanning rules for walks that cannot check what they pass over
// (entropy-coded data, a search for a closing record): each sector of the file from the second
// on is tested once, in order, as the walk moves past it.
class BoundaryWatch {
 public:
  BoundaryWatch(CarveContext& ctx, FileBytes& f) : ctx_(ctx), f_(f) {}
  // The file offset of the first boundary sector that starts at or before `upTo`, or
  // FileBytes::kNoOffset when there is none.
  uint64_t check(uint64_t upTo);

 private:
  CarveContext& ctx_;
  FileBytes& f_;
  uint64_t next_ = 1;  // the next sector of the file to test
  uint64_t found_ = FileBytes::kNoOffset;
};

// FindInFile for a walk that searches for a closing record: `needle` from `from` on, searched a
// window at a time with each sector tested by `watch` as the search passes it, so that the
// search ends at the first boundary instead of running on to the type's maximum. The offset
// of the needle, or kNoOffset; `cut` is the boundary's offset when one comes at or before the
// needle (or before the limit when there is none), else kNoOffset.
uint64_t FindBeforeBoundary(FileBytes& f, BoundaryWatch& watch, uint64_t from,
                            std::string_view needle, uint64_t& cut);

}  // namespace kestrune::carving
