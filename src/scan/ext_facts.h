// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What an ext2/3/4 volume says of itself, for the front ends: its kind, label, UUID and
// features, and the features whose files cannot be read here, named so that nothing is
// misread silently.
#include <cstdint>
#include <string>
#include <vector>

#include "core/le.h"
#include "storage/sector_reader.h"

namespace kestrune {

struct ExtFacts {
  bool valid = false;
  std::string kind, label, uuid;
  std::vector<std::string> features, unsupported;
};

// From the 1024 bytes of a superblock (the probe's bytes 1024 to 2047).
ExtFacts ExtFactsOf(Bytes superblock);
// From the volume starting at byte `volumeByte` of `reader`.
ExtFacts ReadExtFacts(SectorReader& reader, uint64_t volumeByte);

}  // namespace kestrune
