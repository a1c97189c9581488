// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/formatted/professional_recovery.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <unordered_set>
#include <unordered_map>
#include <array>
#include <set>
#include <thread>
#include <tuple>

#include "carving/file_type_recovery.h"
#include "carving/measure_ahead.h"
#include "core/diagnostics.h"
#include "core/le.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/formatted/sweep_journal.h"
#include "fs/formatted/sweep_reader.h"
#include "fs/ntfs/mft_record.h"
#include "results/categories.h"
#include "results/logged_engine.h"
#include "results/scan_log.h"

namespace kestrune {
namespace {

constexpr size_t kRecordReadBytes = 8192;
// The share of the progress bar the first stage (what the file system knows now) takes; the
// sweep runs from there to 99 %, the end of the scan makes it 100. The sweep reads the whole
// target and takes nearly all the time: a larger share would show, on the first line of the
// sweep, a percentage that its sector count does not bear out.
constexpr int32_t kFastStagePercent = 2;

// The sweep's place on the bar, for `scanned` of `total` sectors.
int32_t SweepPercent(uint64_t scanned, uint64_t total) {
  if (total == 0) return 100;
  const uint64_t share = 99 - kFastStagePercent;
  return kFastStagePercent + static_cast<int32_t>(std::min(scanned, total) * share / total);
}
// The most an exFAT entry set holds: a File entry and 18 secondaries.
constexpr size_t kExFatSetReadBytes = 19 * 32;

uint32_t RecordBytes(uint32_t bps) { return bps <= 512 ? 2 * bps : bps; }

// True when one sector can be read at absolute sector `sector`.
bool SectorReadable(SectorReader& reader, uint64_t sector, uint32_t bps) {
  std::vector<uint8_t> buf(bps);
  uint64_t n = 0;
  return reader.ReadSectors(1, buf.data(), sector, bps, &n) == kOk && n == 1;
}

// The processors this process may run on (its affinity mask, as taskset or a container sets
// it), which may be fewer than the machine has.
unsigned UsableCores() {
  // KESTRUNE_PROCESSORS plans the threads as for that many processors, whatever this machine
  // has: the tests run the thread counts of large machines on a small one.
  if (const char* forced = std::getenv("KESTRUNE_PROCESSORS")) {
    const long n = std::strtol(forced, nullptr, 10);
    if (n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The folder a saved job names (the record is packed: the field is copied out first).
std::string JobFolderOf(const ScanJob& job) {
  char16_t folder[260];
  std::memcpy(folder, reinterpret_cast<const char*>(&job) + offsetof(ScanJob, jobFolder),
              sizeof folder);
  std::string out = Utf16ToUtf8(folder, 260);
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

}  // namespace

bool LooksLikeFileRecord(const uint8_t* sector, uint32_t bps) {
  if (sector[0] != 'F' || bps < 512) return false;  // the usual answer, without building anything
  // The update sequence's first copy ends the first 512-byte stride, whatever the sector size.
  return ntfs::PassesRecordTest(Bytes(sector, bps), RecordBytes(bps), 512);
}

CProfessionalRecovery::CProfessionalRecovery(FormattedParts parts, ScanJobStore& jobs)
    : parts_(std::move(parts)), jobs_(jobs) {}

CProfessionalRecovery::~CProfessionalRecovery() = default;

int32_t CProfessionalRecovery::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  int32_t rc = reader_.OpenImageReader(imagePath);
  if (rc != kOk) return rc;
  imagePath_ = imagePath;
  diskNumber_ = kImageDiskNumber;
  partStart_ = 0;
  bytesPerSector_ = 512;
  partLength_ = reader_.totalSectors();
  letter_ = driveLetter;
  opened_ = true;
  resume_ = jobs().findJobForImage(imagePath, job_);
  if (parts_.fat) parts_.fat.engine->OpenImage(imagePath, driveLetter);
  if (parts_.exfat) parts_.exfat.engine->OpenImage(imagePath, driveLetter);
  if (parts_.ntfs) rc = parts_.ntfs.engine->OpenImage(imagePath, driveLetter);
  if (parts_.makeFast) fast_ = parts_.makeFast(imagePath, diskNumber_, 0, partLength_, driveLetter);
  return rc;
}

int32_t CProfessionalRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                             uint64_t sectorCount, uint16_t driveLetter) {
  int32_t rc = reader_.OpenDiskReader(diskNumber);
  if (rc != kOk) return rc;
  imagePath_.clear();
  diskNumber_ = diskNumber;
  partStart_ = firstSector;
  partLength_ = sectorCount;
  bytesPerSector_ = reader_.deviceSectorSize();
  letter_ = driveLetter;
  opened_ = true;
  resume_ = jobs().findJobForPartition(diskNumber, firstSector, sectorCount,
                                                         driveLetter, job_);
  if (parts_.fat) parts_.fat.engine->OpenPartition(diskNumber, firstSector, sectorCount, driveLetter);
  if (parts_.exfat)
    parts_.exfat.engine->OpenPartition(diskNumber, firstSector, sectorCount, driveLetter);
  if (parts_.ntfs) rc = parts_.ntfs.engine->OpenPartition(diskNumber, firstSector, sectorCount, driveLetter);
  if (parts_.makeFast) fast_ = parts_.makeFast("", diskNumber, firstSector, sectorCount, driveLetter);
  return rc;
}

int32_t CProfessionalRecovery::SetCallbacks(ProgressCallback scanProgress,
                                            FileProgressCallback fileProgress, void* user,
                                            uint32_t) {
  scanCb_ = scanProgress;
  fileCb_ = fileProgress;
  user_ = user;
  if (fast_) fast_->SetCallbacks(scanProgress, fileProgress, user, kFastStagePercent);
  SetPartCallbacks(false);
  return kOk;
}

void CProfessionalRecovery::SetPartCallbacks(bool scanning) {
  for (IFileRecoveryParse* e : {parts_.fat.engine.get(), parts_.ntfs.engine.get(),
                                parts_.exfat.engine.get(), parts_.carving.engine.get()}) {
    if (!e) continue;
    if (scanning)
      e->SetCallbacks(scanCb_ ? OnPartProgress : nullptr, nullptr, this, 90);
    else
      e->SetCallbacks(scanCb_, fileCb_, user_, 90);
  }
}

void CProfessionalRecovery::declineResume() {
  if (!resume_) return;
  resume_ = false;
  // The record is packed: copy the field out before reading it as UTF-16.
  char16_t folder[260];
  std::memcpy(folder, reinterpret_cast<const char*>(&job_) + offsetof(ScanJob, jobFolder),
              sizeof folder);
  jobs().removeJob(Utf16ToUtf8(folder, 260));
  jobs().clearResumed();
}

void CProfessionalRecovery::Journal(uint8_t kind, uint64_t absoluteSector) {
  AppendJournalEntry(journalPending_, {kind, absoluteSector});
}

int32_t CProfessionalRecovery::WriteJournal() {
  if (jobFolder_.empty() || journalPending_.empty()) return kOk;
  const int32_t rc = WriteJournalAt(jobFolder_, journalPending_, journalBytes_);
  if (rc != kOk) return rc;
  journalBytes_ += journalPending_.size();
  journalPending_.clear();
  return kOk;
}

void CProfessionalRecovery::ReplayJournal(const std::string& jobFolder, const SweepState& state) {
  // The formatted FAT and NTFS logs of the earlier run are dropped and made again.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(jobFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Pro_Fat_", 0) == 0 || name.rfind("Pro_Ntfs_", 0) == 0 ||
        name.rfind("Pro_ExFat_", 0) == 0)
      std::filesystem::remove(entry.path(), ec);
  }
  if (parts_.fat) parts_.fat.sweep->BeginFatSweep(nullptr);
  if (parts_.ntfs) parts_.ntfs.sweep->BeginNtfsSweep(nullptr);
  if (parts_.exfat) parts_.exfat.sweep->BeginExFatSweep(nullptr);
  if (parts_.fat) parts_.fat.sweep->AddBootSector();
  if (parts_.exfat) parts_.exfat.sweep->AddBootSector();

