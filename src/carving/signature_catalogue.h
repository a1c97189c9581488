// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file signature catalogue (interface used by the file-system engines).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "carving/carve_context.h"
#include "carving/detectors.h"
#include "carving/length_rules.h"
#include "storage/sector_reader.h"

namespace kestrune {

// Content check of a found file: 1 when the first data sector carries the signature expected
// for the extension (or the extension is not in the catalogue), 0 on a mismatch.
// `source`, `sectorSize` and `sectorNumber` let detectors that need more than one sector read on.
int checkExtension(const uint8_t* sector, size_t length, std::string_view extension,
                   SectorReader& source, uint32_t sectorSize, uint64_t sectorNumber);

// One row of the catalogue: a lowercase extension, its type, the detector that recognises
// the type and the rule that measures a carved file of it.
struct SignatureEntry {
  const char* extension;  // nullptr in the terminator row
  int typeId;
  carving::Detector detect;
  carving::LengthRule rule;
};

constexpr size_t kCatalogueRows = 93;

// The 87 rows in order, followed by the terminator row (no extension, kNoType).
std::span<const SignatureEntry> Catalogue();

// The type of the file that starts in `sector`: the first row whose detector answers wins.
// Reads further sectors through ctx (source, sectorSize, currentSector) where a detector
// needs them.
int detectType(CarveContext& ctx, Bytes sector);
// The same answer by calling every row's detector in order (no dispatch); for tests.
int detectTypeByRows(CarveContext& ctx, Bytes sector);

// The type the sweep carves a candidate at `sector` as: detectType's answer, with compound
// files told apart (every one answers the Flash-authoring row first).
int CandidateType(CarveContext& ctx, Bytes sector);

// The first row of the type, or nullptr.
const SignatureEntry* entryForType(int type);

// What the scan hands classifySector for one sector.
struct ClassifyRequest {
  uint32_t sectorSize = 512;
  SectorReader* source = nullptr;
  uint64_t sectorNumber = 0;  // absolute
  uint64_t scanned = 0;
  uint64_t total = 0;
  int32_t remainingSeconds = -1;
  uint64_t filesFound = 0;
};

struct CarvedFile {
  int type = kNoType;
  std::string name;  // "<first sector>.<extension>"
  uint64_t length = 0;
  // False when the file's structure broke before its end: the length stops at the last valid
  // point and the content does not match what its signature promises.
  bool intact = true;
};

// Types whose length comes from a header field: the sweep still looks at the sector after
// their first one, because a header can lie.
bool LengthFromHeader(int type);

// Whether a carvable file starts at the sector, and how long it is. 0 with `out` filled,
// kInvalidParameter (nothing starts here, or the type is never carved), or kCancelled when
// the scan's progress callback asked to stop while the file was measured. The context's
// progress callback, user value and weight must already be set.
int32_t classifySector(CarveContext& ctx, Bytes sector, const ClassifyRequest& request,
                       CarvedFile& out);

}  // namespace kestrune
