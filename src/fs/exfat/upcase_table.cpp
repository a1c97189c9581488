// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/upcase_table.h"

namespace kestrune::exfat {

// Expands a volume's stored up-case table into a flat map of 65536 units, which Upper indexes and
// NameHash uses, so that names differing only in case hash alike. Load builds the new map aside
// and moves it in only on success; bad input leaves the ASCII default instead.
uint32_t UpcaseTableChecksum(Bytes raw) {
  uint32_t sum = 0;
  for (uint8_t b : raw) sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b;
  return sum;
}

void UpcaseTable::LoadDefault() {
  map_.assign(0x10000, 0);
  for (uint32_t i = 0; i < 0x10000; ++i) map_[i] = static_cast<char16_t>(i);
  for (char16_t c = u'a'; c <= u'z'; ++c) map_[c] = static_cast<char16_t>(c - u'a' + u'A');
}

bool UpcaseTable::Load(Bytes raw) {
  std::vector<char16_t> m(0x10000);
  for (uint32_t i = 0; i < 0x10000; ++i) m[i] = static_cast<char16_t>(i);
  if (raw.size() % 2 != 0) {
    LoadDefault();
    return false;
  }
  uint32_t next = 0;  // the unit whose mapping comes next
  for (size_t off = 0; off + 2 <= raw.size(); off += 2) {
    const uint16_t v = le16(raw, off);
    // A 0xFFFF in the last unit has no count after it and is stored as a plain mapping.
    if (v == 0xFFFF && off + 4 <= raw.size()) {
      // A run of units that map to themselves.
      off += 2;
      next += le16(raw, off);
      if (next > 0x10000) {
        LoadDefault();
        return false;
      }
      continue;
    }
    if (next >= 0x10000) {
      LoadDefault();
      return false;
    }
    m[next++] = static_cast<char16_t>(v);
  }
  map_ = std::move(m);
  return true;
}

char16_t UpcaseTable::Upper(char16_t u) const {
  // Before any load the map is empty, and ASCII letters are still folded.
  return map_.size() == 0x10000 ? map_[u] : (u >= u'a' && u <= u'z' ? u - u'a' + u'A' : u);
}

uint16_t NameHash(const std::u16string& name, const UpcaseTable& upcase) {
  uint16_t hash = 0;
  for (char16_t u : name) {
    const char16_t up = upcase.Upper(u);
    // The hash is rotated right by one before each byte is added: 0x0001 becomes 0x8000.
    hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (up & 0xFF));
    hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (up >> 8));
  }
  return hash;
}

}  // namespace kestrune::exfat
