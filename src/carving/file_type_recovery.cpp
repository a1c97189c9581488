// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/file_type_recovery.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "carving/file_bytes.h"
#include "carving/fragment_search.h"
#include "carving/sound_prefix.h"
#include "storage/block_cache.h"
#include "carving/layout_check.h"
#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {
// How far the compressed data of a file that stays incomplete is decoded for its sure part.
constexpr uint64_t kSoundLimit = 64ull << 20;
// The blocks the search after the sweep keeps of what it read.
constexpr uint64_t kSearchCacheBytes = 128ull << 20;

using namespace carving;

// The part of a broken file's contiguous read that other files' pieces may not start in: its
// walk may have passed over some bytes of what follows it before it told the break.
uint64_t SureClaim(uint64_t length, uint32_t sectorSize) {
  constexpr uint64_t kUnit = 4096;
  const uint64_t sure = length / kUnit * kUnit;
  return std::max<uint64_t>(sure, std::min<uint64_t>(length, sectorSize));
}

// One broken file to follow, and what its search found.
struct Follow {
  uint32_t id = 0;
  int type = 0;
  uint64_t start = 0, size = 0, maximum = 0;
  bool noProbe = false;    // no check for its type: left as it is
  bool readWhole = false;  // its contiguous read is whole after all: left as it is
  bool searched = false;   // the search ran to its end (not stopped, budget left)
  uint64_t sure = 0;       // the sure first part of its contiguous read
  uint64_t checked = 0;    // bytes its probe checked, for the budget of all files
  FragmentResult result;
};

// The check of a file's contiguous read and, when `search`, the search for its pieces; on
// any thread, with a reader of its own (`claims` is only read).
void RunFollow(Follow& t, SectorReader& reader, uint32_t ss, const Claims& claims,
               FragmentOptions options, bool search) {
  auto probe = MakeLayoutProbe(reader, ss, t.type, nullptr, nullptr);
  if (!probe) {
    t.noProbe = true;
    return;
  }
  options.maximum = t.maximum;
  // Where the contiguous read proved not to be the file's.
  const LayoutCheck first =
      probe->check({StoredRun{t.start, t.size + 2ull * FileBytes::kWindowBytes}});
  if (first.verdict == Layout::kWhole) {
    t.readWhole = true;
    return;
  }
  const uint64_t brokenAt = first.verdict == Layout::kBroken ? first.validBytes : t.size;
  t.sure = SurePart(*probe, brokenAt, options);
  if (!search) return;
  t.result = FollowFragments(reader, *probe, t.start, brokenAt, claims, options, first.reach);
  t.checked = probe->bytesChecked();
  t.searched = !t.result.stopped;
}

// Files searched at once, whatever the number of threads, so that the findings are the same
// on every machine: the files of a batch are searched against the claims as they stood before
// it, and their findings taken in order.
constexpr size_t kFollowBatch = 16;

// Follows `tasks` in batches on `threads` threads. `take` is given each task in order on this
// thread; false means another file of the batch took pieces of its layout, and it is searched
// again here. `asked` asks the front end whether to stop, on this thread only; the threads
// see `stopping`.
template <typename Attach, typename Take, typename Ask>
void FollowInBatches(std::vector<Follow>& tasks, uint32_t threads, Attach attach, Claims& claims,
                     const FragmentOptions& options, uint64_t allBudget, uint64_t& allChecked,
                     Take take, Ask asked, std::atomic<bool>& stopping) {
  SectorReader own;
  attach(own);
  const uint32_t ss = own.deviceSectorSize() ? own.deviceSectorSize() : 512;
  // On this thread alone, the front end is asked directly.
  FragmentOptions here = options;
  here.stopRequested = [&] {
    if (asked()) stopping = true;
    return stopping.load();
  };
  for (size_t b = 0; b < tasks.size() && !stopping; b += kFollowBatch) {
    const size_t end = std::min(tasks.size(), b + kFollowBatch);
    const bool search = allChecked < allBudget;
    // (A batch may go past the budget of all files by what its files check: each is bounded.)
    const size_t workers = std::min<size_t>(threads, end - b);
    if (workers <= 1) {
      for (size_t i = b; i < end && !here.stopRequested(); ++i)
        RunFollow(tasks[i], own, ss, claims, here, search);
    } else {
      std::atomic<size_t> next{b};
      std::mutex mu;
      std::condition_variable finished;
      size_t done = 0;  // guarded by mu
      std::vector<std::thread> pool;
      for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
          SectorReader reader;
          attach(reader);
          for (size_t i = next++; i < end && !stopping; i = next++) {
            RunFollow(tasks[i], reader, ss, claims, options, search);
            const std::lock_guard<std::mutex> hold(mu);
            ++done;
            finished.notify_one();
          }
        });
      }
      // The front end is asked from here while the threads search, every 20 ms at most.
      {
        std::unique_lock<std::mutex> lock(mu);
        while (done < end - b && !stopping) {
          if (finished.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout &&
              done < end - b) {
            lock.unlock();
            if (asked()) stopping = true;
            lock.lock();
          }
        }
      }
      for (std::thread& t : pool) t.join();
    }
    if (stopping) break;
    Claims taken;  // what the files of this batch took so far
    for (size_t i = b; i < end; ++i) {
      Follow& t = tasks[i];
      if (t.result.whole) {
        bool apart = true;
        for (const StoredRun& run : t.result.runs)
          apart = apart && !taken.overlaps(run.offset, run.offset + run.length);
        if (!apart) {
          // Sought again with the pieces of the files before it claimed.
          Follow again;
          again.id = t.id, again.type = t.type, again.start = t.start, again.size = t.size;
          again.maximum = t.maximum;
          RunFollow(again, own, ss, claims, here, true);
          allChecked += again.checked;
          t = std::move(again);
        }
      }
      if (search) allChecked += t.checked;
      if (!take(t)) continue;
      if (t.result.whole) {
        for (const StoredRun& run : t.result.runs) taken.add(run.offset, run.offset + run.length);
        taken.seal();
      }
    }
  }
}

