// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/engine_factory.h"

#include "fs/exfat/fast_exfat_recovery.h"
#include "fs/exfat/professional_exfat_recovery.h"
#include "fs/ext/fast_ext_recovery.h"
#include "carving/file_type_recovery.h"
#include "fs/fat/fast_fat_recovery.h"
#include "fs/fat/professional_fat_recovery.h"
#include "fs/ntfs/fast_ntfs_recovery.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "core/result_codes.h"
#include "results/logged_engine.h"
#include "fs/formatted/professional_recovery.h"
#include "storage/sector_reader.h"
#include "storage/volumes.h"

namespace kestrune {

// Probes the start of a partition or disk image, classifies its file system and returns an engine
// already told to open that target. Both Create functions follow the same path: a short-lived
// reader feeds ReadProbe, ClassifyVolume names the kind, and MakeEngine builds the engine. In
// kModeDeleted the kind selects one fast engine. Any other mode ignores the kind and assembles a
// CProfessionalRecovery from four sweeps, plus a maker that leads back into the Create functions
// for the fast stage. The class names given here have to stay in step with what MakeEngine and
// MakeFastEngine construct.
const char* EngineClassFor(FsKind kind, uint32_t mode) {
  if (mode != kModeDeleted) return "CProfessionalRecovery";
  switch (kind) {
    case FsKind::kNtfs: return "CFastNtfsRecovery";
    case FsKind::kFat: return "CFastFatRecovery";
    case FsKind::kExt: return "CFastExtRecovery";
    case FsKind::kExFat: return "CFastExFatRecovery";
    case FsKind::kUnknown: break;
  }
  return nullptr;
}

namespace {

// An unknown kind yields null, which travels up through MakeEngine to the caller, so a
// deleted-files scan of an unrecognised volume has no engine.
std::unique_ptr<IFileRecoveryParse> MakeFastEngine(FsKind kind) {
  switch (kind) {
    case FsKind::kExt: return std::make_unique<CFastExtRecovery>();
    case FsKind::kExFat: return std::make_unique<CFastExFatRecovery>();
    case FsKind::kFat: return std::make_unique<CFastFatRecovery>();
    case FsKind::kNtfs: return std::make_unique<CFastNtfsRecovery>();
    case FsKind::kUnknown: break;
  }
  return nullptr;
}

// The deleted-files engine of the same target, for the formatted engine's first stage.
FastEngineMaker FastEngineFor(ScanJobStore& jobs) {
  // The store is captured by reference and must outlive the returned maker. Fixing the mode to
  // kModeDeleted makes the nested call take MakeEngine's single-engine branch, so a formatted
  // engine cannot build another one inside itself.
  return [&jobs](const std::string& imagePath, uint32_t disk, uint64_t first, uint64_t count,
                 uint16_t letter) {
    return imagePath.empty()
               ? CreateEngineForPartition(disk, first, count, letter, kModeDeleted, jobs)
               : CreateEngineForImage(imagePath, letter, kModeDeleted, jobs);
  };
}

std::unique_ptr<IFileRecoveryParse> MakeEngine(FsKind kind, uint32_t mode, ScanJobStore& jobs) {
  if (mode == kModeDeleted) {
    auto engine = MakeFastEngine(kind);
    // A null engine passes through here unharmed, because dynamic_cast of a null pointer gives
    // null.
    if (auto* logged = dynamic_cast<LoggedEngine*>(engine.get())) logged->setJobStore(&jobs);
    return engine;
  }
  FormattedParts parts;
  parts.fat = SweepPart<IFatSweep>::Of(std::make_unique<CProfessionalFatRecovery>());
  parts.ntfs = SweepPart<INtfsSweep>::Of(std::make_unique<CProfessionalNtfsRecovery>());
  parts.exfat = SweepPart<IExFatSweep>::Of(std::make_unique<CProfessionalExFatRecovery>());
  parts.carving = SweepPart<ICarvingSweep>::Of(std::make_unique<CFileTypeRecovery>());
  parts.makeFast = FastEngineFor(jobs);
  // These pointers are only borrowed. The loop has to run before parts is moved from below, while
  // the sweeps are still reachable here.
  for (IFileRecoveryParse* e : {parts.fat.engine.get(), parts.ntfs.engine.get(),
                                parts.exfat.engine.get(), parts.carving.engine.get()})
    if (auto* logged = dynamic_cast<LoggedEngine*>(e)) logged->setJobStore(&jobs);
  return std::make_unique<CProfessionalRecovery>(std::move(parts), jobs);
}

// Succeeds only when the whole probe was filled: a target that ends before kBootProbeBytes counts
// as unreadable and gets no engine, even if the read itself returned kOk.
bool ReadProbe(SectorReader& reader, uint64_t firstSector, uint32_t sectorSize,
               std::vector<uint8_t>& probe) {
  probe.assign(kBootProbeBytes, 0);
  size_t got = 0;
  if (reader.ReadBytes(probe.data(), probe.size(), firstSector * sectorSize, &got) != kOk)
    return false;
  return got == probe.size();
}

}  // namespace

// Returns null if the disk cannot be opened, the probe cannot be read in full, or the mode is
// kModeDeleted and the kind is unknown.
std::unique_ptr<IFileRecoveryParse> CreateEngineForPartition(uint32_t diskNumber,
                                                             uint64_t firstSector,
                                                             uint64_t sectorCount,
                                                             uint16_t driveLetter, uint32_t mode,
                                                             ScanJobStore& jobs) {
  SectorReader reader;
  if (reader.OpenDiskReader(diskNumber) != kOk) return nullptr;
  FlushVolume(driveLetter);
  std::vector<uint8_t> probe;
  // firstSector counts the device's own sectors: sector 2048 is byte 1048576 with 512-byte
  // sectors, but byte 8388608 with 4096-byte ones.
  if (!ReadProbe(reader, firstSector, reader.deviceSectorSize(), probe)) return nullptr;
  auto engine = MakeEngine(ClassifyVolume(probe), mode, jobs);
  // The engine is handed out even when its own open fails: its scan then finds nothing.
  if (engine) engine->OpenPartition(diskNumber, firstSector, sectorCount, driveLetter);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::string& imagePath,
                                                         uint16_t driveLetter, uint32_t mode,
                                                         ScanJobStore& jobs) {
  SectorReader reader;
  if (reader.OpenImageReader(imagePath) != kOk) return nullptr;
  std::vector<uint8_t> probe;
  // The probe starts at sector 0, so the 512 has no effect on the offset.
  if (!ReadProbe(reader, 0, 512, probe)) return nullptr;
  auto engine = MakeEngine(ClassifyVolume(probe), mode, jobs);
  if (engine) engine->OpenImage(imagePath, driveLetter);
  return engine;
}

}  // namespace kestrune
