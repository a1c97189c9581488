// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/fast_exfat_recovery.h"
#include "core/read_damage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/exfat/file_name.h"

namespace kestrune {

using namespace exfat;

namespace {
// Opens an exFAT volume, walks its folders breadth first from the root and logs what was deleted.
// OpenVolume fixes the sector size, cluster limit and FAT, then reads label, bitmap and up-case
// table from the root. Scan takes folders off queue_; WalkFolder parses their entry sets and
// HandleSet either logs a file or queues a folder. Folder records come last, because only those
// marked by MarkReported are written. Questions about reused clusters are put to bitmap_ only
// while bitmapRead_ is set, so without a bitmap the walk still runs with fewer checks.
constexpr uint32_t kBootReadSectors = 2 * kBootRegionSectors;
constexpr uint32_t kMaxSectorBytes = 4096;
constexpr size_t kMaxFolders = 1'000'000;  // a hostile volume cannot make the walk endless
// Bounds the climb from a folder towards the root in MarkReported.
constexpr int kMaxAncestorSteps = 4096;
constexpr auto kReportEvery = std::chrono::milliseconds(5000);
}  // namespace

int32_t CFastExFatRecovery::OpenReader(SectorReader&& reader, uint64_t firstSector,
                                       uint64_t sectorCount, uint16_t driveLetter) {
  // A second call on an open volume succeeds without attaching the new reader, so the first volume
  // stays in place.
  if (open_) return kOk;
  AttachVolume(std::move(reader), firstSector, sectorCount, driveLetter);
  return OpenVolume();
}

int32_t CFastExFatRecovery::OpenVolume() {
  // Both boot regions, in the largest sector size the format allows, or what the volume has.
  const uint64_t volumeBytes = partLength_ * bps_;
  const uint64_t want = std::min<uint64_t>(uint64_t{kBootReadSectors} * kMaxSectorBytes,
                                           volumeBytes / bps_ * bps_);
  // An empty or tiny partition cannot hold a boot sector, so it is refused before anything is
  // read.
  if (want < 512) return kInvalidParameter;
  std::vector<uint8_t> head(static_cast<size_t>(want));
  if (int32_t e = ReadAbs(partStart_, static_cast<uint32_t>(want / bps_), head.data()); e != kOk)
    return e;
  bootSource_ = ChooseBootSector(head, boot_, &bootChecksumOk_);
  if (bootSource_ == BootSource::kNone) return kInvalidParameter;
  if (boot_.bytesPerSector != bps_) {
    // Positions were counted in device sectors; from here on they are in the volume's own.
    const uint64_t startBytes = partStart_ * bps_, lengthBytes = partLength_ * bps_;
    // The byte values above must be taken before bps_ changes. With 512-byte device sectors and
    // 4096-byte volume sectors, a start at sector 2048 is byte 1048576 and becomes sector 256.
    bps_ = boot_.bytesPerSector;
    partStart_ = startBytes / bps_;
    partLength_ = lengthBytes / bps_;
  }
  // A boot sector that claims more clusters than the volume holds is held to the volume.
  uint64_t count = boot_.clusterCount;
  if (partLength_ > boot_.clusterHeapOffset)
    count = std::min<uint64_t>(count, (partLength_ - boot_.clusterHeapOffset) /
                                          boot_.sectorsPerCluster);
  else
    count = 0;
  // One past the highest cluster number. With 1000 sectors, the heap at 200 and 8 sectors per
  // cluster, at most 100 clusters fit, so the limit is 102 and clusters 2 to 101 are valid. A
  // count of 0 makes ValidCluster refuse every number.
  clusterLimit_ = static_cast<uint32_t>(count + kFirstCluster);
  // Needs partStart_, bps_ and clusterLimit_ in their final form, so it comes after the sector
  // conversion and the clamp.
  fat_.Attach(&reader_, partStart_ + boot_.activeFatStart(), boot_.fatLength, bps_,
              clusterLimit_);
  // Set before the root is read, because LoadAllocationBitmap does nothing while open_ is false.
  open_ = true;
  ReadRootMetadata();
  return kOk;
}

// Resets label, table and bitmap first, then makes one pass over the root's entries in which the
// first match of each kind wins. Failures are not passed on: an unreadable root still leaves the
// volume open, with no label, the default up-case table and no bitmap.
void CFastExFatRecovery::ReadRootMetadata() {
  label_.clear();
  upcase_.LoadDefault();
  bitmapRead_ = false;
  bitmap_.Clear();
  // Length 0 tells ReadFolder to follow the FAT chain to its end, since no directory entry states
  // the root's length.
  Folder root{boot_.rootCluster, 0, false, false};
  std::vector<uint8_t> buf;
  std::vector<uint64_t> sectors;
  if (!ReadFolder(root, buf, sectors)) return;
  const Bytes d(buf);
  // With two FATs (TexFAT) there are two bitmaps; the one that goes with the active FAT counts.
  const uint8_t wantBitmap = (boot_.volumeFlags & kVolumeFlagActiveFat) && boot_.numberOfFats > 1;
  uint32_t upcaseCluster = 0, upcaseSum = 0;
  uint64_t upcaseBytes = 0;
  bitmapCluster_ = 0;
  bitmapBytes_ = 0;
  for (size_t off = 0; off + kEntryBytes <= d.size(); off += kEntryBytes) {
    Bytes e = d.subspan(off, kEntryBytes);
    const uint8_t t = EntryType(e);
    if (t == kTypeEndOfDirectory) break;
    // Bit 0 of the entry's flags tells which FAT the bitmap belongs to, and wantBitmap is 0 or 1
    // to match it.
    if (t == kTypeBitmap && (le8(e, kBitmapFlags) & 1) == wantBitmap && bitmapCluster_ == 0) {
      bitmapCluster_ = le32(e, kPrimaryFirstCluster);
      bitmapBytes_ = le64(e, kPrimaryDataLength);
    } else if (t == kTypeUpcase && upcaseCluster == 0) {
      upcaseCluster = le32(e, kPrimaryFirstCluster);
      upcaseBytes = le64(e, kPrimaryDataLength);
      upcaseSum = le32(e, kUpcaseChecksum);
    } else if (t == kTypeLabel && label_.empty()) {
      label_ = NameToUtf8(LabelOf(e));
    }
  }
  // The answer can be dropped: a failed load leaves bitmap_ cleared, and the next line then keeps
  // bitmapRead_ false.
  LoadAllocationBitmap();
  bitmapRead_ = !bitmap_.empty();
  // The up-case table is at most 128 KiB (65,536 units) when stored whole.
  constexpr uint64_t kMaxUpcaseBytes = 0x20000;
  if (ValidCluster(upcaseCluster) && upcaseBytes > 0 && upcaseBytes <= kMaxUpcaseBytes) {
    std::vector<uint8_t> raw;
    const uint32_t cb = boot_.clusterBytes();
    for (uint32_t c : DataClusters(upcaseCluster, upcaseBytes, false, false)) {
      std::vector<uint8_t> cl(cb);
      // Stopping here leaves raw short, so the size test below turns the table down and the
      // default one stays.
      if (ReadAbs(ClusterSector(c), boot_.sectorsPerCluster, cl.data()) != kOk) break;
      raw.insert(raw.end(), cl.begin(), cl.end());
    }
    if (raw.size() >= upcaseBytes) {
      // Clusters are read whole, but the checksum covers only the table: 5000 bytes in 4096-byte
      // clusters arrive as 8192 and are cut back to 5000.
      raw.resize(static_cast<size_t>(upcaseBytes));
      // A table whose checksum fails would compare names wrongly: ASCII rules stand in.
      if (UpcaseTableChecksum(raw) == upcaseSum) upcase_.Load(raw);
    }
  }
}

// Works from the place and length ReadRootMetadata found. On a failure the earlier bitmap, used
// count and bitmapRead_ stay as they were; before the volume is open it returns kOk with nothing
// loaded.
int32_t CFastExFatRecovery::LoadAllocationBitmap() {
  if (!open_) return kOk;
  const uint32_t clusters = clusterLimit_ - kFirstCluster;
  // One bit per cluster, rounded up to whole bytes: 100 clusters need 13 bytes.
  const uint64_t need = (uint64_t{clusters} + 7) / 8;
  if (!ValidCluster(bitmapCluster_) || bitmapBytes_ < need) return kReadFault;
  std::vector<uint8_t> bits;
  bits.reserve(static_cast<size_t>(need));
  const uint32_t cb = boot_.clusterBytes();
  std::vector<uint8_t> cl(cb);
  for (uint32_t c : DataClusters(bitmapCluster_, need, false, false)) {
    if (ReadAbs(ClusterSector(c), boot_.sectorsPerCluster, cl.data()) != kOk) break;
    bits.insert(bits.end(), cl.begin(), cl.end());
  }
  if (bits.size() < need) return kReadFault;
  // Reached only with every needed byte in hand, so a partly read bitmap never replaces the one
  // held.
  bitmap_.Assign(bits, clusters);
  usedClusters_ = 0;
  for (uint64_t c = kFirstCluster; c < clusterLimit_; ++c) usedClusters_ += bitmap_.InUse(c);
  bitmapRead_ = true;
  return kOk;
}

uint64_t CFastExFatRecovery::freeBytes() const {
  // Before the volume is open the limit is 0, and this test keeps the unsigned subtraction from
  // wrapping.
  const uint64_t clusters = clusterLimit_ > kFirstCluster ? clusterLimit_ - kFirstCluster : 0;
  return (clusters - std::min(clusters, usedClusters_)) * boot_.clusterBytes();
}

// Prefers the FAT chain and falls back to consecutive clusters. The fallback is not compared with
// the bitmap, so callers that care about reuse check it themselves. An invalid first cluster or
// zero bytes gives an empty list, and chainStood is true only when the FAT chain was used.
std::vector<uint32_t> CFastExFatRecovery::DataClusters(uint32_t first, uint64_t bytes,
                                                       bool noFatChain, bool deleted,
                                                       bool* chainStood) {
  if (chainStood) *chainStood = false;
  std::vector<uint32_t> out;
  const uint32_t cb = boot_.clusterBytes();
  if (!ValidCluster(first) || bytes == 0 || cb == 0) return out;
  // Rounded up to whole clusters and held to the end of the volume: 10000 bytes in 4096-byte
  // clusters need 3, but from cluster 100 with limit 102 only 2 remain.
  const uint64_t needed = std::min<uint64_t>((bytes + cb - 1) / cb, clusterLimit_ - first);
  if (!noFatChain) {
    // One cluster more than needed is asked for, so a chain that runs on shows itself: a file of 3
    // clusters whose chain yields 4 fails the size test.
    fat_.Follow(first, static_cast<size_t>(needed) + 1, out);
    uint32_t last = 0;
    // The chain stands when it holds exactly the file's clusters and ends there; for a
    // deleted file, none of them may have gone to a file written since.
    bool stands = out.size() == needed && fat_.Entry(out.back(), last) && last == kFatEndOfChain;
    if (stands && deleted && bitmapRead_)
      for (uint32_t c : out)
        if (bitmap_.InUse(c)) stands = false;
    if (stands) {
      if (chainStood) *chainStood = true;
      return out;
    }
    out.clear();
  }
  for (uint64_t i = 0; i < needed; ++i) out.push_back(static_cast<uint32_t>(first + i));
  return out;
}

// Returns false when no cluster could be read. A true answer may still stand for part of a folder,
// because the loop skips unreadable clusters and stops at a reused one.
bool CFastExFatRecovery::ReadFolder(const Folder& f, std::vector<uint8_t>& buf,
                                    std::vector<uint64_t>& sectors) {
  buf.clear();
  sectors.clear();
  const uint32_t cb = boot_.clusterBytes();
  if (!ValidCluster(f.cluster) || cb == 0) return false;
  // Caps the walk by the largest directory size, yet allows one cluster even when a cluster is
  // larger than that.
  const size_t maxClusters = static_cast<size_t>(std::max<uint64_t>(kMaxDirectoryBytes / cb, 1));
  std::vector<uint32_t> clusters;
  if (f.dataLength == 0) {
    fat_.Follow(f.cluster, maxClusters, clusters);  // the root: as far as its chain goes
  } else {
    clusters = DataClusters(f.cluster, std::min(f.dataLength, kMaxDirectoryBytes), f.noFatChain,
                            f.deleted);
  }
  std::vector<uint8_t> cl(cb);
  for (size_t k = 0; k < clusters.size(); ++k) {
    const uint32_t c = clusters[k];
    // A deleted folder's clusters that are in use again belong to a live file or folder
    // now: what they hold is not the deleted folder's.
    if (f.deleted && bitmapRead_ && bitmap_.InUse(c)) break;
    if (ReadAbs(ClusterSector(c), boot_.sectorsPerCluster, cl.data()) != kOk) {
      // An unreadable folder cluster loses the entries of its bad sectors; the folder's
      // other clusters are still read (an entry set cut by the gap fails its checksum).
      uint64_t bad = 0;
      std::vector<uint8_t> one(bps_);
      for (uint32_t k2 = 0; k2 < boot_.sectorsPerCluster; ++k2)
        if (ReadAbs(ClusterSector(c) + k2, 1, one.data()) != kOk) ++bad;
      NoteLostEntries(bad * (bps_ / 32));
      continue;
    }
    buf.insert(buf.end(), cl.begin(), cl.end());
    // Pushed only together with the cluster's bytes, so sectors[off / cb] names the right cluster
    // for buffer offset off even after a skipped one.
    sectors.push_back(ClusterSector(c));
  }
  return !buf.empty();
}

// Rebuilds a logged file's clusters from the flags AddFile stored in isDeleted. With neither flag,
// or with kRecordSkipUsed but no bitmap, the list is left as it was passed in.
void CFastExFatRecovery::PlanClusters(const FoundFile& record, uint64_t needed,
                                      std::vector<uint32_t>& clusters) {
  const uint32_t flags = record.isDeleted;
  const uint32_t first = record.firstUnit;
  if (flags & kRecordFollowChain) {
    fat_.Follow(first, static_cast<size_t>(std::min<uint64_t>(needed, clusterLimit_)), clusters);
  } else if ((flags & kRecordSkipUsed) && bitmapRead_) {
    // The first cluster is taken without asking the bitmap; only later ones are filtered. From
    // cluster 10 with 3 needed and 11 in use, the list is 10, 12, 13. It can end short when the
    // volume runs out.
    clusters.push_back(first);
    for (uint64_t c = uint64_t{first} + 1; clusters.size() < needed && c < clusterLimit_; ++c)
      if (!bitmap_.InUse(c)) clusters.push_back(static_cast<uint32_t>(c));
  }
}

// A non-zero answer from the callback asks for a stop, and callers hand it up as their own result.
// Without a callback the answer is 0 and work goes on.
int32_t CFastExFatRecovery::Report(int32_t value, int32_t remaining) {
  if (!scanProgress_) return 0;
  return scanProgress_(user_, value, static_cast<int32_t>(weight_), remaining, 0, 0, 0, 0);
}

// Clears the state of an earlier scan. Given a logName, it only opens that log and walks nothing;
// otherwise it starts a log, walks the tree, places deleted files and then adds the folder
// records.
int32_t CFastExFatRecovery::Scan(const char* logName) {
  queue_.clear();
  walked_.clear();
  folders_.clear();
  depth_.clear();
  reported_.clear();
  reportedSet_.clear();
  deletedFiles_.clear();
  if (logName) return OpenLog(logName);
  if (int32_t e = OpenLog(MakeLogName("Fast", partStart_)); e != kOk) return e;
  if (!open_) return kInvalidParameter;

  const uint32_t root = boot_.rootCluster;
  depth_[root] = 0;
  queue_.push_back({root, 0, false, false});
  if (int32_t a = Report(1, -1); a != 0) return a;
  auto last = std::chrono::steady_clock::now();
  int32_t value100 = 1, remaining100 = 100, value9 = 20;
  while (!queue_.empty()) {
    Folder f = queue_.front();
    queue_.pop_front();
    // Two entries may lead to the same cluster. Walking it once avoids double records and stops a
    // looped tree from running forever.
    if (!walked_.insert(f.cluster).second) continue;
    WalkFolder(f);
    auto now = std::chrono::steady_clock::now();
    if (now - last >= kReportEvery) {
      last = now;
      int32_t a = 0;
      // With weight 100 the timed reports start at 2 with 99 remaining, which never falls below 1;
      // with weight 9 they start at 21. Other weights get none from this loop.
      if (weight_ == 100)
        a = Report(++value100, std::max(--remaining100, 1));
      else if (weight_ == 9)
        a = Report(++value9, -1);
      if (a != 0) return a;
    }
  }
  if (int32_t a = Report(80, 10); a != 0) return a;
  if (int32_t a = PlaceDeletedFiles(); a != 0) return a;

  for (uint32_t cluster : reported_) {
    auto it = folders_.find(cluster);
    if (it == folders_.end()) continue;
    const FoundFile image = it->second;
    const uint32_t parent = image.recordId;
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    // The image's recordId holds the parent's cluster, so the log's own id is kept aside and put
    // back after the copy overwrites it.
    const uint32_t id = rec->recordId;
    *rec = image;
    rec->recordId = id;
    rec->signatureOk = 1;
    log_->addRelation(MakeRelationKey(parent, depth_[parent]), id, image.firstUnit, image.name);
  }
  log_->flush();
  return Report(100, 0);
}

// Steps through the folder one entry at a time, but jumps over a whole set once it parses. A set
// that fails moves the walk by a single entry, so it cannot hide valid sets behind it.
void CFastExFatRecovery::WalkFolder(const Folder& f) {
  std::vector<uint8_t> buf;
  std::vector<uint64_t> sectors;
  if (!ReadFolder(f, buf, sectors)) return;
  const Bytes d(buf);
  const uint32_t cb = boot_.clusterBytes();
  size_t off = 0;
  while (off + kEntryBytes <= d.size()) {
    const uint8_t t = d[off];
    if (t == kTypeEndOfDirectory) break;
    if (LiveType(t) == kTypeFile) {
      EntrySet set;
      if (ParseEntrySet(d.subspan(off), set) == SetStatus::kOk) {
        // With 4096-byte clusters and 512-byte sectors, offset 5000 lies in the second cluster
        // read, 904 bytes in, hence sector 1 of it.
        const uint64_t sector = sectors[off / cb] + (off % cb) / bps_;
        HandleSet(set, sector, f);
        off += set.bytes();
        continue;
      }
    } else if (t == (kTypeStream & ~kEntryInUse)) {
      // The stream entry of a deleted set whose File entry is gone or damaged: when it
      // leads to a folder's entries, that folder is walked as a lost one.
      TryLostFolder(d.subspan(off, kEntryBytes), f);
    }
    off += kEntryBytes;
  }
}

// A live file is skipped unless its folder is deleted. Folders are queued even when live, since
// deleted files may lie below them, and a deleted state passes down to everything beneath.
void CFastExFatRecovery::HandleSet(const EntrySet& set, uint64_t sector, const Folder& parent) {
  const bool deleted = !set.inUse;
  if (!set.isFolder()) {
    if (deleted || parent.deleted) AddFile(set, sector, parent.cluster);
    return;
  }
  const uint32_t c = set.firstCluster;
  // Links back to the folder itself or to the root are damage, not children.
  if (!ValidCluster(c) || c == parent.cluster || c == boot_.rootCluster) return;
  if (walked_.count(c) || folders_.count(c) || folders_.size() >= kMaxFolders) return;
  const bool folderDeleted = deleted || parent.deleted;
  if (folderDeleted && bitmapRead_ && bitmap_.InUse(c)) return;  // reused since
  FoundFile image{};
  image.driveLetter = letter_;
  image.sourceKind = kSourceFastExFat;
  image.isFolder = 1;
  image.isDeleted = deleted ? kRecordDeleted : 0;
  image.recordId = parent.cluster;  // the parent, while the walk runs
  image.firstUnit = c;
  image.clusterBytes = boot_.clusterBytes();
  image.createdTime = set.created;
  image.accessedTime = set.accessed;
  image.modifiedTime = set.modified;
  image.dataAreaStart = boot_.clusterHeapOffset;
  image.locationSector = sector;
  image.volumeStart = partStart_;
  CopyNameField(image.name, sizeof image.name,
                FitName(NameToUtf8(set.name), kFoundFileNameBytes - 1));
  // Kept aside only: the folder reaches the log if MarkReported later names it.
  folders_[c] = image;
  // The parent's depth is already known, because a folder gets its depth when it is queued.
  depth_[c] = depth_[parent.cluster] + 1;
  queue_.push_back({c, set.dataLength, set.noFatChain(), folderDeleted});
}

// Treats a leftover stream entry as a folder only if its first cluster is free and begins with a
// valid entry set, which ordinary file data would hardly pass. The folder is queued as deleted, so
// its files are reported.
bool CFastExFatRecovery::TryLostFolder(Bytes stream, const Folder& parent) {
  const uint32_t c = le32(stream, kStreamFirstCluster);
  const uint64_t length = le64(stream, kStreamDataLength);
  const uint32_t cb = boot_.clusterBytes();
  // A folder's length is whole clusters, never above the format's cap.
  if (!ValidCluster(c) || length == 0 || length > kMaxDirectoryBytes || length % cb != 0)
    return false;
  if (c == parent.cluster || c == boot_.rootCluster || walked_.count(c) || folders_.count(c) ||
      folders_.size() >= kMaxFolders)
    return false;
  if (bitmapRead_ && bitmap_.InUse(c)) return false;
  std::vector<uint8_t> first(cb);
  if (ReadAbs(ClusterSector(c), boot_.sectorsPerCluster, first.data()) != kOk) return false;
  EntrySet probe;
  if (ParseEntrySet(first, probe) != SetStatus::kOk) return false;
  FoundFile image{};
  image.driveLetter = letter_;
  image.sourceKind = kSourceFastExFat;
  image.isFolder = 1;
  image.isDeleted = kRecordDeleted;
  image.recordId = parent.cluster;
  image.firstUnit = c;
  image.clusterBytes = kNoClusterSize;
  image.volumeStart = partStart_;
  char name[32];
  // No File entry supplies a name, so the cluster number makes one: cluster 57 becomes
  // LostFolder57.
  std::snprintf(name, sizeof name, "LostFolder%u", c);
  CopyNameField(image.name, sizeof image.name, name);
  folders_[c] = image;
  depth_[c] = depth_[parent.cluster] + 1;
  const bool noFatChain = le8(stream, kStreamFlags) & kStreamNoFatChain;
  queue_.push_back({c, length, noFatChain, true});
  return true;
}

// Chooses how the data will be found again and stores that choice as flags, which PlanClusters and
// PlaceDeletedFiles read later. It then logs the file under its parent and marks the folders above
// it.
void CFastExFatRecovery::AddFile(const EntrySet& set, uint64_t sector, uint32_t parent) {
  const std::string name = FitName(NameToUtf8(set.name), kFoundFileNameBytes - 1);
  const bool deleted = !set.inUse;
  uint32_t flags = deleted ? kRecordDeleted : 0;
  if (set.noFatChain()) {
    flags |= kRecordNoFatChain;
  } else {
    bool stood = false;
    // Called only to learn whether the chain stands. A deleted 10000-byte file in 4096-byte
    // clusters without a chain gets kRecordSkipUsed; one of 3000 bytes fits its first cluster and
    // needs no flag.
    DataClusters(set.firstCluster, set.dataLength, false, deleted, &stood);
    if (stood)
      flags |= kRecordFollowChain;
    else if (deleted && bitmapRead_ && set.dataLength > boot_.clusterBytes())
      flags |= kRecordSkipUsed;
  }
  if (set.validDataLength < set.dataLength) flags |= kRecordShortValid;
  const int signature = ContentCheck(name, set.firstCluster);
  FoundFile* rec = log_->appendRecord();
  if (!rec) return;
  const uint32_t id = rec->recordId;
  rec->driveLetter = letter_;
  rec->sourceKind = kSourceFastExFat;
  rec->isFolder = 0;
  rec->isDeleted = flags;
  rec->signatureOk = static_cast<uint32_t>(signature);
  rec->firstUnit = set.firstCluster;
  rec->clusterBytes = boot_.clusterBytes();
  rec->createdTime = set.created;
  rec->accessedTime = set.accessed;
  rec->modifiedTime = set.modified;
  rec->fileSize = set.dataLength;
  rec->dataAreaStart = boot_.clusterHeapOffset;
  rec->locationSector = sector;
  rec->volumeStart = partStart_;
  CopyNameField(rec->name, sizeof rec->name, name);
  if (deleted && ValidCluster(set.firstCluster) &&
      deletedFiles_.size() < placement::Placer::kMaxFiles)
    deletedFiles_.push_back({id, set.firstCluster, flags, set.dataLength, name});
  log_->addRelation(MakeRelationKey(parent, depth_[parent]), id, set.firstCluster, nullptr);
  MarkReported(parent);
}

// Climbs from a folder towards the root through the parent clusters in folders_. It can stop at a
// folder already marked, because the climb that marked it went on to its ancestors.
void CFastExFatRecovery::MarkReported(uint32_t id) {
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    if (id == boot_.rootCluster) return;
    if (!reportedSet_.insert(id).second) return;  // it and its ancestors are already marked
    reported_.push_back(id);
    auto it = folders_.find(id);
    if (it == folders_.end()) return;
    const uint32_t parent = it->second.recordId;
    if (parent == id) return;
    id = parent;
  }
}

