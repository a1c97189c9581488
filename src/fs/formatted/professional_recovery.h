// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The formatted-recovery engine: the deleted files of the file system the target holds now,
// then a sweep of its free space (or all of it) in which every sector is classified as an
// NTFS file record, a FAT directory sector or subfolder start, or carving material. The
// sweep position is kept in a scan job, so that an interrupted scan resumes where it stopped.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "results/sweep_engines.h"
#include "results/scan_job_store.h"
#include "fs/formatted/sweep_journal.h"
#include "storage/sector_reader.h"

namespace kestrune {

struct CarveContext;
class MeasureAhead;
class SweepReader;

// Creates the deleted-files engine for the same target (image path empty: a partition).
using FastEngineMaker = std::function<std::unique_ptr<IFileRecoveryParse>(
    const std::string& imagePath, uint32_t diskNumber, uint64_t first, uint64_t count,
    uint16_t driveLetter)>;

struct FormattedParts {
  SweepPart<IFatSweep> fat;
  SweepPart<INtfsSweep> ntfs;
  SweepPart<IExFatSweep> exfat;
  SweepPart<ICarvingSweep> carving;
  FastEngineMaker makeFast;
};

// The sweep's read-ahead blocks: small enough that a block is still in the cache when it is
// classified, large enough for few calls; classification still goes by 64 KiB chunks.
constexpr size_t kSweepReadBytes = 256u << 10;
constexpr size_t kSweepChunkBytes = 65536;
// The most threads that read an image file for the sweep.
constexpr unsigned kMostSweepReaders = 3;
// The most threads that run length rules ahead of the sweep.
constexpr size_t kMostWalkThreads = 6;
// The sweep's ring of read-ahead blocks: 32 MiB, so that most files a walk run ahead of the
// sweep follows lie in it whole, and the walks start well before the sweep gets there (it
// passes what they found nothing in at several GB/s).
constexpr size_t kSweepRingBlocks = 128;

// NTFS FILE record test of the sweep (record size r = 2 sectors up to 512-byte sectors).
bool LooksLikeFileRecord(const uint8_t* sector, uint32_t bytesPerSector);

class CProfessionalRecovery final : public IFileRecoveryParse,
                                    public IResumableScan,
                                    public IRecordStream,
                                    public IBadRegionPass {
 public:
  // `jobs`: the store the scan's job, its logs and its state belong to.
  CProfessionalRecovery(FormattedParts parts, ScanJobStore& jobs);
  ~CProfessionalRecovery() override;

  int32_t OpenImage(const std::string& imagePath, uint16_t driveLetter) override;
  int32_t OpenPartition(uint32_t diskNumber, uint64_t firstSector, uint64_t sectorCount,
                        uint16_t driveLetter) override;
  int32_t SetCallbacks(ProgressCallback scanProgress, FileProgressCallback fileProgress,
                       void* user, uint32_t weight) override;
  int32_t Scan(const char* logName) override;
  int32_t ListChildren(const FoundFile* folder, uint32_t depth,
                       std::vector<FoundFile>& out) override;
  int32_t CountFiles(const FoundFile* folder, uint32_t depth, uint32_t& count) override;
  uint64_t RecordCount() override;
  int32_t GetRecordPath(const FoundFile& record, std::string& path) override;
  int32_t Recover(const FoundFile& record, const std::string& destinationPath,
                  uint32_t baseDepth) override;
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t SetLogCallback(LogProgressCallback callback, void* user) override;
  int32_t ListByExtensions(const std::string& pattern, std::vector<FoundFile>& out) override;
  int32_t LoadAllocationBitmap() override { return 0; }
  int32_t ReadFileData(const FoundFile* record, std::string& tempPath, uint8_t* buffer,
                       uint32_t& byteCount, DataProgressCallback progress, void* user) override;

  // The merged listing one record at a time (in engine order, unsorted), and records by kind.
  int32_t VisitByExtensions(const std::string& pattern, const RecordVisitor& visit) override;
  int32_t ReadRecord(uint32_t sourceKind, uint32_t recordId, FoundFile& out) override;

  bool resumeAvailable() const override { return resume_; }
  void setQuickPass(bool quick) override { quickPass_ = quick; }
  bool resumeFinished() const override { return resume_ && job_.regionLength == 0; }
  void declineResume() override;

  // Seconds between checkpoints of the sweep position (the job and the logs on disk), so that
  // a killed scan resumes close to where it died.
  void setCheckpointInterval(std::chrono::milliseconds every) { checkpointEvery_ = every; }
  // How long the sweep may wait with nothing read before it reports a stall (the tests
  // shorten it).
  void setStallReportAfter(std::chrono::milliseconds after) { stallAfter_ = after; }
  IFileRecoveryParse* fastEngine() const { return fast_.get(); }
  // How many threads run the length rules ahead of the sweep; -1 (the default) sets it by the
  // processors this process may use, 0 runs none.
  void setWalkThreads(int threads) { walkThreads_ = threads; }
  // How many threads read an image file for the sweep; -1 (the default) by the processors.
  void setReadThreads(int threads) { readThreads_ = threads; }
  // Tests: the engine's own reads of the target (the sweep, a record read past its chunk)
  // go through sources made by `make` instead of the opened target, e.g. a device that fails
  // or vanishes. Call after opening.
  void setSourceMaker(std::function<std::unique_ptr<ByteSource>()> make) {
    sourceMaker_ = std::move(make);
    reader_.Attach(sourceMaker_(), reader_.totalSectors(), reader_.deviceSectorSize());
  }

 private:
  ScanJobStore& jobs() const { return jobs_; }
  struct Region {
    uint64_t start = 0, length = 0;
  };
  IFileRecoveryParse* EngineFor(const FoundFile& record) const;
  // The cluster size of the volume the partition holds now, from the boot sector the formatted
  // engines read (FAT, exFAT, NTFS); 0 when none of them knows one.
  uint32_t VolumeClusterBytes() const;
  std::vector<IFileRecoveryParse*> AllEngines() const;
  // The sweep's readers: the first, and for an image file more beside it that share its map of
  // unreadable sectors.
  struct SweepSources {
    SectorReader first;
    std::vector<std::unique_ptr<SectorReader>> more;
    std::vector<SectorReader*> all;
  };
  // Leaves `length` sectors from region sector `start` for the region's last pass (joined to
  // the stretch before when they follow it): the sectors left, 0 when none could be.
  uint64_t DeferToLastPass(uint64_t start, uint64_t length, uint64_t coveredUntil);
  // A new reader of the target (the source maker's, the disk, or the image).
  int32_t OpenSource(SectorReader& reader) const;
  int32_t OpenSweepSources(SweepSources& out) const;
  // The carving's walks ahead of the sweep on the ring, or none when no processors are spare.
  std::unique_ptr<MeasureAhead> StartWalksAhead(SweepReader& ring, SectorReader& source,
                                                size_t readers);
  int32_t Sweep(uint64_t total, bool useBitmap, Region region, uint64_t done, uint64_t scanned,
                uint64_t filesBase, Region& stoppedAt, uint64_t& doneAt, uint64_t& scannedAt);
  // The region's last pass: every stretch its first pass skipped ahead of (runs of bad
  // sectors) is read once more, sector by sector, and classified as the first pass does.
  // Stops on a cancel or a device that is gone, with what is left still in skipped_.
  int32_t SweepSkipped(SectorReader& again, struct CarveContext* carving, Region region,
                       uint64_t total, uint64_t filesBase, uint64_t& scanned, int32_t remaining);
  // Classifies one chunk; returns how many sectors past its end were consumed (negative when
  // it stopped early), and sets rc on a cancel.
  int64_t ClassifyChunk(const uint8_t* chunk, uint32_t sectors, uint64_t absFirst,
                        uint64_t scanned, uint64_t total, int32_t remaining,
                        uint64_t& filesFound, int32_t& rc);
  void SaveJob(Region region, uint64_t done, uint64_t scanned, uint64_t files);
  bool FirstSectorOf(const FoundFile& record, uint64_t& sector);
  static int32_t OnPartProgress(void* user, int32_t value, int32_t weight, int32_t remaining,
                                uint64_t done, uint64_t total, uint64_t files, uint32_t flags);
  // The parts' callbacks: OnPartProgress while scanning, else the caller's.
  void SetPartCallbacks(bool scanning);
  void NoteFastFiles();
  // The files found so far as the progress shows them: the engines' records but those the
  // listing will not show (folders, carves of the first stage's files).
  uint64_t ShownCount(uint64_t filesBase);
  // Resumes the formatted FAT and NTFS engines from the journal: their logs are made anew and
  // every directory sector and file record met so far is handed to them again, so that a
  // resumed scan ends with what an uninterrupted one finds.
  void ReplayJournal(const std::string& jobFolder, const struct SweepState& state);
  void Journal(uint8_t kind, uint64_t absoluteSector);
  int32_t WriteJournal();

  FormattedParts parts_;
  ScanJobStore& jobs_;
  std::unique_ptr<IFileRecoveryParse> fast_;
  std::vector<uint64_t> fastStarts_;  // where the first stage's files begin, sorted
  uint64_t notListed_ = 0;            // records counted that the listing leaves out
  uint64_t filesBase_ = 0;            // files a resumed scan's earlier runs counted
  SectorReader reader_;
  std::function<std::unique_ptr<ByteSource>()> sourceMaker_;
  std::string imagePath_;
  uint32_t diskNumber_ = kImageDiskNumber;
  uint64_t partStart_ = 0, partLength_ = 0;
  uint16_t letter_ = 0;
  uint32_t bytesPerSector_ = 512;
  bool opened_ = false;

  ProgressCallback scanCb_ = nullptr;
  FileProgressCallback fileCb_ = nullptr;
  void* user_ = nullptr;
  LogProgressCallback logCb_ = nullptr;
  void* logUser_ = nullptr;

  bool resume_ = false;

  bool quickPass_ = false;  // the region's last pass over skipped bad stretches is left out
  ScanJob job_{};
  std::chrono::milliseconds checkpointEvery_{10000};
  std::chrono::milliseconds stallAfter_{15000};
  std::vector<uint8_t> recordBuf_;
  // While a sweep runs: the carving engine's context. Its `measured` holds the answers of the
  // length rules run ahead during a first pass, and the sweep steps over the sectors they
  // found nothing in.
  CarveContext* carveContext_ = nullptr;
  int walkThreads_ = -1;
  int readThreads_ = -1;

  // The sweep journal: every sector handed to the formatted FAT and NTFS engines, by number.
  std::string jobFolder_;
  std::vector<uint8_t> journalPending_;
  uint64_t journalBytes_ = 0;
  uint64_t carvingBase_ = 0;  // carving records in its log when this scan took it over
  // The stretches of the current region that its first pass skipped ahead of and that are
  // still to be swept, in order (kept with each checkpoint).
  std::vector<SweepStretch> skipped_;
};

}  // namespace kestrune
