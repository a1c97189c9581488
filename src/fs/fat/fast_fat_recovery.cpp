// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/fast_fat_recovery.h"
#include "core/read_damage.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/common/fat_dir_entry.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/long_name.h"

namespace kestrune {

using namespace fat;

namespace {
constexpr uint32_t kDepthReadBytes = 4096;
constexpr int kMaxDepthSteps = 4096;  // deeper than any real tree; ends a ".." loop
constexpr int kMaxAncestorSteps = 4096;
constexpr uint32_t kHighWordTries = 256;
constexpr auto kReportEvery = std::chrono::milliseconds(5000);
}  // namespace

int32_t CFastFatRecovery::OpenReader(SectorReader&& reader, uint64_t firstSector,
                                     uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  AttachVolume(std::move(reader), firstSector, sectorCount, driveLetter);
  return OpenVolume();
}

int32_t CFastFatRecovery::OpenVolume() {
  std::vector<uint8_t> boot(kBootReadBytes);
  if (int32_t e = ReadAbs(partStart_, kBootReadBytes / bps_, boot.data()); e != kOk) return e;
  if (!ParseBootSector(boot, boot_)) return kInvalidParameter;
  if (boot_.bytesPerSector != bps_) {
    // Positions were counted in device sectors; from here on they are in the volume's own.
    uint64_t startBytes = partStart_ * bps_, lengthBytes = partLength_ * bps_;
    bps_ = boot_.bytesPerSector;
    partStart_ = startBytes / bps_;
    partLength_ = lengthBytes / bps_;
  }
  dataStart_ = boot_.dataStart();
  rootCluster_ = boot_.fat32 ? boot_.rootCluster : 0;
  uint64_t count = boot_.clusterCount();
  // A boot sector that claims more sectors than the volume has is held to the volume.
  if (partLength_ > dataStart_)
    count = std::min<uint64_t>(count, (partLength_ - dataStart_) / boot_.sectorsPerCluster);
  else
    count = 0;
  clusterLimit_ = static_cast<uint32_t>(std::min<uint64_t>(count + 2, 0x0FFFFFF7));
  fat_.Attach(&reader_, partStart_ + boot_.fatStart(), boot_.sectorsPerFat, bps_, boot_.fatBits,
              clusterLimit_);
  open_ = true;
  return kOk;
}

uint64_t CFastFatRecovery::ClusterSector(uint32_t c) const {
  if (c < 2) {
    if (!boot_.fat32) return partStart_ + boot_.rootDirStart();
    c = rootCluster_;
  }
  return partStart_ + dataStart_ + uint64_t{c - 2} * boot_.sectorsPerCluster;
}

int32_t CFastFatRecovery::Report(int32_t value, int32_t remaining) {
  if (!scanProgress_) return 0;
  // Files found so far: a live count for the progress line and the scan window.
  const uint64_t files = log_ ? log_->recordCount() : 0;
  return scanProgress_(user_, value, static_cast<int32_t>(weight_), remaining, 0, 0, files, 0);
}

int32_t CFastFatRecovery::Scan(const char* logName) {
  folders_.clear();
  doubtful_.clear();
  claimedTwice_.clear();
  reported_.clear();
  reportedSet_.clear();
  walked_.clear();
  queue_.clear();
  depthCache_.clear();
  deletedFiles_.clear();
  placed_.clear();
  placementsMade_ = false;
  if (logName) return OpenLog(logName);
  if (int32_t e = OpenLog(MakeLogName("Fast", partStart_)); e != kOk) return e;
  if (!open_) return kInvalidParameter;

  queue_.push_back(rootCluster_);
  if (int32_t a = Report(1, -1); a != 0) return a;
  auto last = std::chrono::steady_clock::now();
  int32_t value100 = 1, remaining100 = 100, value9 = 20;
  while (!queue_.empty() || !doubtful_.empty()) {
    std::deque<uint32_t>& from = queue_.empty() ? doubtful_ : queue_;
    uint32_t f = from.front();
    from.pop_front();
    if (!walked_.insert(f).second) continue;
    WalkFolder(f);
    auto now = std::chrono::steady_clock::now();
    if (now - last >= kReportEvery) {
      last = now;
      int32_t a = 0;
      if (weight_ == 100)
        a = Report(++value100, --remaining100);
      else if (weight_ == 9)
        a = Report(++value9, -1);
      if (a != 0) return a;
    }
  }
  if (int32_t a = Report(80, 10); a != 0) return a;
  // Deleted files written around others are read through the clusters that remain; the log
  // keeps their pieces.
  if (int32_t a = PlaceDeletedFiles(true); a != 0) return a;

  // The folders that lost their cluster to another are listed where they were found, with no
  // files (those are the other folder's) and marked overwritten.
  for (const FoundFile& lost : claimedTwice_) MarkReported(lost.recordId);
  for (const FoundFile& lost : claimedTwice_) {
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    const uint32_t id = rec->recordId;
    const uint32_t parent = lost.recordId;
    *rec = lost;
    rec->recordId = id;
    rec->signatureOk = kContentOverwritten;
    // A unit no folder has (not even the FAT12/16 root's 0): its cluster's files are filed
    // under the folder that holds it, and no path runs through this one.
    rec->firstUnit = kNoFolderUnit;
    log_->addRelation(MakeRelationKey(parent, FolderDepth(parent)), id, kNoFolderUnit, rec->name);
  }

  for (uint32_t cluster : reported_) {
    auto it = folders_.find(cluster);
    if (it == folders_.end()) continue;
    const FoundFile image = it->second;
    uint32_t depth = FolderDepth(image.recordId);
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    uint32_t id = rec->recordId;
    *rec = image;
    rec->recordId = id;
    rec->signatureOk = 1;
    log_->addRelation(MakeRelationKey(image.recordId, depth), id, image.firstUnit, image.name);
  }
  log_->flush();
  return Report(100, 0);
}

void CFastFatRecovery::WalkFolder(uint32_t f) {
  const bool rootRegion = !boot_.fat32 && f < 2;
  auto known = folders_.find(f);
  const bool subfolder = known != folders_.end() && f != rootCluster_;
  const bool deleted = subfolder && known->second.isDeleted;
  uint32_t currentId = f;
  LongNameGatherer lfn;
  const size_t clusterBytes = size_t{boot_.sectorsPerCluster} * bps_;
  const size_t readBytes = rootRegion ? size_t{boot_.rootDirSectors()} * bps_ : clusterBytes;
  if (readBytes == 0) return;
  std::vector<uint8_t> buf(readBytes);
  std::vector<uint8_t> unreadable;  // per sector of buf: 1 = it could not be read
  std::set<uint32_t> seen;
  uint32_t c = rootRegion ? 0 : f;
  bool firstCluster = true;
  bool guessed = false;
  while (true) {
    if (!rootRegion && !ValidCluster(c)) return;
    const uint64_t sector = ClusterSector(c);
    // A directory cluster with unreadable sectors loses the entries of those sectors only: the
    // rest of it, and the clusters after it, are still walked.
    unreadable.clear();
    if (ReadAbs(sector, static_cast<uint32_t>(readBytes / bps_), buf.data()) != kOk) {
      const size_t sectors = readBytes / bps_;
      unreadable.assign(sectors, 0);
      size_t lost = 0;
      for (size_t k = 0; k < sectors; ++k)
        if (ReadAbs(sector + k, 1, buf.data() + k * bps_) != kOk) {
          unreadable[k] = 1;
          ++lost;
        }
      NoteLostEntries(lost * (bps_ / kEntryBytes));
      if (lost == sectors) return;
    }
    Bytes data(buf);
    if (subfolder && firstCluster && !StartsWithDotEntries(data)) return;
    // A continuation guessed for a deleted folder (its table entries are free) must read as
    // directory entries; another folder's start or file data ends the folder.
    if (guessed && !IsFatDirectorySector(data.subspan(0, bps_))) return;
    for (size_t off = 0; off + kEntryBytes <= readBytes; off += kEntryBytes) {
      if (!unreadable.empty() && unreadable[off / bps_]) {
        lfn.Reset();
        continue;
      }
      Bytes e = data.subspan(off, kEntryBytes);
      if (e[0] == 0) return;
      Bytes next = off + 2 * kEntryBytes <= readBytes ? data.subspan(off + kEntryBytes, kEntryBytes)
                                                      : Bytes();
      if (!PassesEntryTest(e, next)) {
        lfn.Reset();
        continue;
      }
      uint8_t a = AttrOf(e);
      if (a == kAttrLongName) {
        if (!lfn.Add(e)) return;
        continue;
      }
      if ((a & kAttrDirectory) || (a & kAttrArchive)) {
        std::string name = lfn.empty() ? std::string() : lfn.Name();
        if (name.empty()) name = ShortNameOf(e);
        HandleEntry(e, name, sector + off / bps_, static_cast<uint32_t>(off % bps_ / kEntryBytes),
                    currentId, deleted);
      }
      lfn.Reset();
    }
    if (rootRegion) return;
    firstCluster = false;
    seen.insert(c);
    uint32_t next = fat_.NextCluster(c);
    if (next == 0 || next == c || seen.count(next)) return;
    guessed = fat_.Entry(c) == 0;
    c = next;
  }
}

bool CFastFatRecovery::HandleEntry(Bytes e, const std::string& name, uint64_t sector,
                                   uint32_t indexInSector, uint32_t& currentId,
                                   bool folderDeleted) {
  const bool deleted = IsDeleted(e);
  const bool isFolder = AttrOf(e) & kAttrDirectory;
  uint32_t cluster = ClusterOf(e, boot_.fat32);
  if (isFolder && name == ".") {
    currentId = cluster;
    return true;
  }
  if (isFolder && name.rfind("..", 0) == 0) return true;
  if (!isFolder && !deleted && !folderDeleted) return true;
  int knownSignature = -1;  // the search has read the first sector already
  if (boot_.fat32 && deleted && ClusterHighOf(e) == 0)
    cluster = SearchHighWord(ClusterLowOf(e), isFolder, name, &knownSignature);
  EntryTimes t = TimesOf(e);
  const uint32_t clusterBytes = boot_.sectorsPerCluster * bps_;
  if (isFolder) {
    FoundFile image{};
    image.driveLetter = letter_;
    image.sourceKind = kSourceFastFat;
    image.isFolder = 1;
    image.isDeleted = (deleted || folderDeleted) ? 1 : 0;
    image.recordId = currentId;  // the parent, while the walk runs
    image.firstUnit = cluster;
    image.clusterBytes = clusterBytes;
    image.createdTime = t.created;
    image.accessedTime = t.accessed;
    image.modifiedTime = t.modified;
    image.dataAreaStart = dataStart_;
    image.locationSector = sector;
    image.volumeStart = partStart_;
    CopyNameField(image.name, sizeof image.name, name);
    if (cluster != 0 && cluster != currentId) ClaimFolder(cluster, image, deleted || folderDeleted);
    return true;
  }
  const uint32_t depth = FolderDepth(currentId);
  // Each file's first sector is read once: the high-word search's check stands when it made one.
  // A file that is gone (deleted, or in a deleted folder) whose first cluster the table gives
  // to a file now: that cluster holds the other file's data, whatever its first bytes look like.
  const bool overwritten = ValidCluster(cluster) && fat_.InUse(cluster);
  const int signature = overwritten           ? 0
                        : knownSignature >= 0 ? knownSignature
                                              : ContentCheck(name, cluster);
  FoundFile* rec = log_->appendRecord();
  if (!rec) return false;
  const uint32_t id = rec->recordId;
  rec->signatureOk = overwritten ? kContentOverwritten : static_cast<uint32_t>(signature);
  CopyNameField(rec->name, sizeof rec->name, name);
  rec->createdTime = t.created;
  rec->accessedTime = t.accessed;
  rec->modifiedTime = t.modified;
  rec->firstUnit = cluster;
  rec->isFolder = 0;
  rec->fileSize = SizeOf(e);
  if (deleted && ValidCluster(cluster) && fat_.Entry(cluster) == 0) {
    // A deleted file whose clusters, read on, run into clusters in use was written around
    // other files: it is placed by elimination when it is read.
    const uint64_t n = (uint64_t{SizeOf(e)} + clusterBytes - 1) / clusterBytes;
    bool fragmented = false;
    for (uint64_t k = 1; k < n && !fragmented; ++k)
      fragmented = cluster + k >= clusterLimit_ || fat_.Entry(static_cast<uint32_t>(cluster + k)) != 0;
    if (fragmented) rec->isDeleted = kRecordFragmented;
    if (deletedFiles_.size() < placement::Placer::kMaxFiles)
      deletedFiles_.push_back({id, cluster,
                               static_cast<uint32_t>(std::min<uint64_t>(n, clusterLimit_)),
                               uint64_t{SizeOf(e)}, fragmented, name});
  }
  rec->locationSector = sector;
  rec->isDeleted = WithEntryIndex(rec->isDeleted, indexInSector);
  rec->volumeStart = partStart_;
  rec->sourceKind = kSourceFastFat;
  rec->clusterBytes = clusterBytes;
  rec->driveLetter = letter_;
  rec->dataAreaStart = dataStart_;
  log_->addRelation(MakeRelationKey(currentId, depth), id, cluster, nullptr);
  MarkReported(currentId);
  return true;
}

bool CFastFatRecovery::PointsBackTo(uint32_t cluster, uint32_t parent) {
  if (!ValidCluster(cluster)) return false;
  std::vector<uint8_t> buf(bps_);
  if (ReadAbs(ClusterSector(cluster), 1, buf.data()) != kOk) return false;
  const Bytes b(buf);
  if (!IsDotEntry(b) || !StartsWithDotEntries(b) || ClusterOf(b, boot_.fat32) != cluster)
    return false;
  const uint32_t up = ClusterOf(b.subspan(kEntryBytes), boot_.fat32);
  // ".." of a folder in the root holds 0 (some writers put the FAT32 root's cluster).
  return up == parent || ((up == 0 || up == rootCluster_) && parent == rootCluster_);
}

void CFastFatRecovery::ClaimFolder(uint32_t cluster, const FoundFile& image, bool gone) {
  // A live folder's entry is trusted; a deleted one's is taken as the owner of its cluster
  // only when the cluster's ".." names the folder it was found in. Another folder may have
  // taken the cluster since (a deleted folder whose cluster a new folder got, both deleted
  // later): the one whose ".." points back keeps the cluster and its files, and the other is
  // listed as overwritten.
  const uint32_t parent = image.recordId;
  auto known = folders_.find(cluster);
  if (known == folders_.end()) {
    folders_[cluster] = image;
    if (!ValidCluster(cluster)) return;
    // A folder that does not point back is walked after the others, so that a folder that
    // does can still claim the cluster first.
    if (gone && !PointsBackTo(cluster, parent))
      doubtful_.push_back(cluster);
    else
      queue_.push_back(cluster);
    return;
  }
  const FoundFile& held = known->second;
  // The same entry met again (through a cluster two chains share) is no second claim.
  if (held.recordId == parent && held.locationSector == image.locationSector &&
      RecordName(held) == RecordName(image))
    return;
  const bool heldFits = !held.isDeleted || PointsBackTo(cluster, held.recordId);
  const bool newFits = !gone || PointsBackTo(cluster, parent);
  if (newFits && !heldFits && !walked_.count(cluster)) {
    if (claimedTwice_.size() < kMaxClaimedTwice) claimedTwice_.push_back(held);
    known->second = image;
    queue_.push_back(cluster);
  } else if (claimedTwice_.size() < kMaxClaimedTwice) {
    claimedTwice_.push_back(image);
  }
}

void CFastFatRecovery::MarkReported(uint32_t id) {
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    if (!reportedSet_.insert(id).second) return;  // it and its ancestors are already marked
    reported_.push_back(id);
    auto it = folders_.find(id);
    if (it == folders_.end()) return;
    uint32_t parent = it->second.recordId;
    if (parent == id) return;
    id = parent;
    if (id <= rootCluster_) return;
  }
}