  // The state is read back from disk: a damaged one may claim more than the journal holds,
  // so the file's own length bounds what is read.
  const std::vector<JournalEntry> entries = ReadJournal(jobFolder, state.journalBytes);
  const uint32_t bps = bytesPerSector_;
  std::vector<uint8_t> buf(std::max<size_t>(kRecordReadBytes, bps + kExFatSetReadBytes));
  for (const JournalEntry& entry : entries) {
    const uint8_t kind = entry.kind;
    const uint64_t abs = entry.absoluteSector;
    // An exFAT entry set may run on past its sector: the bytes after it are read too.
    const size_t want = kind == kJournalRecord        ? kRecordReadBytes
                        : kind == kJournalExFatEntries ? bps + kExFatSetReadBytes
                                                       : bps;
    size_t got = 0;
    reader_.ReadBytes(buf.data(), want, abs * bps, &got);
    if (got < bps) continue;
    const Bytes sector(buf.data(), bps);
    if (kind == kJournalSubfolder && parts_.fat) parts_.fat.sweep->AddSubfolderStart(sector, abs);
    else if (kind == kJournalDirectory && parts_.fat) parts_.fat.sweep->AddDirectorySector(sector, abs);
    else if (kind == kJournalRecord && parts_.ntfs) parts_.ntfs.sweep->AddFileRecord(buf.data(), got, abs);
    else if (kind == kJournalExFatEntries && parts_.exfat)
      parts_.exfat.sweep->AddEntrySector(Bytes(buf.data(), got), bps, abs);
  }
  journalBytes_ = entries.size() * kJournalEntryBytes;
}

void CProfessionalRecovery::SaveJob(Region region, uint64_t done, uint64_t scanned,
                                    uint64_t files) {
  ScanJobStore& store = jobs();
  // The logs and the journal reach the disk first, then the state that says how far they are
  // sound, then the job: a run killed anywhere in between resumes from the previous state.
  if (!jobFolder_.empty()) {
    if (parts_.carving) parts_.carving.sweep->FlushLog();
    // The folder is there once an engine's log is; the journal and the state need it anyway.
    std::error_code ec;
    std::filesystem::create_directories(jobFolder_, ec);
    if (WriteJournal() == kOk) {
      SweepState state;
      state.regionStart = region.start;
      state.regionLength = region.length;
      state.done = done;
      state.carvingRecords =
          carvingBase_ + (parts_.carving ? parts_.carving.engine->RecordCount() : 0);
      state.journalBytes = journalBytes_;
      state.skipped = skipped_;
      WriteSweepState(jobFolder_, state);
    }
  }
  ScanJob j{};
  j.diskNumber = diskNumber_;
  j.firstSector = partStart_;
  j.sectorCount = partLength_;
  j.regionStart = region.start;
  j.regionLength = region.length;
  j.regionDone = done;
  j.scannedTotal = scanned;
  j.filesFound = files;
  // The volume's free bytes are filled in by the store, from what it measured when it looked
  // for a job of this partition.
  store.saveJob(j, jobFolder_, imagePath_);
}

int32_t CProfessionalRecovery::OnPartProgress(void* user, int32_t value, int32_t weight,
                                              int32_t remaining, uint64_t done, uint64_t total,
                                              uint64_t, uint32_t flags) {
  auto* self = static_cast<CProfessionalRecovery*>(user);
  if (!self->scanCb_) return 0;
  // The parts count on a scale of their own (their first 10 % a stage this engine does not
  // have) and each its own files: what reaches the scan is on the sweep's scale, with the
  // count the sweep shows.
  const int32_t percent =
      total ? SweepPercent(done, total) : std::clamp(value * weight / 100, 0, 99);
  return self->scanCb_(self->user_, percent, 100, remaining, done, total,
                       self->ShownCount(self->filesBase_), flags);
}

int32_t CProfessionalRecovery::Scan(const char*) {
  if (!opened_) return kInvalidParameter;
  // While the scan runs, the parts' reports go through OnPartProgress; afterwards they have
  // the caller's callbacks again (a recovery's file progress among them).
  struct PartCallbacks {
    CProfessionalRecovery& self;
    explicit PartCallbacks(CProfessionalRecovery& s) : self(s) { self.SetPartCallbacks(true); }
    ~PartCallbacks() { self.SetPartCallbacks(false); }
  } partCallbacks(*this);
  filesBase_ = 0;
  ScanJobStore& store = jobs();
  const bool resuming = resume_;
  // The job's own folder: the resumed job's, or a new one. Every engine of the scan keeps its
  // log there; nothing asks the store for a "current" job afterwards.
  const std::string jobFolder = resuming ? JobFolderOf(job_) : store.beginNewJob();
  jobFolder_ = jobFolder;
  for (IFileRecoveryParse* e : AllEngines())
    if (auto* logged = dynamic_cast<LoggedEngine*>(e)) logged->setLogFolder(jobFolder);
  auto logOf = [&](const char* prefix) { return store.findLogByPrefix(prefix, jobFolder); };

  // Fast stage: what the file system present now still knows; its map of free clusters.
  bool bitmap = false;
  if (fast_) {
    fast_->SetCallbacks(scanCb_, nullptr, user_, kFastStagePercent);
    bitmap = fast_->LoadAllocationBitmap() == kOk;
    std::string fastLog = resuming ? logOf("Fast_") : std::string();
    int32_t rc = fast_->Scan(fastLog.empty() ? nullptr : fastLog.c_str());
    if (rc != kOk) {
      // A new job that ended in its first stage keeps nothing: its number is taken back.
      if (!resuming) store.takeBackNewJob();
      imagePath_.clear();
      return rc;
    }
    uint32_t count = 0;
    fast_->CountFiles(nullptr, 0, count);  // counting flushes its log to disk
    NoteFastFiles();
  }

  // Start the sweep engines, on new logs or on those of the resumed job.
  jobFolder_ = jobFolder;
  journalPending_.clear();
  journalBytes_ = 0;
  carvingBase_ = 0;
  SweepState state;
  const bool replay = resuming && ReadSweepState(jobFolder, state) &&
                      state.regionStart == job_.regionStart &&
                      state.regionLength == job_.regionLength && state.done == job_.regionDone;
  if (resuming) {
    if (parts_.carving) {
      std::string log = logOf("File_Type_");
      // Records written after the last sound checkpoint are cut off: the sweep meets them again.
      if (replay && !log.empty()) {
        std::error_code ec;
        const std::string path = jobFolder + log;
        // The count comes from disk: it is trusted only as far as the log holds records.
        const uint64_t held = std::filesystem::file_size(path, ec) / sizeof(FoundFile);
        const uint64_t records = ec ? 0 : std::min(state.carvingRecords, held);
        if (!ec && records < held)
          std::filesystem::resize_file(path, records * sizeof(FoundFile), ec);
        carvingBase_ = records;
      }
      parts_.carving.sweep->startCarvingWithLog(bytesPerSector_, diskNumber_,
                                          log.empty() ? nullptr : log.c_str(), letter_,
                                          imagePath_);
    }
    if (replay) {
      ReplayJournal(jobFolder, state);
    } else {
      std::string fatLog = logOf("Pro_Fat_"), ntfsLog = logOf("Pro_Ntfs_");
      std::string exfatLog = logOf("Pro_ExFat_");
      if (parts_.fat) parts_.fat.sweep->BeginFatSweep(fatLog.empty() ? nullptr : fatLog.c_str());
      if (parts_.ntfs) parts_.ntfs.sweep->BeginNtfsSweep(ntfsLog.empty() ? nullptr : ntfsLog.c_str());
      if (parts_.exfat)
        parts_.exfat.sweep->BeginExFatSweep(exfatLog.empty() ? nullptr : exfatLog.c_str());
      if (parts_.fat) parts_.fat.sweep->AddBootSector();
      if (parts_.exfat) parts_.exfat.sweep->AddBootSector();
    }
  } else {
    if (parts_.carving) {
      if (imagePath_.empty())
        parts_.carving.engine->OpenPartition(diskNumber_, partStart_, partLength_, letter_);
      else
        parts_.carving.engine->OpenImage(imagePath_, letter_);
    }
    if (parts_.fat) parts_.fat.sweep->BeginFatSweep(nullptr);
    if (parts_.ntfs) parts_.ntfs.sweep->BeginNtfsSweep(nullptr);
    if (parts_.exfat) parts_.exfat.sweep->BeginExFatSweep(nullptr);
    if (parts_.fat) parts_.fat.sweep->AddBootSector();
    if (parts_.exfat) parts_.exfat.sweep->AddBootSector();
    RemoveSweepFiles(jobFolder);
  }
  if (parts_.carving) parts_.carving.sweep->resetCarveState();

  // What is to be swept: the free extents when the fast engine keeps a real map, else all.
  uint64_t total = 0;
  Region first{0, partLength_};
  if (bitmap) {
    uint64_t pos = 0, len = 0;
    bool firstSeen = false;
    while (fast_->NextFreeExtent(pos, len) == 1 && len != 0) {
      if (!firstSeen) first = {pos, len}, firstSeen = true;
      total += len;
      pos += len;
    }
    if (!firstSeen && total == 0) {
      // A map that serves no extent at all means a full volume, unless it serves nothing.
      uint64_t p = 0, l = 0;
      if (fast_->NextFreeExtent(p, l) != 1) bitmap = false;
      first = bitmap ? Region{0, 0} : Region{0, partLength_};
    }
  }
  if (!bitmap) total = partLength_;

  uint64_t done = 0, scanned = 0, filesBase = 0;
  skipped_.clear();
  if (resuming) {
    first = {job_.regionStart, job_.regionLength};
    done = job_.regionDone;
    scanned = job_.scannedTotal;
    filesBase = job_.filesFound;
    filesBase_ = filesBase;
    // What the first pass of the region skipped ahead of is still to be swept; the state comes
    // from disk, so only stretches inside the region, in order, are taken.
    if (replay) {
      uint64_t from = first.start;
      for (const SweepStretch& st : state.skipped) {
        if (st.length == 0 || st.start < from || st.start >= first.start + first.length) break;
        const uint64_t len = std::min(st.length, first.start + first.length - st.start);
        skipped_.push_back({st.start, len, st.coveredUntil});
        from = st.start + len;
      }
    }
  }
  Region stoppedAt = first;
  uint64_t doneAt = done, scannedAt = scanned;
  int32_t rc = Sweep(total, bitmap, first, done, scanned, filesBase, stoppedAt, doneAt, scannedAt);

  // The folder passes run also after a cancel: what was found is written. A stop asked during
  // them (while files are placed) is the scan's cancel.
  int32_t ended = kOk;
  if (parts_.fat && parts_.fat.sweep->EndFatSweep() == kCancelled) ended = kCancelled;
  if (parts_.ntfs) parts_.ntfs.sweep->EndNtfsSweep();
  if (parts_.exfat && parts_.exfat.sweep->EndExFatSweep() == kCancelled) ended = kCancelled;
  if (rc == kOk) rc = ended;
  // Carved files that broke are followed across gaps once the whole target has been swept, in
  // pieces of the volume's clusters where its boot sector tells them.
  if (rc == kOk && parts_.carving)
    rc = parts_.carving.sweep->EndCarvingSweep(VolumeClusterBytes(), UsableCores());
  if (rc == kOk && scanCb_) scanCb_(user_, 100, 100, 0, total, total, ShownCount(filesBase), 0);
  SaveJob(stoppedAt, doneAt, scannedAt, RecordCount() + filesBase);
  resume_ = false;
  imagePath_.clear();
  return rc;
}

namespace {

// Skip-ahead over runs of bad sectors, as ddrescue's first pass does: after this many bad
// sectors in a row the sweep leaves the next stretch for the region's last pass, a longer one
// each time the sweep lands on a bad sector again (up to 1 % of the target, at most 16 MiB), and
// starts with the first length again once it reads something.
class BadRunSkip {
 public:
  BadRunSkip(uint64_t firstSkip, uint64_t targetSectors, uint32_t bps,
             std::shared_ptr<BadSectorMap> map)
      : first_(firstSkip),
        most_(std::max<uint64_t>(
            firstSkip, std::min<uint64_t>(targetSectors / 100, (uint64_t{16} << 20) / bps))),
        step_(firstSkip),
        bps_(bps),
        map_(std::move(map)) {}
  // After a chunk at absolute sector `abs` that could be read (from its first sector on) or
  // not: how many sectors from `abs` on to leave for the last pass.
  uint64_t after(bool read, uint64_t abs) {
    if (read) {
      badRun_ = 0;
      step_ = first_;
      return 0;
    }
    ByteRange known;
    bool deferred = false;
    const uint64_t at = abs * bps_;
    if (map_->firstBad(at, bps_, known, &deferred) && deferred && known.offset <= at) {
      // The reader left the rest of a failed read for later: all of it goes to the last pass.
      return (known.end() - at + bps_ - 1) / bps_;
    }
    if (++badRun_ < SectorReader::kSkipAfterBadSectors) return 0;
    // This sector is known bad (the last pass does not ask for it again), and the stretch
    // after it is skipped.
    const uint64_t leave = 1 + step_;
    step_ = std::min(most_, step_ * 2);
    badRun_ = 0;
    return leave;
  }

