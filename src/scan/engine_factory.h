// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The engine factory: looks at the first 16 KiB of a target and creates the engine that fits
// it and the scan mode.
#include <cstdint>
#include <memory>
#include <string>

#include "core/recovery_engine.h"
#include "storage/boot_sector.h"

namespace kestrune {

class ScanJobStore;

// The engine class the factory gives a volume of this kind in this mode; nullptr for none.
const char* EngineClassFor(FsKind kind, uint32_t mode);

// `jobs` is the store the engine's scan jobs, logs and temporary files belong to (the user's
// is ScanJobStore::Instance(); tests hand in the one they use).
std::unique_ptr<IFileRecoveryParse> CreateEngineForPartition(uint32_t diskNumber,
                                                             uint64_t firstSector,
                                                             uint64_t sectorCount,
                                                             uint16_t driveLetter, uint32_t mode,
                                                             ScanJobStore& jobs);
std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::string& imagePath,
                                                         uint16_t driveLetter, uint32_t mode,
                                                         ScanJobStore& jobs);

}  // namespace kestrune