uint32_t CFastFatRecovery::FolderDepth(uint32_t x) {
  if (auto it = depthCache_.find(x); it != depthCache_.end()) return it->second;
  const uint32_t start = x;
  uint32_t depth = 0;
  std::set<uint32_t> visited;
  std::vector<uint8_t> buf(kDepthReadBytes);
  for (int step = 0; step < kMaxDepthSteps; ++step) {
    visited.insert(x);
    if (ReadAbs(ClusterSector(x), kDepthReadBytes / bps_ ? kDepthReadBytes / bps_ : 1,
                buf.data()) != kOk)
      break;
    Bytes b(buf);
    if (AttrOf(b) == kAttrVolume || x == rootCluster_ || !StartsWithDotEntries(b)) break;
    ++depth;
    uint32_t parent = ClusterOf(b.subspan(kEntryBytes), boot_.fat32);
    if (x == 0 || visited.count(parent)) break;
    x = parent;
  }
  depthCache_[start] = depth;
  return depth;
}

uint32_t CFastFatRecovery::SearchHighWord(uint16_t low, bool folder, const std::string& name,
                                          int* signature) {
  *signature = -1;
  if (!folder && name.find('.') == std::string::npos) return low;
  const std::string ext = ExtensionOf(name);
  std::vector<uint8_t> sector(bps_);
  int lowSignature = -1;  // the check of the low word's own cluster, made on the first try
  for (uint32_t h = 0; h <= kHighWordTries; ++h) {
    uint32_t c = (h << 16) | low;
    if (c < 2) continue;
    if (c >= clusterLimit_) break;
    uint64_t s = ClusterSector(c);
    if (s >= volumeEnd()) break;
    if (ReadAbs(s, 1, sector.data()) != kOk) break;
    if (folder) {
      Bytes b(sector);
      if (IsDotEntry(b) && le8(b, 32) == '.' && le8(b, 33) == '.') return c;
    } else if (checkExtension(sector.data(), bps_, ext, reader_, bps_, s) == 1) {
      *signature = 1;
      return c;
    } else if (h == 0) {
      lowSignature = 0;
    }
  }
  *signature = folder ? -1 : lowSignature;
  return low;
}