 private:
  uint64_t first_, most_, step_;
  uint32_t bps_;
  std::shared_ptr<BadSectorMap> map_;
  uint32_t badRun_ = 0;
};

// The time a sweep has left, from its speed since it began, worked out again every 5 s.
class RemainingTime {
 public:
  RemainingTime(uint64_t scannedAtStart, uint32_t bps)
      : started_(std::chrono::steady_clock::now()),
        last_(started_),
        from_(scannedAtStart),
        bps_(bps) {}
  void update(std::chrono::steady_clock::time_point now, uint64_t scanned, uint64_t total,
              int32_t& remaining) {
    if (now - last_ < std::chrono::milliseconds(5000)) return;
    last_ = now;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
    uint64_t speed = (scanned - from_) * bps_ / static_cast<uint64_t>(secs > 0 ? secs : 1);
    if (speed == 0) speed = 1;
    remaining = static_cast<int32_t>(
        std::min<uint64_t>((total > scanned ? total - scanned : 0) * bps_ / speed, INT32_MAX));
  }

 private:
  std::chrono::steady_clock::time_point started_, last_;
  uint64_t from_;
  uint32_t bps_;
};

}  // namespace

int32_t CProfessionalRecovery::OpenSource(SectorReader& reader) const {
  if (sourceMaker_) {
    reader.Attach(sourceMaker_(), reader_.totalSectors(), reader_.deviceSectorSize());
    return kOk;
  }
  return imagePath_.empty() ? reader.OpenDiskReader(diskNumber_)
                            : reader.OpenImageReader(imagePath_);
}

int32_t CProfessionalRecovery::OpenSweepSources(SweepSources& out) const {
  if (const int32_t rc = OpenSource(out.first); rc != kOk) return rc;
  // A run of bad sectors leaves the rest of the failed read for later instead of being asked
  // for sector by sector now; the sweep skips it and comes back at the region's end.
  auto shape = [](SectorReader& r) {
    r.setMaxCallBytes(kSweepReadBytes);
    r.setSkipAhead(true);
  };
  shape(out.first);
  out.all = {&out.first};
  // An image file is read by several threads side by side: a page-cached one is bound by the
  // kernel's copy on one core otherwise. A device keeps one reader, in order (a card or a
  // stick serves one request at a time, and a disk would seek between them).
  if (sourceMaker_ || imagePath_.empty()) return kOk;
  // One reader for every four processors: reading wants a core only while it copies.
  const unsigned wanted = readThreads_ > 0 ? static_cast<unsigned>(readThreads_)
                                           : std::clamp(UsableCores() / 4, 1u, kMostSweepReaders);
  while (out.all.size() < wanted) {
    auto r = std::make_unique<SectorReader>();
    if (r->OpenImageReader(imagePath_) != kOk) break;
    r->setBadSectors(out.first.badSectors());
    shape(*r);
    out.all.push_back(r.get());
    out.more.push_back(std::move(r));
  }
  return kOk;
}

std::unique_ptr<MeasureAhead> CProfessionalRecovery::StartWalksAhead(SweepReader& ring,
                                                                     SectorReader& source,
                                                                     size_t readers) {
  // The carving engine's walks run ahead of the sweep on threads of their own, on the same
  // ring. They repeat the sweep's tests on every sector, to find the candidates and the empty
  // sectors: worth it only with processors to spare for them (on two, the sweep and its reader
  // keep both busy).
  const size_t cores = UsableCores();
  const size_t threads =
      walkThreads_ >= 0
          ? static_cast<size_t>(walkThreads_)
          : (cores > readers + 2 ? std::min(cores - readers - 1, kMostWalkThreads) : 0);
  if (threads == 0) return nullptr;
  const uint32_t bps = bytesPerSector_;
  auto fileSystems = [this, bps](Bytes rest) {
    // The sweep's own tests, in its order, on the bytes alone.
    if (LooksLikeFileRecord(rest.data(), bps)) return true;
    const Bytes sector = rest.first(bps);
    if (PassesSubfolderStartTest(sector.first(std::min<size_t>(bps, 64)))) return true;
    if (IsFatDirectorySector(sector)) return true;
    return parts_.exfat && parts_.exfat.sweep->MayTakeEntrySector(rest, bps);
  };
  return std::make_unique<MeasureAhead>(ring, source, bytesPerSector_,
                                        static_cast<unsigned>(threads), fileSystems);
}

uint64_t CProfessionalRecovery::DeferToLastPass(uint64_t start, uint64_t length,
                                                uint64_t coveredUntil) {
  // The list of stretches is bounded; one that goes on the last still grows.
  if (length == 0 || (skipped_.size() >= kMaxSkippedStretches &&
                      skipped_.back().start + skipped_.back().length != start))
    return 0;
  if (!skipped_.empty() && skipped_.back().start + skipped_.back().length == start)
    skipped_.back().length += length;
  else
    skipped_.push_back({start, length, coveredUntil});
  return length;
}

int32_t CProfessionalRecovery::Sweep(uint64_t total, bool useBitmap, Region region, uint64_t done,
                                     uint64_t scanned, uint64_t filesBase, Region& stoppedAt,
                                     uint64_t& doneAt, uint64_t& scannedAt) {
  SweepSources sources;
  int32_t rc = OpenSweepSources(sources);
  if (rc != kOk) return rc;
  SectorReader& sweepSource = sources.first;
  const std::vector<SectorReader*>& readers = sources.all;
  // A small volume needs no more ring than it has blocks (faulting in 32 MiB for a 1 MiB card
  // would cost more than reading it). What counts is all that is swept, not the first region:
  // on a card whose first free stretch is one deleted photo, that gave a ring of five blocks
  // for the whole card.
  const uint64_t sweptBlocks =
      (std::max(total, region.length) * bytesPerSector_ + kSweepReadBytes - 1) / kSweepReadBytes;
  SweepReader input(readers, bytesPerSector_, kSweepReadBytes,
                    static_cast<size_t>(std::min<uint64_t>(kSweepRingBlocks, sweptBlocks + 4)));
  input.prefault(std::min(UsableCores(), 8u));
  // The last pass reads through a reader of its own (the ring's thread may still be busy with
  // the first pass's read-ahead), sharing the first pass's map of unreadable sectors.
  SectorReader again;
  auto openAgain = [&]() -> int32_t {
    if (again.isOpen()) return kOk;
    const int32_t r = OpenSource(again);
    if (r == kOk) again.setBadSectors(sweepSource.badSectors());
    return r;
  };
  // The carving engine's length rules look at a carved file's bytes in the sweep's ring instead
  // of reading them again, for as long as this sweep runs.
  auto* carver = parts_.carving ? dynamic_cast<CFileTypeRecovery*>(parts_.carving.sweep) : nullptr;
  std::unique_ptr<MeasureAhead> ahead =
      carver ? StartWalksAhead(input, sweepSource, readers.size()) : nullptr;
  // The ring and the answers worked out ahead are lent to the carving context while the first
  // pass of a region runs.
  CarveContext* carving = carver ? &carver->context() : nullptr;
  auto lend = [&](bool on) {
    if (!carving) return;
    carving->window = on ? &input : nullptr;
    carving->measured = on ? ahead.get() : nullptr;
  };
  struct Lease {
    CProfessionalRecovery& sweep;
    std::function<void(bool)> lend;
    ~Lease() {
      lend(false);
      sweep.carveContext_ = nullptr;
    }
  } lease{*this, lend};
  lend(true);
  carveContext_ = carving;
  const auto chunkSectors = static_cast<uint32_t>(kSweepChunkBytes / bytesPerSector_);
  using Clock = std::chrono::steady_clock;
  auto lastCheckpoint = Clock::now();
  RemainingTime estimate(scanned, bytesPerSector_);
  int32_t remaining = -1;
  rc = kOk;
  const uint32_t bps = bytesPerSector_;
  uint64_t lastReadable = UINT64_MAX;  // first sector of the last chunk that could be read

  // The sweep's waits on its ring and on the threads ahead ask the scan's progress callback
  // whether to stop, and say when nothing has moved for a long time.
  bool stalled = false;    // told, and no chunk swept since
  int32_t stopAnswer = 0;  // the callback's answer that stopped the sweep in a wait
  auto progressValue = [&] { return SweepPercent(scanned, total); };
  SweepReader::Watch watch;
  watch.stopRequested = [&] {
    if (!scanCb_) return false;
    const int32_t answer = scanCb_(user_, progressValue(), 100, remaining, scanned, total,
                                   ShownCount(filesBase), stalled ? kProgressStalled : 0);
    if (answer != 0) stopAnswer = answer;
    return answer != 0;
  };
  watch.stalled = [&](const std::string& states) {
    stalled = true;
    DiagnosticLog("The sweep has not moved for " + std::to_string(stallAfter_.count() / 1000) +
                  " s while nothing is read:\n" + states +
                  (ahead ? ahead->describe() : std::string()));
  };
  watch.stallAfter = stallAfter_;
  input.setWatch(std::move(watch));
  // The place the job goes on from, kept after every step.
  auto keep = [&] {
    stoppedAt = region;
    doneAt = done;
    scannedAt = scanned;
  };
  // Where the sweep is when a wait ended by a Stop: the job goes on from there.
  auto stoppedInWait = [&] {
    keep();
    return stopAnswer != 0 ? stopAnswer : kCancelled;
  };
  BadRunSkip skip(chunkSectors, partLength_, bps, sweepSource.badSectors());

  while (region.length != 0) {
    input.setLimit(partStart_ + region.start + region.length);
    while (done < region.length) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunkSectors, region.length - done));
      const uint64_t abs = partStart_ + region.start + done;
      uint32_t got = 0;
      const uint8_t* data = input.chunk(abs, n, got);
      if (input.cancelled()) return stoppedInWait();
      stalled = false;
      uint64_t files = RecordCount() + filesBase;
      int64_t excess = 0;
      if (got > 0) {
        excess = ClassifyChunk(data, got, abs, scanned, total, remaining, files, rc);
        lastReadable = abs;
      } else if (lastReadable != UINT64_MAX && !SectorReadable(reader_, lastReadable, bps)) {
        // A sector that was read a moment ago cannot be read now: the device is gone
        // (unplugged, or failed as a whole), not just bad here. Sweeping on would only mark
        // the rest as done; the job keeps this chunk as the place to go on from.
        keep();
        return kNotReady;
      }
      // A chunk read in full moves on by its length and what a carve stepped over; one that
      // stopped at an unreadable sector goes on right there, and the unreadable sector itself
      // is stepped over alone, so that a bad sector costs nothing but itself.
      int64_t step = got == n ? static_cast<int64_t>(n) + excess
                              : (got > 0 ? static_cast<int64_t>(got) + excess : 1);
      if (step < 1) step = 1;
      // Sectors left for the last pass: skipped now, swept (and counted) at the region's end.
      const uint64_t leave = skip.after(got > 0, abs);
      const uint64_t left = region.length - done;
      if (const uint64_t deferred = DeferToLastPass(region.start + done, std::min(leave, left),
                                                    carving ? carving->coveredUntil : 0)) {
        done += deferred;
      } else {
        const uint64_t advance = std::min<uint64_t>(static_cast<uint64_t>(step), left);
        done += advance;
        scanned += advance;
      }
      const auto now = Clock::now();
      estimate.update(now, scanned, total, remaining);
      keep();
      if (rc == kCancelled) return rc;
      // A Stop that came while a carve waited on the ring ends the sweep here, as a Stop seen
      // by the carve's own progress does.
      if (input.cancelled()) return stoppedInWait();
      if (scanCb_) {
        int32_t answer = scanCb_(user_, progressValue(), 100, remaining, scanned, total,
                                 ShownCount(filesBase), 0);
        if (answer != 0) return answer;
      }
      if (now - lastCheckpoint >= checkpointEvery_) {
        lastCheckpoint = now;
        SaveJob(region, done, scanned, RecordCount() + filesBase);
      }
    }
    // The quick pass leaves what the first pass skipped ahead of: it stays deferred in the
    // device's map (kept with the job), unread and reported as such.
    if (quickPass_) skipped_.clear();
    // The region's last pass: what its first pass skipped ahead of.
    if (!skipped_.empty()) {
      rc = openAgain();
      if (rc != kOk) return rc;
      const uint64_t coveredUntil = carving ? carving->coveredUntil : 0;
      lend(false);  // the ring is the first pass's
      rc = SweepSkipped(again, carving, region, total, filesBase, scanned, remaining);
      lend(true);
      if (carving) carving->coveredUntil = coveredUntil;  // the first pass goes on from where it was
      stoppedAt = region;
      doneAt = region.length;
      scannedAt = scanned;
      if (rc != kOk) return rc;
    }
    // The next region.
    if (!useBitmap) {
      region = {region.start + region.length, 0};
    } else {
      uint64_t pos = region.start + region.length, len = 0;
      if (fast_->NextFreeExtent(pos, len) != 1) len = 0;
      region = {pos, len};
    }
    done = 0;
    stoppedAt = region;
    doneAt = 0;
  }
  return kOk;
}

