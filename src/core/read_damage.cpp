// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/read_damage.h"

#include <algorithm>

namespace kestrune {
namespace {

// Tracks, per thread, which zero-filled bytes of a read buffer end up where in the written file.
// Filled stretches are held by buffer address; a later write of that memory is intersected with
// them, and the overlap goes as file offsets into a sorted, merged list. The notes must still
// stand when the buffer is written, so forgetting comes with the next read, not before the write.
// The lost-entry counter is separate and needs no open scope.
thread_local DamageScope* tCurrent = nullptr;
thread_local uint64_t tLostEntries = 0;

}  // namespace

// Expects the list sorted and disjoint, and leaves it so. Touching counts as meeting: [0,10) plus
// [10,15) gives one range [0,15).
void AddRange(std::vector<ByteRange>& ranges, ByteRange r) {
  if (r.length == 0) return;
  auto it = std::lower_bound(ranges.begin(), ranges.end(), r,
                             [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  // Merge with the range before when they touch.
  if (it != ranges.begin() && std::prev(it)->end() >= r.offset) {
    --it;
    // The earlier range may already reach past r, so the larger end wins.
    const uint64_t end = std::max(it->end(), r.end());
    it->length = end - it->offset;
  } else {
    it = ranges.insert(it, r);
  }
  // And swallow every range after it that it now reaches.
  auto next = std::next(it);
  while (next != ranges.end() && next->offset <= it->end()) {
    const uint64_t end = std::max(it->end(), next->end());
    it->length = end - it->offset;
    next = ranges.erase(next);
  }
}

void RemoveRange(std::vector<ByteRange>& ranges, ByteRange r) {
  if (r.length == 0) return;
  std::vector<ByteRange> out;
  // Cutting the middle out of one range leaves two: [0,10) without [4,6) becomes [0,4) and [6,10).
  out.reserve(ranges.size() + 1);
  for (const ByteRange& x : ranges) {
    if (x.end() <= r.offset || x.offset >= r.end()) {
      out.push_back(x);
      continue;
    }
    if (x.offset < r.offset) out.push_back({x.offset, r.offset - x.offset});
    if (x.end() > r.end()) out.push_back({r.end(), x.end() - r.end()});
  }
  ranges = std::move(out);
}

// Scopes nest: the inner one hides the outer until it is destroyed, so they must close in reverse
// order of opening, on the same thread.
DamageScope::DamageScope() : outer_(tCurrent) { tCurrent = this; }
DamageScope::~DamageScope() { tCurrent = outer_; }

DamageScope* DamageScope::current() { return tCurrent; }

uint64_t DamageScope::unreadableBytes() const {
  uint64_t n = 0;
  for (const ByteRange& r : fileRanges_) n += r.length;
  return n;
}

void DamageScope::forget(const uint8_t* p, size_t n) {
  if (filled_.empty() || n == 0) return;
  std::vector<Filled> kept;
  for (const Filled& f : filled_) {
    const uint8_t* fe = f.p + f.n;
    const uint8_t* e = p + n;
    if (fe <= p || f.p >= e) {
      kept.push_back(f);
      continue;
    }
    if (f.p < p) kept.push_back({f.p, static_cast<size_t>(p - f.p)});
    if (fe > e) kept.push_back({e, static_cast<size_t>(fe - e)});
  }
  filled_ = std::move(kept);
}

void DamageScope::noteFilled(const uint8_t* p, size_t n) {
  if (n == 0) return;
  // Dropping the old notes first keeps the stretches in filled_ disjoint.
  forget(p, n);
  filled_.push_back({p, n});
}

void DamageScope::noteWrite(const uint8_t* data, size_t len, uint64_t at) {
  const uint8_t* end = data + len;
  // A stretch filled at data + 512 for 512 bytes, written at 4096, becomes file range 4608, length
  // 512.
  for (const Filled& f : filled_) {
    const uint8_t* lo = std::max(f.p, data);
    const uint8_t* hi = std::min(f.p + f.n, end);
    if (lo < hi)
      AddRange(fileRanges_, {at + static_cast<uint64_t>(lo - data), static_cast<uint64_t>(hi - lo)});
  }
}

void NoteLostEntries(uint64_t count) { tLostEntries += count; }
uint64_t LostEntries() { return tLostEntries; }
void ResetLostEntries() { tLostEntries = 0; }

}  // namespace kestrune