void CFastFatRecovery::PlannedClusters(const FoundFile& record, std::vector<uint32_t>& clusters) {
  if (!(record.isDeleted & kRecordFragmented)) return;
  if (!placementsMade_) PlaceDeletedFiles(false);
  const uint32_t id = record.recordId;  // a packed field: copied, never bound
  if (auto it = placed_.find(id); it != placed_.end()) clusters = it->second;
}

int32_t CFastFatRecovery::PlaceDeletedFiles(bool store) {
  placementsMade_ = true;
  placed_.clear();
  if (deletedFiles_.empty() && log_) {
    // A log reopened from an earlier scan: its records tell the deleted files again.
    log_->flush();
    // (A reopened log counts no records of its own: they are read until there are no more.)
    for (uint32_t id = 1; deletedFiles_.size() < placement::Placer::kMaxFiles; ++id) {
      FoundFile r{};
      if (log_->readRecord(id, r) != kOk || r.recordId != id) break;
      if (r.isFolder || r.sourceKind != kSourceFastFat || !ValidCluster(r.firstUnit) ||
          r.clusterBytes == 0)
        continue;
      const uint64_t n = (uint64_t{r.fileSize} + r.clusterBytes - 1) / r.clusterBytes;
      deletedFiles_.push_back({r.recordId, r.firstUnit,
                               static_cast<uint32_t>(std::min<uint64_t>(n, clusterLimit_)),
                               uint64_t{r.fileSize}, (r.isDeleted & kRecordFragmented) != 0,
                               std::string(RecordName(r))});
    }
  }
  if (deletedFiles_.empty()) return 0;
  // Clusters in use are the table's; each deleted file is a candidate by its record id.
  placement::Placer placer(clusterLimit_);
  for (uint32_t c = 2; c < clusterLimit_; ++c)
    if (fat_.Entry(c) != 0) placer.Take(c);
  std::map<uint32_t, size_t> byId;
  for (size_t i = 0; i < deletedFiles_.size(); ++i) {
    const DeletedFile& f = deletedFiles_[i];
    byId[f.recordId] = i;
    placer.Add(f.recordId, f.first, f.clusters);
  }
  const uint64_t base = partStart_ + dataStart_;
  const uint32_t spc = boot_.sectorsPerCluster;
  auto check = [&](uint32_t id, const std::vector<uint32_t>& clusters) {
    const DeletedFile& f = deletedFiles_[byId[id]];
    return CheckClusters(f.name, f.size, clusters, base, spc);
  };
  int32_t answer = 0;
  auto last = std::chrono::steady_clock::now();
  auto stop = [&] {
    if (!store) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kReportEvery) return false;
    last = now;
    answer = Report(85, 5);
    return answer != 0;
  };
  std::vector<placement::Outcome> outcomes;
  if (!placer.Run(check, stop, outcomes)) return answer;
  std::vector<uint8_t> decided(deletedFiles_.size(), 0);
  for (const placement::Outcome& o : outcomes) {
    const size_t i = byId[o.handle];
    decided[i] = 1;
    if (!store) {
      if (o.kind == placement::Outcome::kFreeClusters) placed_[o.handle] = o.clusters;
      continue;
    }
    // Only a file placed (or known in part) keeps the flag: the others read by the rule.
    FoundFile r{};
    if (log_->readRecord(o.handle, r) != kOk) continue;
    const uint32_t flags = o.kind == placement::Outcome::kUnplaced
                               ? (r.isDeleted & ~kRecordFragmented)
                               : (r.isDeleted | kRecordFragmented);
    StorePlacement(o, base, spc, flags);
  }
  // Files the table called fragmented whose contiguous read the placement found clear (a read
  // that wraps at the volume's end) read by the rule too.
  for (size_t i = 0; store && i < deletedFiles_.size(); ++i) {
    if (decided[i] || !deletedFiles_[i].fragmented) continue;
    FoundFile r{};
    if (log_->readRecord(deletedFiles_[i].recordId, r) != kOk) continue;
    r.isDeleted &= ~kRecordFragmented;
    log_->rewriteRecord(r);
  }
  return 0;
}