int32_t CProfessionalRecovery::SweepSkipped(SectorReader& again, CarveContext* carving,
                                            Region region, uint64_t total, uint64_t filesBase,
                                            uint64_t& scanned, int32_t remaining) {
  const uint32_t bps = bytesPerSector_;
  const auto pieceSectors = static_cast<uint32_t>(kSweepChunkBytes / bps);
  std::vector<uint8_t> buf(static_cast<size_t>(pieceSectors) * bps);
  std::vector<uint8_t> ok(pieceSectors);
  uint64_t pieceStart = 0;
  uint32_t pieceLen = 0;  // the piece read last: [pieceStart, pieceStart + pieceLen)
  auto lastCheckpoint = std::chrono::steady_clock::now();
  int32_t rc = kOk;
  while (!skipped_.empty()) {
    const uint64_t at = skipped_.front().start;
    // The carving goes on from where it was when the first pass reached this place.
    if (carving) carving->coveredUntil = skipped_.front().coveredUntil;
    if (at < pieceStart || at >= pieceStart + pieceLen) {
      // The next piece starts here: the sweep only goes forward, so no sector is read again
      // for a second piece. Every sector of it is asked for once (the map answers the known
      // bad ones), and is then read from what the reader kept aside.
      pieceStart = at;
      pieceLen = static_cast<uint32_t>(std::min<uint64_t>(pieceSectors, skipped_.front().length));
      const uint64_t abs = partStart_ + pieceStart;
      if (again.ReadAgain(abs * bps, uint64_t{pieceLen} * bps) != kOk) return kNotReady;
      for (uint32_t i = 0; i < pieceLen;) {
        uint64_t got = 0;
        again.ReadSectors(pieceLen - i, buf.data() + static_cast<size_t>(i) * bps, abs + i, bps,
                          &got);
        std::fill_n(ok.begin() + i, got, 1);
        i += static_cast<uint32_t>(got);
        if (i < pieceLen) ok[i++] = 0;
      }
    }
    const auto off = static_cast<uint32_t>(at - pieceStart);
    int64_t step = 1;
    if (ok[off]) {
      uint32_t readable = 0;
      while (off + readable < pieceLen && ok[off + readable]) ++readable;
      uint64_t files = RecordCount() + filesBase;
      const int64_t excess =
          ClassifyChunk(buf.data() + static_cast<size_t>(off) * bps, readable, partStart_ + at,
                        scanned, total, remaining, files, rc);
      step = std::max<int64_t>(1, static_cast<int64_t>(readable) + excess);
    }
    // A carve that runs on past the stretch ends with it: what follows was swept already.
    const uint64_t advance = std::min<uint64_t>(static_cast<uint64_t>(step), skipped_.front().length);
    skipped_.front().start += advance;
    skipped_.front().length -= advance;
    if (carving) skipped_.front().coveredUntil = carving->coveredUntil;
    if (skipped_.front().length == 0) skipped_.erase(skipped_.begin());
    scanned += advance;
    if (rc == kCancelled) return rc;
    if (scanCb_) {
      const int32_t answer = scanCb_(user_, SweepPercent(scanned, total), 100, remaining, scanned,
                                     total, ShownCount(filesBase), kProgressLastPass);
      if (answer != 0) return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheckpoint >= checkpointEvery_) {
      lastCheckpoint = now;
      SaveJob(region, region.length, scanned, RecordCount() + filesBase);
    }
  }
  return kOk;
}

