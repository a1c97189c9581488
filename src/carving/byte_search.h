// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small byte-pattern helpers used by the detectors and the length rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/le.h"

namespace kestrune::carving {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// A byte pattern written as a string literal; embedded NULs count (the final one does not).
template <size_t N>
constexpr std::string_view Pattern(const char (&s)[N]) {
  return std::string_view(s, N - 1);
}

// True when the span holds at least `off + n` bytes.
inline bool Has(Bytes b, size_t off, size_t n) { return Fits(b, off, n); }

// The first offset >= from where `needle` starts wholly inside `hay`, or kNotFound. The
// search runs memchr over one byte of the needle, chosen to be neither 00 nor FF where it
// can (those fill whole sectors of real data), and compares the rest at each hit.
inline size_t FindBytes(Bytes hay, size_t from, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0 || from > hay.size() || n > hay.size() - from) return kNotFound;
  size_t k = 0;
  for (size_t i = n; i-- > 0;) {
    const auto c = static_cast<uint8_t>(needle[i]);
    if (c != 0x00 && c != 0xFF) {
      k = i;
      break;
    }
  }
  const auto anchor = static_cast<uint8_t>(needle[k]);
  const uint8_t* base = hay.data();
  const uint8_t* p = base + from + k;
  const uint8_t* const last = base + hay.size() - n + k;  // the last place the anchor can be
  while (p <= last) {
    p = static_cast<const uint8_t*>(std::memchr(p, anchor, static_cast<size_t>(last - p) + 1));
    if (!p) return kNotFound;
    if (std::memcmp(p - k, needle.data(), n) == 0) return static_cast<size_t>(p - k - base);
    ++p;
  }
  return kNotFound;
}

// The last offset where `needle` starts wholly inside `hay`, or kNotFound. Markers are rare,
// so a forward search from hit to hit is faster than walking backwards byte by byte.
inline size_t FindLastBytes(Bytes hay, std::string_view needle) {
  size_t last = kNotFound;
  for (size_t p = FindBytes(hay, 0, needle); p != kNotFound; p = FindBytes(hay, p + 1, needle))
    last = p;
  return last;
}

// A marker whose end lies at byte offset `end` of a run of whole sectors "ends cleanly" when
// the end falls on a sector boundary or only zeros follow it up to the end of its sector:
// the slack a file system leaves after a file's last byte.
inline bool EndsCleanly(Bytes run, size_t end, uint32_t sectorSize) {
  if (sectorSize == 0 || end % sectorSize == 0) return true;
  size_t sectorEnd = (end / sectorSize + 1) * static_cast<size_t>(sectorSize);
  if (sectorEnd > run.size()) sectorEnd = run.size();
  for (size_t i = end; i < sectorEnd; ++i)
    if (run[i] != 0) return false;
  return true;
}

}  // namespace kestrune::carving