// Runs after the walk, when every deleted file is known. Files with a settled place are taken out
// of the free clusters first, and the placer then looks for room for those marked kRecordSkipUsed.
// Without a bitmap or such files it returns 0 at once.
int32_t CFastExFatRecovery::PlaceDeletedFiles() {
  const uint32_t cb = boot_.clusterBytes();
  if (!bitmapRead_ || cb == 0) return 0;
  bool any = false;
  for (const DeletedFile& f : deletedFiles_) any |= (f.flags & kRecordSkipUsed) != 0;
  if (!any) return 0;
  // Taken: the clusters in use, and those of deleted files whose place is known (contiguous
  // by their NoFatChain flag, or a chain that still stands); every deleted file's first.
  placement::Placer placer(clusterLimit_);
  for (uint32_t c = kFirstCluster; c < clusterLimit_; ++c)
    if (bitmap_.InUse(c)) placer.Take(c);
  std::map<uint32_t, size_t> byId;
  std::vector<uint32_t> chain;
  for (size_t i = 0; i < deletedFiles_.size(); ++i) {
    const DeletedFile& f = deletedFiles_[i];
    const uint64_t n = (f.size + cb - 1) / cb;
    if (f.flags & kRecordSkipUsed) {
      // Lets the check and the results below get from a record id back to its file.
      byId[f.recordId] = i;
      placer.Add(f.recordId, f.first, n);
    } else if (f.flags & kRecordNoFatChain) {
      placer.TakeRun(f.first, std::min<uint64_t>(n, clusterLimit_ - f.first));
    } else if (f.flags & kRecordFollowChain) {
      chain.clear();
      fat_.Follow(f.first, static_cast<size_t>(std::min<uint64_t>(n, clusterLimit_)), chain);
      for (uint32_t c : chain) placer.Take(c);
    } else {
      // What remains is a file of at most one cluster whose chain does not stand, so its first
      // cluster is all it can claim.
      placer.Take(f.first);
    }
  }
  const uint64_t base = partStart_ + boot_.clusterHeapOffset;
  const uint32_t spc = boot_.sectorsPerCluster;
  auto check = [&](uint32_t id, const std::vector<uint32_t>& clusters) {
    const DeletedFile& f = deletedFiles_[byId[id]];
    return CheckClusters(f.name, f.size, clusters, base, spc);
  };
  int32_t answer = 0;
  auto last = std::chrono::steady_clock::now();
  auto stop = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kReportEvery) return false;
    last = now;
    // Kept outside the lambda so that the callback's own value can be returned when the placer
    // stops.
    answer = Report(85, 5);
    return answer != 0;
  };
  std::vector<placement::Outcome> outcomes;
  if (!placer.Run(check, stop, outcomes)) return answer;
  // A file left unplaced keeps its read through the clusters not in use, as before.
  for (const placement::Outcome& o : outcomes)
    if (o.kind != placement::Outcome::kUnplaced)
      StorePlacement(o, base, spc, deletedFiles_[byId[o.handle]].flags);
  return 0;
}

