// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Run lists (mapping pairs) of non-resident attributes.
#include <cstdint>
#include <vector>

#include "fs/ntfs/attribute.h"

namespace kestrune::ntfs {

// One run as stored: its length in clusters and its start relative to the previous run's
// start. A sparse run (no offset field) has no clusters on disk and reads as zeros.
struct Run {
  uint64_t length = 0;
  int64_t offset = 0;
  bool sparse = false;
};

// A run with its absolute first cluster (the sum of the offsets so far).
struct Extent {
  int64_t firstCluster = 0;
  uint64_t length = 0;
  bool sparse = false;
};

// Appends the runs of a non-resident attribute. Decoding ends at a zero header byte, at a
// field size above 8 (7 for lengths), or where an entry would reach past the attribute:
// the attribute's own length is the bound, whatever the sector size. Returns the number of
// runs appended.
size_t DecodeRunList(const Attribute& attr, std::vector<Run>& out);

// Absolute first clusters; sparse runs keep the previous start.
std::vector<Extent> ToExtents(const std::vector<Run>& runs);

}  // namespace kestrune::ntfs