int CFastFatRecovery::ContentCheck(const std::string& name, uint32_t cluster) {
  const std::string ext = ExtensionOf(name);
  // No extension, or no data cluster to look at: no check is made.
  if (ext.empty() || !ValidCluster(cluster)) return 1;
  std::vector<uint8_t> sector(bps_);
  uint64_t s = ClusterSector(cluster);
  if (ReadAbs(s, 1, sector.data()) != kOk) return 1;
  return checkExtension(sector.data(), bps_, ext, reader_, bps_, s) == 1 ? 1 : 0;
}

int32_t CFastFatRecovery::LoadAllocationBitmap() {
  bitmap_.clear();
  if (!open_) return kOk;
  const uint32_t clusters = clusterLimit_ >= 2 ? clusterLimit_ - 2 : 0;  // data clusters
  bitmap_.assign((size_t{clusters} + 7) / 8, 0);
  auto mark = [&](uint32_t c) {
    uint32_t k = c - 2;
    bitmap_[k / 8] = static_cast<uint8_t>(bitmap_[k / 8] | (1u << (k % 8)));
  };
  for (uint32_t i = 2; i < clusterLimit_; ++i) {
    uint32_t v = fat_.Entry(i);
    if (v == 0) continue;
    mark(i);
    if (!fat_.IsEndMark(v) && v >= 2 && v < clusterLimit_) mark(v);
  }
  // The bits past the last cluster stand for no cluster: never report them free.
  for (uint64_t k = clusters; k < uint64_t{bitmap_.size()} * 8; ++k)
    bitmap_[k / 8] = static_cast<uint8_t>(bitmap_[k / 8] | (1u << (k % 8)));
  return kOk;
}