bool Followable(const FoundFile& f) {
  return !SignatureOk(f) && !ContentIncomplete(f) && !ContentRebuilt(f) && f.fileSize > 0 &&
         WalkForType(TypeForName(RecordName(f))) != nullptr;
}

}  // namespace

CFileTypeRecovery::~CFileTypeRecovery() {
  if (log_) log_->closeLog();
  reader_.Close();
}

// The log is opened whatever the reader's result, but only the reader's result is returned.
int32_t CFileTypeRecovery::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  driveLetter_ = driveLetter;
  firstSector_ = 0;
  const int32_t rc = reader_.OpenImageReader(imagePath);
  OpenLog(MakeLogName(kLogPrefix, 0));
  return rc;
}

int32_t CFileTypeRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                         uint64_t sectorCount, uint16_t driveLetter) {
  diskNumber_ = diskNumber;
  firstSector_ = firstSector;
  sectorCount_ = sectorCount;
  driveLetter_ = driveLetter;
  const int32_t rc = reader_.OpenDiskReader(diskNumber);
  OpenLog(MakeLogName(kLogPrefix, firstSector));
  return rc;
}

// Both the reader and the log are opened before either result is looked at; when both fail, the
// reader's error is the one returned.
int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber,
                                               const std::string& logName,
                                               uint16_t driveLetter) {
  driveLetter_ = driveLetter;
  setSectorSize(sectorSize);
  diskNumber_ = diskNumber;
  const int32_t rc = reader_.OpenDiskReader(diskNumber);
  const int32_t logRc = OpenLog(logName);
  return rc != kOk ? rc : logRc;
}

int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, const std::string& logName,
                                               uint16_t driveLetter,
                                               const std::string& imagePath) {
  driveLetter_ = driveLetter;
  setSectorSize(sectorSize);
  const int32_t rc = reader_.OpenImageReader(imagePath);
  const int32_t logRc = OpenLog(logName);
  return rc != kOk ? rc : logRc;
}

int32_t CFileTypeRecovery::startCarvingWithLog(uint32_t sectorSize, uint32_t diskNumber,
                                               const char* logName, uint16_t driveLetter,
                                               const std::string& imagePath) {
  // An empty image path selects the disk form in both branches. The fresh-log disk form passes
  // sector 0 as the start, which also goes into the new log's name.
  if (!logName) {  // the resumed job had no carving log yet: start one
    setSectorSize(sectorSize);
    return imagePath.empty() ? OpenPartition(diskNumber, 0, 0, driveLetter)
                             : OpenImage(imagePath, driveLetter);
  }
  return imagePath.empty() ? startCarvingWithLog(sectorSize, diskNumber, std::string(logName),
                                                 driveLetter)
                           : startCarvingWithLog(sectorSize, std::string(logName), driveLetter,
                                                 imagePath);
}

