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

// The first offset >= from where `needle` starts wholly inside `hay`, or kNotFound.
inline size_t FindBytes(Bytes hay, size_t from, std::string_view needle) {
  if (needle.empty() || from > hay.size() || needle.size() > hay.size() - from) return kNotFound;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - hay.data()) : kNotFound;
}

// The last offset where `needle` starts wholly inside `hay`, or kNotFound.
inline size_t FindLastBytes(Bytes hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return kNotFound;
  for (size_t i = hay.size() - needle.size() + 1; i-- > 0;) {
    if (hay[i] == static_cast<uint8_t>(needle[0]) &&
        std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0)
      return i;
  }
  return kNotFound;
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
