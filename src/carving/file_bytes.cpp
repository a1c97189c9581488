// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/file_bytes.h"

#include <algorithm>
#include <cstring>

#include "carving/byte_search.h"
#include "carving/scan_frame.h"
#include "core/result_codes.h"

namespace kestrune::carving {

FileBytes::FileBytes(CarveContext& ctx, uint64_t maximum)
    : ctx_(ctx), base_(ctx.startSector * ctx.sectorSize), limit_(0) {
  if (!ctx.source || ctx.sectorSize == 0) {
    stopped_ = true;
    return;
  }
  const uint64_t sourceBytes = ctx.source->totalSectors() * ctx.source->deviceSectorSize();
  if (ctx.walk.size() < kWindowBytes) ctx.walk.resize(kWindowBytes);
  if (ctx.layout) {
    uint64_t total = 0;
    for (const StoredRun& r : *ctx.layout) {
      if (r.offset >= sourceBytes) break;
      const uint64_t len = std::min(r.length, sourceBytes - r.offset);
      total += len;
      if (len < r.length) break;  // a piece past the end of the source ends the file there
    }
    limit_ = std::min(maximum, total);
    return;
  }
  const uint64_t left = sourceBytes > base_ ? sourceBytes - base_ : 0;
  limit_ = std::min(maximum, left);
  // The first window is what the sweep has read already.
  if (!ctx.offered.empty()) {
    window_ = ctx.offered.data();
    windowLen_ = static_cast<size_t>(std::min<uint64_t>(ctx.offered.size(), limit_));
  }
}

// A file laid out in pieces: the window is a piece of the file at most, read from where that
// piece lies.
bool FileBytes::fillFromLayout(uint64_t off) {
  uint64_t pieceAt = 0;
  for (const StoredRun& r : *ctx_.layout) {
    if (off < pieceAt + r.length) {
      const uint64_t into = off - pieceAt;
      const size_t want = std::max<size_t>(nextWindow_, ctx_.sectorSize);
      nextWindow_ = std::min(kWindowBytes, nextWindow_ * 2);
      const size_t len =
          static_cast<size_t>(std::min<uint64_t>({want, r.length - into, limit_ - off}));
      size_t got = 0;
      const int32_t rc = ctx_.source->ReadBytes(ctx_.walk.data(), len, r.offset + into, &got);
      if (rc != kOk && got == 0) {
        stopped_ = true;
        return false;
      }
      if (got < len) limit_ = off + got;
      window_ = ctx_.walk.data();
      windowAt_ = off;
      windowLen_ = got;
      sectorsRead_ += (got + ctx_.sectorSize - 1) / ctx_.sectorSize;
      if (ReportCarveProgress(ctx_, sectorsRead_) != 0) {
        stopped_ = true;
        return false;
      }
      return got > 0;
    }
    pieceAt += r.length;
  }
  return false;
}

bool FileBytes::fill(uint64_t off) {
  if (stopped_ || off >= limit_) return false;
  if (ctx_.layout) return fillFromLayout(off);
  // Windows start on a sector boundary of the file so that the reads stay sector-aligned.
  const uint32_t ss = ctx_.sectorSize;
  const uint64_t at = off / ss * ss;
  // Most carved files are small: the first window is small and each refill doubles it, so a
  // walk reads little past the file's end and a long one still reads in large pieces.
  const size_t want = std::max<size_t>(nextWindow_, ss);
  nextWindow_ = std::min(kWindowBytes, nextWindow_ * 2);
  const size_t len = static_cast<size_t>(std::min<uint64_t>(want, limit_ - at));
  // Bytes the sweep holds (or reads next anyway) are looked at where they lie; only what its
  // window no longer has is read here.
  const Bytes held = ctx_.window
      ? ctx_.window->bytesAt(base_ + at, static_cast<size_t>(std::min<uint64_t>(kWindowBytes, limit_ - at)))
      : Bytes();
  size_t got = 0;
  if (held.size() > off - at) {
    got = held.size();
    window_ = held.data();
  } else if (ctx_.ahead) {
    // Ahead of the sweep nothing is read: the sweep walks this file itself.
    ctx_.missed = true;
    stopped_ = true;
    return false;
  } else {
    const int32_t rc = ctx_.source->ReadBytes(ctx_.walk.data(), len, base_ + at, &got);
    if (rc != kOk && got <= off - at) {
      stopped_ = true;
      return false;
    }
    window_ = ctx_.walk.data();
    if (got < len) limit_ = at + got;  // a read error ends the file where the data ends
  }
  windowAt_ = at;
  windowLen_ = got;
  sectorsRead_ += (got + ss - 1) / ss;
  if (ReportCarveProgress(ctx_, sectorsRead_) != 0) {
    stopped_ = true;
    return false;
  }
  return off < windowAt_ + windowLen_;
}

Bytes FileBytes::view(uint64_t off, size_t len) {
  if (stopped_ || off >= limit_ || len == 0) return {};
  if (off < windowAt_ || off >= windowAt_ + windowLen_) {
    if (!fill(off)) return {};
  }
  const size_t in = static_cast<size_t>(off - windowAt_);
  return Bytes(window_ + in, std::min(len, windowLen_ - in));
}

bool FileBytes::read(uint64_t off, void* out, size_t len) {
  if (len > kMaxCopy || off > limit_ || len > limit_ - off) return false;
  auto* dst = static_cast<uint8_t*>(out);
  while (len > 0) {
    const Bytes v = view(off, len);
    if (v.empty()) return false;
    std::memcpy(dst, v.data(), v.size());
    dst += v.size();
    off += v.size();
    len -= v.size();
  }
  return true;
}

bool FileBytes::u8(uint64_t off, uint8_t& v) { return read(off, &v, 1); }

namespace {
template <size_t N, bool Big>
bool ReadUnsigned(FileBytes& f, uint64_t off, uint64_t& v) {
  uint8_t b[N];
  if (!f.read(off, b, N)) return false;
  v = 0;
  for (size_t i = 0; i < N; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * (Big ? N - 1 - i : i));
  return true;
}
}  // namespace

bool FileBytes::be16(uint64_t off, uint32_t& v) {
  uint64_t x;
  if (!ReadUnsigned<2, true>(*this, off, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}
bool FileBytes::be24(uint64_t off, uint32_t& v) {
  uint64_t x;
  if (!ReadUnsigned<3, true>(*this, off, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}
bool FileBytes::be32(uint64_t off, uint32_t& v) {
  uint64_t x;
  if (!ReadUnsigned<4, true>(*this, off, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}
bool FileBytes::be64(uint64_t off, uint64_t& v) { return ReadUnsigned<8, true>(*this, off, v); }
bool FileBytes::le16(uint64_t off, uint32_t& v) {
  uint64_t x;
  if (!ReadUnsigned<2, false>(*this, off, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}
bool FileBytes::le32(uint64_t off, uint32_t& v) {
  uint64_t x;
  if (!ReadUnsigned<4, false>(*this, off, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}
bool FileBytes::le64(uint64_t off, uint64_t& v) { return ReadUnsigned<8, false>(*this, off, v); }

uint64_t FileBytes::findByte(uint64_t from, uint64_t to, uint8_t c) {
  to = std::min(to, limit_);
  while (from < to) {
    const Bytes v = view(from, static_cast<size_t>(std::min<uint64_t>(to - from, kWindowBytes)));
    if (v.empty()) return stopped_ ? kNoOffset : to;
    const void* p = std::memchr(v.data(), c, v.size());
    if (p) return from + static_cast<uint64_t>(static_cast<const uint8_t*>(p) - v.data());
    from += v.size();
  }
  return stopped_ ? kNoOffset : to;
}

uint64_t FindInFile(FileBytes& f, uint64_t from, uint64_t to, std::string_view needle) {
  to = std::min(to, f.limit());
  const size_t n = needle.size();
  if (n == 0) return from;
  while (from < to && to - from >= n) {
    const Bytes v = f.view(from, static_cast<size_t>(std::min<uint64_t>(to - from, FileBytes::kWindowBytes)));
    if (v.empty()) return f.stopped() ? FileBytes::kNoOffset : to;
    const size_t p = FindBytes(v, 0, needle);
    if (p != kNotFound) return from + p;
    // A needle may straddle the end of this view: the offsets before it where it would, one by
    // one across the two windows. Whatever the windows' sizes, the same offset is found.
    const uint64_t next = from + v.size();
    const uint64_t first = std::max(from, next >= n - 1 ? next - (n - 1) : 0);
    for (uint64_t at = first; at < next && at + n <= to; ++at) {
      uint8_t b[FileBytes::kMaxCopy];
      if (n > sizeof b || !f.read(at, b, n)) break;
      if (std::memcmp(b, needle.data(), n) == 0) return at;
    }
    from = next;
  }
  return f.stopped() ? FileBytes::kNoOffset : to;
}

uint64_t FindBeforeBoundary(FileBytes& f, BoundaryWatch& watch, uint64_t from,
                            std::string_view needle, uint64_t& cut) {
  cut = FileBytes::kNoOffset;
  for (;;) {
    const uint64_t to = std::min(f.limit(), from + FileBytes::kWindowBytes);
    // Needles that begin before `to`, the last ones reaching past it.
    const uint64_t p = FindInFile(f, from, std::min(f.limit(), to + needle.size() - 1), needle);
    if (p == FileBytes::kNoOffset) {
      cut = watch.check(f.limit());
      return p;
    }
    const bool found = p < to;
    cut = watch.check(found ? p : to);
    if (cut != FileBytes::kNoOffset) return found ? p : FileBytes::kNoOffset;
    if (found) return p;
    if (to >= f.limit()) return FileBytes::kNoOffset;
    from = to;
  }
}

uint64_t BoundaryWatch::check(uint64_t upTo) {
  if (found_ != FileBytes::kNoOffset) return found_ <= upTo ? found_ : FileBytes::kNoOffset;
  const uint32_t ss = ctx_.sectorSize;
  for (; next_ * ss <= upTo && next_ * ss < f_.limit(); ++next_) {
    const uint64_t at = next_ * ss;
    const Bytes sector = f_.view(at, ss);
    if (sector.size() < ss) break;
    ctx_.currentSector = ctx_.startSector + next_;
    if (IsBoundarySector(ctx_, sector, false)) {
      found_ = at;
      return at;
    }
  }
  return FileBytes::kNoOffset;
}

}  // namespace kestrune::carving