int32_t CFileTypeRecovery::OpenReader(SectorReader reader, const std::string& logFolder,
                                      const std::string& logName, uint16_t driveLetter) {
  // The engine takes over the reader, and the folder is set before the log is opened in it.
  reader_ = std::move(reader);
  driveLetter_ = driveLetter;
  setLogFolder(logFolder);
  return OpenLog(logName);
}

int32_t CFileTypeRecovery::SetCallbacks(ProgressCallback scanProgress,
                                        FileProgressCallback fileProgress, void* user,
                                        uint32_t weight) {
  LoggedEngine::SetCallbacks(scanProgress, fileProgress, user, weight);
  // The carving code sees only the context, so the scan callback, its user pointer and the weight
  // are stored there as well as in the base class.
  ctx_.progress = scanProgress;
  ctx_.progressUser = user;
  ctx_.weight = weight;
  return kOk;
}

void CFileTypeRecovery::resetCarveState() {
  // A range left from an earlier scan would make DetectTs reject a stream that starts inside it
  // while streams are being followed.
  ctx_.tsRanges.clear();
  ctx_.coveredUntil = 0;
}

// When no file is carved or no record can be appended, consumed and filesFound stay as the caller
// set them, which is why consumed must hold 1 beforehand.
int32_t CFileTypeRecovery::examineSector(uint32_t sectorSize, const uint8_t* sector,
                                         size_t length, uint64_t sectorNumber, uint64_t scanned,
                                         uint64_t total, int32_t remainingSeconds,
                                         SectorReader* source, uint64_t& consumed,
                                         uint64_t& filesFound) {
  setSectorSize(sectorSize);
  if (!sector) return kInvalidParameter;
  ClassifyRequest request;
  request.sectorSize = sectorSize;
  request.source = source ? source : &reader_;
  request.sectorNumber = sectorNumber;
  request.scanned = scanned;
  request.total = total;
  request.remainingSeconds = remainingSeconds;
  request.filesFound = filesFound;
  CarvedFile carved;
  const int32_t rc = classifySector(ctx_, Bytes(sector, length), request, carved);
  if (rc != kOk) return rc;

  FoundFile* record = log_ ? log_->appendRecord() : nullptr;
  if (!record) return kInvalidParameter;
  // The id is assigned by the log, so it is saved before the record is zeroed and put back
  // afterwards.
  const uint32_t id = record->recordId;
  std::memset(record, 0, sizeof *record);
  record->driveLetter = driveLetter_;
  record->sourceKind = kSourceCarving;
  record->isFolder = 0;
  record->signatureOk = carved.intact ? 1 : 0;
  record->recordId = id;
  record->firstUnit = 0;
  record->clusterBytes = kNoClusterSize;
  record->fileSize = carved.length;
  record->dataAreaStart = 0;
  record->locationSector = sectorNumber;
  CopyNameField(record->name, sizeof record->name, carved.name);
  log_->addRelation(0, id, 0, nullptr);

  // For these types the sweep moves on by a single sector, so sectors inside the carved range are
  // still examined. For the others it steps over the whole file, rounded up: 1300 bytes with
  // 512-byte sectors consume 3.
  if (LengthFromHeader(carved.type)) {
    consumed = 1;
  } else {
    // Never fewer than one sector, so that an empty carve cannot hold the sweep in place.
    consumed = std::max<uint64_t>(1, (carved.length + sectorSize - 1) / sectorSize);
  }
  ++filesFound;
  return kOk;
}

