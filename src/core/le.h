// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Little-endian field access on byte spans. Every read is checked against the span: a field
// that does not lie wholly inside it reads as 0, so a parser handed a short or hostile buffer
// never reads outside it. Use Fits() where 0 is a meaningful value and the caller must know.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kestrune {

using Bytes = std::span<const uint8_t>;

// True when [offset, offset + len) lies inside a buffer of `size` bytes (no overflow).
constexpr bool Fits(size_t size, size_t offset, size_t len) {
  return offset <= size && len <= size - offset;
}
inline bool Fits(Bytes b, size_t offset, size_t len) { return Fits(b.size(), offset, len); }

inline uint8_t le8(Bytes b, size_t off) { return off < b.size() ? b[off] : 0; }
inline uint16_t le16(Bytes b, size_t off) {
  if (!Fits(b, off, 2)) return 0;
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t le32(Bytes b, size_t off) {
  if (!Fits(b, off, 4)) return 0;
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t le64(Bytes b, size_t off) {
  if (!Fits(b, off, 8)) return 0;
  return static_cast<uint64_t>(le32(b, off)) | (static_cast<uint64_t>(le32(b, off + 4)) << 32);
}
inline uint16_t be16(Bytes b, size_t off) {
  if (!Fits(b, off, 2)) return 0;
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
inline uint32_t be32(Bytes b, size_t off) {
  if (!Fits(b, off, 4)) return 0;
  return (static_cast<uint32_t>(b[off]) << 24) | (static_cast<uint32_t>(b[off + 1]) << 16) |
         (static_cast<uint32_t>(b[off + 2]) << 8) | static_cast<uint32_t>(b[off + 3]);
}

// True when the bytes at `off` equal `text` (false when they would lie outside the span).
inline bool BytesEqual(Bytes b, size_t off, std::string_view text) {
  return Fits(b, off, text.size()) && std::memcmp(b.data() + off, text.data(), text.size()) == 0;
}

inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace kestrune
