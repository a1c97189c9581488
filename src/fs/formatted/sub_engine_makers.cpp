/*
 * Adapts three concrete recovery engines to the interfaces the sweep drives. A shared template
 * owns the engine by value and passes the common calls through unchanged, and a small class per
 * engine adds its sweep entry points. The NTFS adapter also opens a second reader on the same
 * target, so its open calls must come before it can look up where a record's data starts. Callers
 * get the adapters from the factories at the end, as pointers to the interface.
 */
#include <algorithm>

#include "carving/file_type_recovery.h"
#include "core/result_codes.h"
#include "fs/fat/professional_fat_recovery.h"
#include "fs/formatted/sub_engines.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "fs/ntfs/record_reader.h"
#include "fs/ntfs/run_list.h"
#include "results/scan_log.h"

namespace kestrune {
namespace {

// The engine interface passed straight through to the wrapped engine.
template <class Interface, class Engine>
class Forwarding : public Interface {
 public:
  int32_t OpenImage(const std::string& path, uint16_t letter) override {
    return e.OpenImage(path, letter);
  }
  int32_t OpenPartition(uint32_t disk, uint64_t first, uint64_t count, uint16_t letter) override {
    return e.OpenPartition(disk, first, count, letter);
  }
  int32_t SetCallbacks(ProgressCallback s, FileProgressCallback f, void* u, uint32_t w) override {
    return e.SetCallbacks(s, f, u, w);
  }
  int32_t Scan(const char* log) override { return e.Scan(log); }
  int32_t ListChildren(const FoundFile* f, uint32_t d, std::vector<FoundFile>& out) override {
    return e.ListChildren(f, d, out);
  }
  int32_t CountFiles(const FoundFile* f, uint32_t d, uint32_t& c) override {
    return e.CountFiles(f, d, c);
  }
  uint64_t RecordCount() override { return e.RecordCount(); }
  int32_t GetRecordPath(const FoundFile& r, std::string& p) override {
    return e.GetRecordPath(r, p);
  }
  int32_t Recover(const FoundFile& r, const std::string& d, uint32_t b) override {
    return e.Recover(r, d, b);
  }
  int32_t NextFreeExtent(uint64_t& p, uint64_t& l) override { return e.NextFreeExtent(p, l); }
  int32_t SetLogCallback(LogProgressCallback c, void* u) override {
    return e.SetLogCallback(c, u);
  }
  int32_t ListByExtensions(const std::string& p, std::vector<FoundFile>& out) override {
    return e.ListByExtensions(p, out);
  }
  int32_t LoadAllocationBitmap() override { return e.LoadAllocationBitmap(); }
  int32_t ReadFileData(const FoundFile* r, std::string& t, uint8_t* b, uint32_t& n,
                       DataProgressCallback c, void* u) override {
    return e.ReadFileData(r, t, b, n, c, u);
  }

 protected:
  // An engine that has no log has nothing to flush, so a null log counts as success.
  int32_t flushOf(ScanLog* log) { return log ? log->flush() : kOk; }
  Engine e;
};

// Holds no state beyond the engine: sweep calls and their result codes pass through as they are,
// so the order they need is the engine's own.
class FatSweep final : public Forwarding<IFormattedFatEngine, CProfessionalFatRecovery> {
 public:
  int32_t BeginFatSweep(const char* log) override { return e.BeginFatSweep(log); }
  int32_t AddBootSector() override { return e.AddBootSector(); }
  int32_t AddSubfolderStart(Bytes s, uint64_t abs) override { return e.AddSubfolderStart(s, abs); }
  int32_t AddDirectorySector(Bytes s, uint64_t abs) override {
    return e.AddDirectorySector(s, abs);
  }
  int32_t EndFatSweep() override { return e.EndFatSweep(); }
  int32_t FlushLog() override { return flushOf(e.log()); }
};

// Overrides both open calls of the template, because records_ has to follow the engine to each new
// target; otherwise FirstDataSector would read from the previous one.
class NtfsSweep final : public Forwarding<IFormattedNtfsEngine, CProfessionalNtfsRecovery> {
 public:
  int32_t OpenImage(const std::string& path, uint16_t letter) override {
    image_ = path;
    // Only the engine's result is returned. Whether this reader opened is asked later, by
    // FirstDataSector.
    records_.Close();
    records_.OpenImageReader(path);
    return e.OpenImage(path, letter);
  }
  int32_t OpenPartition(uint32_t disk, uint64_t first, uint64_t count, uint16_t letter) override {
    records_.Close();
    // Takes the disk without the partition's bounds: record locations are passed to this reader as
    // they stand, with no partition start added.
    records_.OpenDiskReader(disk);
    return e.OpenPartition(disk, first, count, letter);
  }
  int32_t BeginNtfsSweep(const char* log) override { return e.BeginNtfsSweep(log); }
  int32_t AddFileRecord(const uint8_t* r, size_t n, uint64_t abs) override {
    return e.AddFileRecord(r, n, abs);
  }
  int32_t EndNtfsSweep() override { return e.EndNtfsSweep(); }
  int32_t FlushLog() override { return flushOf(e.log()); }

