#pragma once
// The file signature catalogue (interface used by the file-system engines).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/sector_reader.h"

namespace kestrune {

// Content check of a found file: 1 when the first data sector carries the signature expected
// for the extension (or the extension is not in the catalogue), 0 on a mismatch.
// `source`, `sectorSize` and `sectorNumber` let detectors that need more than one sector read on.
int checkExtension(const uint8_t* sector, size_t length, std::string_view extension,
                   SectorReader& source, uint32_t sectorSize, uint64_t sectorNumber);

}  // namespace kestrune