int64_t CProfessionalRecovery::ClassifyChunk(const uint8_t* chunk, uint32_t sectors,
                                             uint64_t absFirst, uint64_t scanned, uint64_t total,
                                             int32_t remaining, uint64_t& filesFound,
                                             int32_t& rc) {
  const uint32_t bps = bytesPerSector_;
  const uint32_t r = RecordBytes(bps);
  uint64_t i = 0;
  while (i < sectors) {
    const uint8_t* s = chunk + i * bps;
    const uint64_t abs = absFirst + i;
    // Every test starts at a sector's first bytes: ask for them a few sectors ahead, so that
    // the sweep does not wait on memory for each sector in turn.
    if (i + 8 < sectors) __builtin_prefetch(s + 8 * bps);
    // Sectors the threads ahead found nothing in are stepped over, as a carve that found
    // nothing leaves the carving state.
    if (MeasureAhead* ahead = carveContext_ ? carveContext_->measured : nullptr) {
      const uint32_t inert = ahead->inertRun(abs, static_cast<uint32_t>(sectors - i));
      if (inert > 0) {
        i += inert;
        carveContext_->passedEmptySector();
        continue;
      }
    }
    if (LooksLikeFileRecord(s, bps)) {
      const uint8_t* record = s;
      size_t recordLen = static_cast<size_t>(sectors - i) * bps;
      if (recordLen < r) {
        // The record runs past what this chunk holds: read it from the disk.
        recordBuf_.assign(kRecordReadBytes, 0);
        size_t got = 0;
        reader_.ReadBytes(recordBuf_.data(), kRecordReadBytes, abs * bps, &got);
        if (got < r) {
          recordBuf_.resize(std::max<size_t>(got, recordLen));
          std::copy(s, s + recordLen, recordBuf_.begin());
        }
        record = recordBuf_.data();
        recordLen = std::max<size_t>(got, recordLen);
      }
      const bool isDirectory = (le16(Bytes(s, bps), 0x16) & 0x02) != 0;
      if (!isDirectory && parts_.ntfs) {
        // The same bytes a resumed scan reads back for this record: one 8 KiB block.
        parts_.ntfs.sweep->AddFileRecord(record, std::min(recordLen, kRecordReadBytes), abs);
        Journal(kJournalRecord, abs);
      }
      ++i;
      continue;
    }
    const Bytes sector(s, bps);
    if (PassesSubfolderStartTest(sector.first(std::min<size_t>(bps, 64)))) {
      if (parts_.fat) {
        parts_.fat.sweep->AddSubfolderStart(sector, abs);
        Journal(kJournalSubfolder, abs);
      }
      ++i;
      continue;
    }
    if (IsFatDirectorySector(sector)) {
      if (parts_.fat) {
        parts_.fat.sweep->AddDirectorySector(sector, abs);
        Journal(kJournalDirectory, abs);
      }
      ++i;
      continue;
    }
    if (parts_.exfat &&
        parts_.exfat.sweep->AddEntrySector(Bytes(s, static_cast<size_t>(sectors - i) * bps), bps,
                                           abs)) {
      Journal(kJournalExFatEntries, abs);
      ++i;
      continue;
    }
    uint64_t consumed = 1;
    if (parts_.carving) {
      int32_t res = parts_.carving.sweep->examineSector(
          bps, s, static_cast<size_t>(sectors - i) * bps, abs, scanned + i, total, remaining,
          reader_, consumed, filesFound);
      // A carve from where a file the first stage found begins is that file, listed once.
      if (res == kOk && std::binary_search(fastStarts_.begin(), fastStarts_.end(), abs))
        ++notListed_;
      if (res == kCancelled) {
        rc = kCancelled;
        return static_cast<int64_t>(i + 1) - static_cast<int64_t>(sectors);
      }
      if (consumed == 0) consumed = 1;
    }
    i += consumed;
  }
  return static_cast<int64_t>(i) - static_cast<int64_t>(sectors);
}