int32_t CFileTypeRecovery::EndCarvingSweep(uint32_t clusterBytes, uint32_t threads) {
  if (!log_ || !reader_.isOpen()) return kOk;
  const uint32_t ss = sectorSize_;
  const uint64_t total = log_->totalRecords();
  if (total == 0 || total > UINT32_MAX) return kOk;
  // Where every carved file lies, and which of them broke.
  Claims claims;
  std::vector<uint32_t> broken;
  std::vector<StoredRun> runs;
  std::vector<uint64_t> starts;  // of the files with a structure, for their cluster
  FoundFile f{};
  for (uint32_t id = 1; id <= total; ++id) {
    if (log_->readRecord(id, f) != kOk || f.isFolder) continue;
    const uint64_t at = f.locationSector * ss;
    const int type = TypeForName(RecordName(f));
    if (WalkForType(type)) starts.push_back(at);
    if (log_->runsOf(id, runs)) {
      for (const StoredRun& r : runs) claims.add(r.offset, r.offset + r.length);
      continue;
    }
    const bool follow = Followable(f);
    // Only a file whose type checks itself holds its clusters for sure. The others (a length
    // from a header, an end marker, a walk that a wrong piece can pass, or a signature met by
    // chance inside another file's data) hold nothing: a piece may run through them, and the
    // format's own check of that piece decides.
    if (ChecksJoins(type)) claims.add(at, at + (follow ? SureClaim(f.fileSize, ss) : f.fileSize));
    if (follow) broken.push_back(id);
  }
  if (broken.empty()) return kOk;
  claims.seal();
  // The search reads the same places again and again in small pieces: through a cache of
  // blocks, so that a slow device is asked for each place once. The threads of the search
  // share it, each through a reader of its own.
  BlockCacheSource cache(reader_, kSearchCacheBytes);
  auto attach = [&](SectorReader& r) {
    r.Attach(std::make_unique<SourceView>(cache), reader_.totalSectors(),
             reader_.deviceSectorSize());
  };
  SectorReader cached;
  attach(cached);
  // The pictures first: their probe costs only the bytes of each piece tried, and they are
  // most of what is lost in pieces.
  std::stable_partition(broken.begin(), broken.end(), [&](uint32_t id) {
    return log_->readRecord(id, f) == kOk && TypeForName(RecordName(f)) == kTypeJpeg;
  });

  int32_t answer = 0;
  auto stop = [&] {
    if (!ctx_.progress) return false;
    answer = ctx_.progress(ctx_.progressUser, 110, static_cast<int32_t>(ctx_.weight), -1,
                           ctx_.totalToScan, ctx_.totalToScan, total, 0);
    return answer != 0;
  };
  FragmentOptions options;
  options.clusterSizes = {std::max<uint32_t>(ss, 512)};
  // Where the cluster is not known, a piece may end at any sector: the sure part of a file
  // that stays incomplete ends at the last whole sector below its break (a JPEG's decode
  // fails within a few hundred bytes of random data).
  options.sureUnit = options.clusterSizes[0];
  // Where the file system is not known, the files' starts tell the cluster when they all lie
  // on one grid: pieces then begin and end on it too.
  const bool known = clusterBytes >= ss && clusterBytes % ss == 0;
  if (!known) clusterBytes = InferCluster(starts, ss);
  if (known || clusterBytes > ss) {
    options.clusterSizes = {clusterBytes};
    options.clusterKnown = true;
    options.sureUnit = clusterBytes;
  }
  // The threads ask the flag; this thread asks the front end (see FollowInBatches).
  std::atomic<bool> stopping{false};
  options.stopRequested = [&stopping] { return stopping.load(std::memory_order_relaxed); };
  // All files together are not checked for more than a few times the source's bytes: an image
  // full of broken files of one kind ends in a time near that of its sweep.
  const uint64_t sourceBytes = reader_.totalSectors() * reader_.deviceSectorSize();
  const uint64_t allBudget = std::max<uint64_t>(512ull << 20, 4 * sourceBytes);
  uint64_t allChecked = 0;
  // The sure first part of each file, from its contiguous read, for those that stay incomplete.
  std::map<uint32_t, uint64_t> sure;
  // Files rebuilt take their pieces from the others: two more rounds, while files are rebuilt,
  // give the files that broke against them another chance (files intertwined with each other;
  // the files of one batch are searched without each other's pieces claimed).
  for (int round = 0; round < 3 && !broken.empty() && answer == 0; ++round) {
    std::vector<uint32_t> left;
    std::vector<Follow> tasks;
    for (const uint32_t id : broken) {
      if (log_->readRecord(id, f) != kOk) continue;
      const int type = TypeForName(RecordName(f));
      // The later rounds are for the pictures, whose search is cheap.
      if (round > 0 && type != kTypeJpeg) {
        left.push_back(id);
        continue;
      }
      const SignatureEntry* entry = entryForType(type);
      if (!entry || !WalkForType(type)) continue;
      Follow t;
      t.id = id;
      t.type = type;
      t.start = f.locationSector * ss;
      t.size = f.fileSize;
      t.maximum = entry->rule.maximum;
      tasks.push_back(t);
    }
    bool rebuiltAny = false;
    // Whole layouts are taken in the files' order: one whose pieces another file took in the
    // meantime is sought again, with that file's pieces claimed.
    auto take = [&](Follow& t) -> bool {
      if (t.noProbe || t.readWhole) return false;
      sure[t.id] = t.sure;
      if (!t.searched) {
        left.push_back(t.id);
        return false;
      }
      if (t.result.whole) {
        if (log_->readRecord(t.id, f) != kOk) return false;
        f.fileSize = t.result.length;
        f.signatureOk = kContentOk | kContentRebuilt;
        log_->setRuns(t.id, t.result.runs);
        for (const StoredRun& run : t.result.runs) claims.add(run.offset, run.offset + run.length);
        claims.seal();
        rebuiltAny = true;
        log_->rewriteRecord(f);
        return true;
      }
      left.push_back(t.id);
      return false;
    };
    FollowInBatches(
        tasks, threads, attach, claims, options, allBudget, allChecked, take,
        [&] { return stop(); }, stopping);
    if (answer != 0) break;
    broken = std::move(left);
    if (!rebuiltAny) break;
  }
  // What could not be completed keeps its sure first part, marked so.
  for (const uint32_t id : broken) {
    if (answer != 0) break;
    const auto part = sure.find(id);
    if (part == sure.end() || log_->readRecord(id, f) != kOk) continue;
    const uint64_t given = f.fileSize;
    f.fileSize = std::min<uint64_t>(given, std::max<uint64_t>(part->second, 1));
    // Compressed data whose checksums sit at the end of long chunks or members: decoded on
    // from the last checksum that held, to where it stops being the file's.
    const int type = TypeForName(RecordName(f));
    const SignatureEntry* entry = entryForType(type);
    const uint64_t start = f.locationSector * ss;
    uint64_t heldTo = 0;
    if (entry && start < sourceBytes) {
      uint64_t limit = std::min<uint64_t>(sourceBytes - start, kSoundLimit);
      if (entry->rule.maximum) limit = std::min(limit, entry->rule.maximum);
      const uint64_t sound = SoundPrefix(cached, start, limit, type, options.sureUnit, &heldTo);
      if (sound > f.fileSize) f.fileSize = sound;
    }
    // A file begins at a cluster and fills it when it is longer: a file known to go on past
    // its first cluster (or sector, where the cluster is not known) keeps it, though not all
    // of it could be checked. A TIFF is
    // when its header says its first directory lies past it; a compressed file when it decoded
    // as its own past it (a piece ends at a cluster: the first holds all its bytes).
    const uint64_t unit = options.sureUnit;
    if (f.fileSize < unit && start + unit <= sourceBytes) {
      uint8_t head[8];
      size_t got = 0;
      if (type == kTypeTiff && cached.ReadBytes(head, sizeof head, start, &got) == kOk &&
          got == sizeof head) {
        const bool little = head[0] == 'I';
        const uint32_t ifd =
            little ? (head[4] | head[5] << 8 | head[6] << 16 | uint32_t{head[7]} << 24)
                   : (uint32_t{head[4]} << 24 | head[5] << 16 | head[6] << 8 | head[7]);
        if (ifd >= unit) f.fileSize = unit;
      } else if (heldTo >= unit) {
        f.fileSize = unit;
      }
    }
    f.signatureOk = kContentOk | kContentIncomplete;
    log_->rewriteRecord(f);
  }
  const int32_t rc = log_->flush();
  if (answer != 0) return kCancelled;
  return rc;
}