// Returns 0 only when the content was looked at and did not match the extension. An unreadable
// sector counts as 1, like the other cases where nothing can be judged.
int CFastExFatRecovery::ContentCheck(const std::string& name, uint32_t cluster) {
  const std::string ext = ExtensionOf(name);
  // No extension, or no data cluster to look at: no check is made.
  if (ext.empty() || !ValidCluster(cluster)) return 1;
  std::vector<uint8_t> sector(bps_);
  const uint64_t s = ClusterSector(cluster);
  if (ReadAbs(s, 1, sector.data()) != kOk) return 1;
  return checkExtension(sector.data(), bps_, ext, reader_, bps_, s) == 1 ? 1 : 0;
}

// Positions and lengths are sectors counted from the start of the volume. It returns 0 without a
// bitmap, otherwise 1, where a length of 0 means that no free run was found.
int32_t CFastExFatRecovery::NextFreeExtent(uint64_t& position, uint64_t& length) {
  if (!bitmapRead_ || !open_) return 0;
  length = 0;
  if (position > partLength_) {
    position = partLength_;
    return 1;
  }
  const uint64_t spc = boot_.sectorsPerCluster;
  const uint64_t heap = boot_.clusterHeapOffset;
  // Sectors before the cluster heap (boot regions, FAT) are never free.
  uint64_t pos = std::max(position, heap);
  // With the heap at 200 and 8 sectors per cluster, position 213 is cluster 3, 5 sectors in. If
  // clusters 3 and 4 are free, the length is 2 * 8 - 5 = 11.
  uint64_t c = (pos - heap) / spc + kFirstCluster;
  uint64_t within = (pos - heap) % spc;
  if (c < clusterLimit_) {
    if (bitmap_.InUse(c)) {
      // When no free cluster follows, position stays put and length remains 0.
      const uint64_t next = bitmap_.NextFree(c + 1);
      if (next < clusterLimit_) {
        c = next;
        within = 0;
        pos = heap + (c - kFirstCluster) * spc;
      }
    }
    if (!bitmap_.InUse(c)) length = bitmap_.FreeRun(c) * spc - within;
  }
  if (pos >= partLength_)
    length = 0;
  else if (length > partLength_ - pos)
    length = partLength_ - pos;
  position = pos;
  return 1;
}

}  // namespace kestrune