  // Reads the record where it was found and takes the first run of its data attribute.
  bool FirstDataSector(const FoundFile& f, uint64_t& sector) override {
    // Each false return leaves `sector` untouched, so the caller may use it only after true.
    if (!records_.isOpen()) return false;
    const uint32_t bps = records_.deviceSectorSize();
    const uint32_t clusterBytes = f.clusterBytes;
    // Without a cluster size a run's cluster number can't be turned into a sector, and a zero
    // sector size would divide by zero below.
    if (clusterBytes == 0 || clusterBytes == kNoClusterSize || bps == 0) return false;
    constexpr size_t kRecord = 1024;
    std::vector<uint8_t> rec(kRecord);
    uint64_t got = 0;
    const uint64_t location = f.locationSector;
    if (records_.ReadSectors(static_cast<uint32_t>(kRecord / bps ? kRecord / bps : 1), rec.data(),
                             location, bps, &got) != kOk)
      return false;
    if (!ntfs::IsFileRecord(rec)) return false;
    // NTFS keeps the last two bytes of each sector of a record in its update sequence array. They
    // have to be put back before attributes are parsed, or a run list crossing a sector end would
    // decode wrongly.
    ntfs::ApplyFixup(rec, static_cast<uint32_t>(std::max<size_t>(1, kRecord / bps)), bps);
    ntfs::Attribute data{};
    bool sawList = false;
    // 0x80 is the data attribute. Resident data lies in the record itself and has no run; with an
    // attribute list, the file's first run may be in another record, so no answer is given.
    if (!ntfs::FindNonResident(rec, kRecord, 0x80, data, &sawList) || sawList) return false;
    std::vector<ntfs::Run> runs;
    // The count is tested first because front() needs a non-empty vector. A sparse run occupies no
    // clusters on disk, so it has no sector to report.
    if (ntfs::DecodeRunList(data, runs) == 0 || runs.front().sparse || runs.front().offset < 0)
      return false;
    // Runs count clusters from the volume's start. Offset 100 with 4096-byte clusters and 512-byte
    // sectors gives 100 * 4096 / 512 = 800; a volume starting at sector 2048 makes that 2848.
    sector = static_cast<uint64_t>(runs.front().offset) * clusterBytes / bps + f.volumeStart;
    return true;
  }

 private:
  std::string image_;
  SectorReader records_;
};

// An empty image path selects the disk in both branches of the start call, with or without an
// existing log.
class CarvingSweep final : public Forwarding<ICarvingEngine, CFileTypeRecovery> {
 public:
  int32_t StartCarvingWithLog(uint32_t sectorSize, uint32_t disk, const char* log,
                              uint16_t letter, const std::string& imagePath) override {
    if (!log) {  // the resumed job had no carving log yet: start one
      // Neither open call takes a sector size, so it is set beforehand.
      e.setSectorSize(sectorSize);
      return imagePath.empty() ? e.OpenPartition(disk, 0, 0, letter) : e.OpenImage(imagePath, letter);
    }
    return imagePath.empty() ? e.startCarvingWithLog(sectorSize, disk, log, letter)
                             : e.startCarvingWithLog(sectorSize, log, letter, imagePath);
  }
  void ResetCarveState() override { e.resetCarveState(); }
  int32_t FlushLog() override { return flushOf(e.log()); }
  int32_t ExamineSector(uint32_t sectorSize, const uint8_t* bytes, size_t n, uint64_t abs,
                        uint64_t scanned, uint64_t total, int32_t remaining, SectorReader& source,
                        uint64_t& consumed, uint64_t& files) override {
    // The engine takes its source by pointer; coming from a reference, it is not null here.
    return e.examineSector(sectorSize, bytes, n, abs, scanned, total, remaining, &source,
                           consumed, files);
  }
};

}  // namespace

// The adapter classes are local to this unit, so these factories are the way to create them. The
// caller owns the result and still has to open a target on it.
std::unique_ptr<IFormattedFatEngine> MakeFormattedFatEngine() {
  return std::make_unique<FatSweep>();
}
std::unique_ptr<IFormattedNtfsEngine> MakeFormattedNtfsEngine() {
  return std::make_unique<NtfsSweep>();
}
std::unique_ptr<ICarvingEngine> MakeCarvingEngine() { return std::make_unique<CarvingSweep>(); }

}  // namespace kestrune
