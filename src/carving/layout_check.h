// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether a file put together from pieces of a disk is whole: the format's own structure walk
// (chunk CRCs, the JPEG entropy-coded data, a ZIP's members, a PDF's cross references, …) run
// over the pieces in order as one file. This decides between ways of laying out a file whose
// place is not known for sure: a deleted file read on from its first cluster or through the
// free clusters, a carved file followed across a gap.
#include <cstdint>
#include <string_view>
#include <vector>

#include "carving/carve_context.h"
#include "carving/walks.h"
#include "core/found_file.h"
#include "fs/common/cluster_placement.h"
#include "storage/sector_reader.h"

namespace kestrune::carving {

enum class Layout {
  kWhole,    // the structure is whole and ends within the pieces
  kBroken,   // the structure breaks after `validBytes` (0: not even the start is this type)
  kUnknown,  // the type has no walk, or the walk cannot tell
};

struct LayoutCheck {
  Layout verdict = Layout::kUnknown;
  uint64_t validBytes = 0;  // kWhole: the file's length by its structure
  // kBroken: the pieces (or the bytes the check was allowed) ended while the data still held
  // up; validBytes is where they ended.
  bool ranOut = false;
  // kBroken, for formats that tell a break late: how far before validBytes the data may have
  // stopped being the file's (0: the format's usual delay).
  uint64_t reach = 0;
  // kBroken: the data went on as the format's own up to its end mark, which came too early
  // (parts of the file are missing before it): a tail, not the piece that follows.
  bool endedEarly = false;
};

// The walk of a catalogue type, or nullptr when it has none.
WalkFn WalkForType(int type);
// True for the types stored as a ZIP archive (plain archives, Office Open XML, OpenDocument).
bool IsZipFamily(int type);
// The catalogue type a name's extension stands for (kNoType when none).
int TypeForName(std::string_view name);

// Checks the bytes of `runs` (absolute byte offsets of `source`) as one file of `type`.
// `progress` may be nullptr; a non-zero answer of it stops the check (kUnknown).
// `checkedBytes`: the first bytes of the file that a check of the contiguous read from the
// same first byte found valid (their costly checks are not made again in the first piece).
LayoutCheck CheckLayout(SectorReader& source, uint32_t sectorSize, int type,
                        const std::vector<StoredRun>& runs, ProgressCallback progress = nullptr,
                        void* progressUser = nullptr, uint64_t checkedBytes = 0);

// What the structure walk of the type a name stands for says of a file of `size` bytes laid
// out on `clusters` of a FAT or exFAT volume (cluster 2 at absolute sector `base`, `spc`
// sectors of `sectorSize` bytes a cluster); no verdict for types without a walk.
placement::Check CheckPlacedClusters(SectorReader& source, uint32_t sectorSize,
                                     std::string_view name, uint64_t size,
                                     const std::vector<uint32_t>& clusters, uint64_t base,
                                     uint32_t spc);

}  // namespace kestrune::carving