int32_t CFileTypeRecovery::Recover(const FoundFile& record, const std::string& destinationPath,
                                   uint32_t) {
  const std::filesystem::path dest(destinationPath);
  if (dest.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec && !std::filesystem::is_directory(dest.parent_path())) return FromErrno(ec.value());
  }
  // Recovery never overwrites: the writer picks a free name, and a file that appeared there
  // meanwhile is left alone (80).
  return CopyFileData(reader_, record, destinationPath);
}

int32_t CFileTypeRecovery::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  std::vector<StoredRun> runs;
  if (log_ && log_->runsOf(record.recordId, runs)) {
    // A file put together from several places: its pieces, up to its size.
    uint64_t at = 0;
    for (const StoredRun& r : runs) {
      if (at >= record.fileSize) break;
      const uint64_t len = std::min(r.length, record.fileSize - at);
      out.push_back({at, r.offset, len, FileExtent::kPlaced});
      at += len;
    }
    return kOk;
  }
  const uint64_t size = record.fileSize;
  const uint64_t sector = record.locationSector;
  if (sector > UINT64_MAX / sectorSize_) return kInvalidParameter;
  if (size) out.push_back({0, sector * sectorSize_, size, FileExtent::kPlaced});
  return kOk;
}

int32_t CFileTypeRecovery::ReadFileData(const FoundFile* record, std::string& tempPath,
                                        uint8_t* buffer, uint32_t& byteCount,
                                        DataProgressCallback progress, void* user) {
  return PreviewFileData(reader_, record, tempPath, buffer, byteCount, progress, user);
}

}  // namespace kestrune
