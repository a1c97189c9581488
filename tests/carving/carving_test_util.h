// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Builders of sectors and in-memory disks for the carving tests.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carving/carve_context.h"
#include "storage/sector_reader.h"

namespace kestrune::test {

using ByteVec = std::vector<uint8_t>;

// `size` zero bytes with the given pieces written at their offsets.
inline ByteVec Sector(std::initializer_list<std::pair<size_t, std::string_view>> pieces,
                      size_t size = 512) {
  ByteVec s(size, 0);
  for (const auto& [off, text] : pieces) {
    if (off + text.size() > s.size()) s.resize(off + text.size());
    std::memcpy(s.data() + off, text.data(), text.size());
  }
  return s;
}

inline std::string_view Raw(const char* p, size_t n) { return std::string_view(p, n); }

inline void Put(ByteVec& b, size_t off, std::string_view text) {
  if (off + text.size() > b.size()) b.resize(off + text.size());
  std::memcpy(b.data() + off, text.data(), text.size());
}
inline void PutLe16(ByteVec& b, size_t off, uint16_t v) {
  if (off + 2 > b.size()) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
inline void PutLe32(ByteVec& b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void PutBe32(ByteVec& b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// A reader over `disk` (512-byte units; the disk is padded to whole sectors).
inline SectorReader MemoryReader(ByteVec disk) {
  if (disk.size() % 512) disk.resize((disk.size() / 512 + 1) * 512);
  SectorReader r;
  const uint64_t sectors = disk.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(std::move(disk)), sectors);
  return r;
}

}  // namespace kestrune::test
