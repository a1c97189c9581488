// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the complete scan's sweep asks of the engines it drives, beside the engine interface
// they all implement: the formatted FAT engine learns directory sectors and subfolder starts,
// the formatted NTFS engine learns file records, and the carving engine examines everything
// else. The engines implement these themselves; the sweep holds each engine with its sweep side.
#include <cstdint>
#include <memory>
#include <string>

#include "core/le.h"
#include "core/recovery_engine.h"
#include "storage/sector_reader.h"

namespace kestrune {

class IFatSweep {
 public:
  virtual ~IFatSweep() = default;
  // logName: nullptr for a new log, or the name of the log of a resumed job.
  virtual int32_t BeginFatSweep(const char* logName) = 0;
  // Learns the geometry of the file system the partition holds now.
  virtual int32_t AddBootSector() = 0;
  virtual int32_t AddSubfolderStart(Bytes sector, uint64_t absoluteSector) = 0;
  virtual int32_t AddDirectorySector(Bytes sector, uint64_t absoluteSector) = 0;
  // kCancelled when the scan's progress callback asked to stop during its end passes.
  virtual int32_t EndFatSweep() = 0;
  // Writes what the log holds in memory to disk (checkpoints of the sweep).
  virtual int32_t FlushLog() = 0;
  // The cluster size in bytes of the FAT volume the partition holds now (AddBootSector), or 0
  // when it holds none.
  virtual uint32_t ClusterBytes() const = 0;
};

class INtfsSweep {
 public:
  virtual ~INtfsSweep() = default;
  virtual int32_t BeginNtfsSweep(const char* logName) = 0;
  // record: at least one whole record (bytes), found at absoluteSector.
  virtual int32_t AddFileRecord(const uint8_t* record, size_t bytes, uint64_t absoluteSector) = 0;
  virtual int32_t EndNtfsSweep() = 0;
  virtual int32_t FlushLog() = 0;
  // The absolute first sector of an NTFS record's data (its first data run); false when the
  // record's data is resident, behind an attribute list, or cannot be read.
  virtual bool FirstDataSector(const FoundFile& record, uint64_t& sector) = 0;
  // The cluster size in bytes of the NTFS volume the partition holds now (its boot sector), or
  // 0 when it holds none.
  virtual uint32_t ClusterBytes() const = 0;
};

class IExFatSweep {
 public:
  virtual ~IExFatSweep() = default;
  // logName: nullptr for a new log, or the name of the log of a resumed job.
  virtual int32_t BeginExFatSweep(const char* logName) = 0;
  // Learns the layout of the exFAT volume the partition holds now, when it holds one.
  virtual int32_t AddBootSector() = 0;
  // bytes: the sector and what follows it in the sweep's chunk (an entry set may run on into
  // the next sectors). True when the sector held exFAT directory entries and was taken.
  virtual bool AddEntrySector(Bytes bytes, uint32_t sectorBytes, uint64_t absoluteSector) = 0;
  // False when AddEntrySector would surely neither take the sector nor learn anything from it.
  // Looks at the bytes only: safe on any thread, while the sweep runs.
  virtual bool MayTakeEntrySector(Bytes bytes, uint32_t sectorBytes) const = 0;
  // kCancelled when the scan's progress callback asked to stop during its end passes.
  virtual int32_t EndExFatSweep() = 0;
  virtual int32_t FlushLog() = 0;
  // The cluster size in bytes of the exFAT volume the partition holds now (AddBootSector), or
  // 0 when it holds none.
  virtual uint32_t ClusterBytes() const = 0;
};

class ICarvingSweep {
 public:
  virtual ~ICarvingSweep() = default;
  // Opens the carving log: the existing one of a resumed job (logName), or a new one when
  // logName is nullptr. The partition form when imagePath is empty.
  virtual int32_t startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber,
                                      const char* logName, uint16_t driveLetter,
                                      const std::string& imagePath) = 0;
  virtual void resetCarveState() = 0;
  virtual int32_t FlushLog() = 0;
  // After the sweep: follows the carved files whose structure broke across the places their
  // further pieces lie. clusterBytes: the volume's cluster size when one is known, else 0;
  // threads: how many threads search (the findings are the same for any number).
  // kCancelled when the scan's progress callback asked to stop.
  virtual int32_t EndCarvingSweep(uint32_t clusterBytes, uint32_t threads) = 0;
  // 0 = a file was carved, kInvalidParameter = nothing starts here, kCancelled = cancelled.
  // sectorsConsumed is set to 1 by the caller; filesFound is counted up on a carve.
  virtual int32_t examineSector(uint32_t sectorSize, const uint8_t* bytes, size_t byteCount,
                                uint64_t absoluteSector, uint64_t scanned, uint64_t total,
                                int32_t remainingSeconds, SectorReader& source,
                                uint64_t& sectorsConsumed, uint64_t& filesFound) = 0;
};

// One engine of the sweep: the engine itself, and its sweep side (the same object).
template <class Sweep>
struct SweepPart {
  std::unique_ptr<IFileRecoveryParse> engine;
  Sweep* sweep = nullptr;

  template <class Engine>
  static SweepPart Of(std::unique_ptr<Engine> e) {
    SweepPart p;
    p.sweep = e.get();
    p.engine = std::move(e);
    return p;
  }
  explicit operator bool() const { return engine != nullptr; }
};

}  // namespace kestrune