uint32_t CProfessionalRecovery::VolumeClusterBytes() const {
  if (parts_.fat && parts_.fat.sweep->ClusterBytes()) return parts_.fat.sweep->ClusterBytes();
  if (parts_.exfat && parts_.exfat.sweep->ClusterBytes()) return parts_.exfat.sweep->ClusterBytes();
  if (parts_.ntfs) return parts_.ntfs.sweep->ClusterBytes();
  return 0;
}

IFileRecoveryParse* CProfessionalRecovery::EngineFor(const FoundFile& record) const {
  switch (record.sourceKind) {
    case kSourceFastNtfs:
    case kSourceFastFat:
    case kSourceFastExFat:
    case kSourceFastExt: return fast_.get();
    case kSourceFormattedExFat: return parts_.exfat.engine.get();
    case kSourceFormattedNtfs: return parts_.ntfs.engine.get();
    case kSourceFormattedFat: return parts_.fat.engine.get();
    case kSourceCarving: return parts_.carving.engine.get();
    default: return nullptr;
  }
}

std::vector<IFileRecoveryParse*> CProfessionalRecovery::AllEngines() const {
  std::vector<IFileRecoveryParse*> out;
  for (IFileRecoveryParse* e : {fast_.get(), parts_.fat.engine.get(),
                                parts_.ntfs.engine.get(), parts_.exfat.engine.get(),
                                parts_.carving.engine.get()})
    if (e) out.push_back(e);
  return out;
}