int32_t CFastFatRecovery::NextFreeExtent(uint64_t& position, uint64_t& length) {
  length = 0;
  if (position > partLength_) {
    position = partLength_;
    return 1;
  }
  const uint64_t spc = boot_.sectorsPerCluster ? boot_.sectorsPerCluster : 1;
  // Positions before the data area are taken as its first sector: they are never free.
  uint64_t pos = position > dataStart_ ? position - dataStart_ : 0;
  uint64_t k = pos / spc;
  const uint64_t bits = uint64_t{bitmap_.size()} * 8;
  auto used = [&](uint64_t i) { return (bitmap_[i / 8] >> (i % 8)) & 1; };
  if (k < bits) {
    if (used(k)) {
      uint64_t i = k + 1;
      while (i < bits && (i % 8) != 0 && used(i)) ++i;
      while (i < bits && bitmap_[i / 8] == 0xFF) i += 8;
      while (i < bits && used(i)) ++i;
      if (i < bits) {
        pos += (i - k) * spc;
        k = i;
      }
    }
    uint64_t free = 0;
    uint64_t i = k;
    while (i < bits && !used(i)) {
      if (i % 8 == 0 && i + 8 <= bits && bitmap_[i / 8] == 0) {
        free += 8;
        i += 8;
      } else {
        ++free;
        ++i;
      }
    }
    length = free * spc;
  }
  uint64_t absPos = pos + dataStart_;
  if (absPos >= partLength_)
    length = 0;
  else if (length > partLength_ - absPos)
    length = partLength_ - absPos;
  position = absPos;
  return 1;
}

}  // namespace kestrune
