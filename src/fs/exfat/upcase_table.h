// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exFAT up-case table: how the volume maps each UTF-16 unit to upper case, stored
// compressed (a 0xFFFF unit followed by a count stands for that many units that map to
// themselves). Names are compared, and their hashes taken, in upper case.
#include <cstdint>
#include <string>
#include <vector>

#include "core/le.h"

namespace kestrune::exfat {

// The table checksum over its stored bytes (the Up-case Table entry keeps it).
uint32_t UpcaseTableChecksum(Bytes raw);

class UpcaseTable {
 public:
  // Expands a stored table (compressed or not). Units the table does not reach map to
  // themselves. False (and the identity mapping for ASCII letters only) when the bytes are
  // not a table: an odd length or a run that leaves the 16-bit range.
  bool Load(Bytes raw);
  // ASCII letters only: the mapping used when a volume's table cannot be read.
  void LoadDefault();
  char16_t Upper(char16_t u) const;

 private:
  std::vector<char16_t> map_;
};

// The name hash of a Stream Extension entry: over the up-cased name's units, low byte first.
uint16_t NameHash(const std::u16string& name, const UpcaseTable& upcase);

}  // namespace kestrune::exfat