int32_t CProfessionalRecovery::ListChildren(const FoundFile* folder, uint32_t depth,
                                            std::vector<FoundFile>& out) {
  if (!folder) {
    if (depth != 0) return kInvalidParameter;
    std::vector<FoundFile> all;
    for (IFileRecoveryParse* e : AllEngines()) {
      std::vector<FoundFile> part;  // each engine's own list: an engine may start from empty
      e->ListChildren(nullptr, 0, part);
      all.insert(all.end(), part.begin(), part.end());
    }
    ScanLog::SortForListing(all);
    out.insert(out.end(), all.begin(), all.end());
    return kOk;
  }
  if (folder->sourceKind == kSourceCarving) return kOk;
  IFileRecoveryParse* e = EngineFor(*folder);
  if (!e) return kOk;
  std::vector<FoundFile> list;
  int32_t rc = e->ListChildren(folder, depth, list);
  ScanLog::SortForListing(list);
  out.insert(out.end(), list.begin(), list.end());
  return rc;
}

int32_t CProfessionalRecovery::CountFiles(const FoundFile* folder, uint32_t depth,
                                          uint32_t& count) {
  count = 0;
  if (!folder) {
    for (IFileRecoveryParse* e : AllEngines()) {
      uint32_t c = 0;
      if (e->CountFiles(nullptr, 0, c) == kOk) count += c;
    }
    return kOk;
  }
  if (folder->sourceKind == kSourceCarving) return kOk;
  IFileRecoveryParse* e = EngineFor(*folder);
  return e ? e->CountFiles(folder, depth, count) : kOk;
}

uint64_t CProfessionalRecovery::RecordCount() {
  uint64_t n = 0;
  for (IFileRecoveryParse* e : AllEngines()) n += e->RecordCount();
  return n;
}

int32_t CProfessionalRecovery::GetRecordPath(const FoundFile& record, std::string& path) {
  if (record.sourceKind == kSourceCarving) return kOk;
  IFileRecoveryParse* e = EngineFor(record);
  return e ? e->GetRecordPath(record, path) : kOk;
}

int32_t CProfessionalRecovery::Recover(const FoundFile& record, const std::string& destinationPath,
                                       uint32_t baseDepth) {
  IFileRecoveryParse* e = EngineFor(record);
  return e ? e->Recover(record, destinationPath, baseDepth) : kOk;
}

int32_t CProfessionalRecovery::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  IFileRecoveryParse* e = EngineFor(record);
  if (!e) {
    out.clear();
    return kNotSupported;
  }
  return e->FileExtents(record, out);
}

int32_t CProfessionalRecovery::ReadFileData(const FoundFile* record, std::string& tempPath,
                                            uint8_t* buffer, uint32_t& byteCount,
                                            DataProgressCallback progress, void* user) {
  if (!record) return kInvalidParameter;
  IFileRecoveryParse* e = EngineFor(*record);
  return e ? e->ReadFileData(record, tempPath, buffer, byteCount, progress, user) : kOk;
}

int32_t CProfessionalRecovery::SetLogCallback(LogProgressCallback callback, void* user) {
  logCb_ = callback;
  logUser_ = user;
  for (IFileRecoveryParse* e : AllEngines()) e->SetLogCallback(callback, user);
  return kOk;
}

int32_t CProfessionalRecovery::ListByExtensions(const std::string& pattern,
                                                std::vector<FoundFile>& out) {
  std::vector<FoundFile> result;
  const int32_t rc = VisitByExtensions(pattern, [&](const FoundFile& f) {
    result.push_back(f);
    return 0;
  });
  ScanLog::SortForListing(result);
  out.insert(out.end(), result.begin(), result.end());
  return rc;
}

namespace {

// Streams an engine's listing: record by record where it can, else through its list.
int32_t VisitEngine(IFileRecoveryParse* e, const std::string& pattern, const RecordVisitor& visit) {
  if (!e) return kOk;
  if (auto* stream = dynamic_cast<IRecordStream*>(e)) return stream->VisitByExtensions(pattern, visit);
  std::vector<FoundFile> part;
  e->ListByExtensions(pattern, part);
  for (const FoundFile& f : part)
    if (int32_t answer = visit(f); answer != 0) return answer;
  return kOk;
}

// A file-system record's place, extension and size: the sweep's copy of a file the
// deleted-files stage found has the same three.
struct Placed {
  uint64_t sector, size;
  std::string ext;
  bool operator==(const Placed&) const = default;
};
struct PlacedHash {
  size_t operator()(const Placed& p) const {
    return std::hash<uint64_t>()(p.sector * 0x9E3779B97F4A7C15ull ^ p.size) ^
           std::hash<std::string>()(p.ext);
  }
};

}  // namespace

// Where a file-system record's data begins (false when that is not known).
bool CProfessionalRecovery::FirstSectorOf(const FoundFile& f, uint64_t& sector) {
  const uint32_t bps = bytesPerSector_;
  if (f.isFolder) return false;
  if (f.sourceKind == kSourceFastNtfs || f.sourceKind == kSourceFormattedNtfs)
    return parts_.ntfs && parts_.ntfs.sweep->FirstDataSector(f, sector);
  if (f.sourceKind == kSourceFastExt) {
    // ext keeps where each found file's data lies: its first piece.
    std::vector<FileExtent> runs;
    if (!fast_ || bps == 0 || fast_->FileExtents(f, runs) != kOk || runs.empty() ||
        runs[0].kind != FileExtent::kPlaced)
      return false;
    sector = runs[0].imageOffset / bps;
    return true;
  }
  if (f.sourceKind != kSourceFastFat && f.sourceKind != kSourceFormattedFat &&
      f.sourceKind != kSourceFastExFat && f.sourceKind != kSourceFormattedExFat)
    return false;
  if (f.clusterBytes == kNoClusterSize || bps == 0) return false;
  if (f.firstUnit != 0)
    sector = uint64_t{f.clusterBytes} / bps * (f.firstUnit - 2) + f.volumeStart + f.dataAreaStart;
  else
    sector = f.volumeStart + f.dataAreaStart - 32;
  return true;
}

// The first stage's files as the listing will give them: where each one's data begins (a carve
// from there is the same file) and how many of its records are not listed (folders). The
// count the sweep shows leaves both out, so that it does not run ahead of the listing.
void CProfessionalRecovery::NoteFastFiles() {
  fastStarts_.clear();
  notListed_ = 0;
  if (!fast_) return;
  uint64_t listed = 0;
  VisitEngine(fast_.get(), typePattern({}) + "|*.other", [&](const FoundFile& f) {
    ++listed;
    if (uint64_t sector = 0; FirstSectorOf(f, sector)) fastStarts_.push_back(sector);
    return 0;
  });
  std::sort(fastStarts_.begin(), fastStarts_.end());
  fastStarts_.erase(std::unique(fastStarts_.begin(), fastStarts_.end()), fastStarts_.end());
  const uint64_t all = fast_->RecordCount();
  notListed_ = all > listed ? all - listed : 0;
}

uint64_t CProfessionalRecovery::ShownCount(uint64_t filesBase) {
  const uint64_t raw = RecordCount() + filesBase;
  return raw > notListed_ ? raw - notListed_ : 0;
}

int32_t CProfessionalRecovery::VisitByExtensions(const std::string& pattern,
                                                 const RecordVisitor& visit) {
  // Where each file-system record's data begins, so that a carved copy of the same file (or
  // the thumbnail a camera keeps beside it) is not listed twice.
  auto firstSectorOf = [&](const FoundFile& f, uint64_t& sector) {
    return FirstSectorOf(f, sector);
  };
  const std::array<IFileRecoveryParse*, 4> engines{fast_.get(), parts_.fat.engine.get(),
                                                   parts_.ntfs.engine.get(),
                                                   parts_.exfat.engine.get()};
  // Pass one: the first sectors of every file-system record (kept by its place in the
  // listing, which the second pass walks in the same order, so that no NTFS record is read
  // twice), and the deleted-files stage's files.
  constexpr uint64_t kUnknown = ~uint64_t{0};
  std::array<std::vector<uint64_t>, 4> sectorAt;
  // What starts at a sector: the file-system record's extension, and whether its content
  // check passed.
  struct Start {
    std::string ext;
    bool signatureOk = false;
  };
  std::unordered_map<uint64_t, Start> firstSectors;
  // A file the deleted-files stage found is found again by the sweep when its deleted folder's
  // clusters lie in the free space: the sweep's copy (in a LostFolder, without the folder's
  // name) is the same file, and is left out.
  std::unordered_set<Placed, PlacedHash> fastFiles;
  // A listing stopped by its progress callback (a cancel) still gives what it listed, as every
  // engine's listing does; only the visitor's own answer ends the walk.
  for (size_t k = 0; k < engines.size(); ++k) {
    VisitEngine(engines[k], pattern, [&](const FoundFile& f) {
      uint64_t sector = 0;
      const bool known = firstSectorOf(f, sector);
      sectorAt[k].push_back(known ? sector : kUnknown);
      if (!known) return 0;
      std::string ext = ExtensionOf(RecordName(f));
      if (f.sourceKind == kSourceFastFat || f.sourceKind == kSourceFastNtfs ||
          f.sourceKind == kSourceFastExFat || f.sourceKind == kSourceFastExt)
        fastFiles.insert({sector, uint64_t{f.fileSize}, ext});
      firstSectors[sector] = {std::move(ext), SignatureOk(f)};
      return 0;
    });
  }
  int32_t stop = kOk;
  // Pass two: every record but the sweep's copies of the first stage's files, then the
  // carved files that no file-system record already stands for.
  for (size_t k = 0; k < engines.size() && stop == kOk; ++k) {
    size_t at = 0;
    VisitEngine(engines[k], pattern, [&](const FoundFile& f) {
      const bool swept = f.sourceKind == kSourceFormattedFat ||
                         f.sourceKind == kSourceFormattedNtfs ||
                         f.sourceKind == kSourceFormattedExFat;
      const uint64_t sector = at < sectorAt[k].size() ? sectorAt[k][at] : kUnknown;
      ++at;
      if (swept && sector != kUnknown &&
          fastFiles.count({sector, uint64_t{f.fileSize}, ExtensionOf(RecordName(f))}))
        return 0;
      stop = visit(f);
      return stop;
    });
  }
  if (parts_.carving && stop == kOk) {
    VisitEngine(parts_.carving.engine.get(), pattern, [&](const FoundFile& c) {
      const uint64_t location = c.locationSector;  // a packed field: no reference to it
      // A carve from the first sector of a file the file system knows is that file, whatever
      // its name's extension says (a JPEG named .hmm): the file system's record, with its name,
      // folder, times and exact size, stands for both. Only where that file's own content
      // check failed (its clusters hold something else now) is the carve another file.
      auto it = firstSectors.find(location);
      if (it != firstSectors.end()) {
        const std::string ext = ExtensionOf(RecordName(c));
        if (it->second.signatureOk || it->second.ext == ext ||
            (it->second.ext == "thm" && ext == "jpg"))
          return 0;
      }
      stop = visit(c);
      return stop;
    });
  }
  return stop;
}

int32_t CProfessionalRecovery::ReadRecord(uint32_t sourceKind, uint32_t recordId, FoundFile& out) {
  FoundFile probe{};
  probe.sourceKind = sourceKind;
  auto* stream = dynamic_cast<IRecordStream*>(EngineFor(probe));
  return stream ? stream->ReadRecord(sourceKind, recordId, out) : kInvalidParameter;
}

}  // namespace kestrune
