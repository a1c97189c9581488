// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/professional_fat_recovery.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/common/fat_dir_entry.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/long_name.h"
#include "storage/boot_sector.h"

namespace kestrune {

using namespace fat;

namespace {
// Rebuilds the files of a formatted FAT volume from the directory sectors a sweep hands in, with
// no allocation table to go by. BeginFatSweep comes first, since it clears all state and opens the
// log; AddBootSector and the sector calls follow, and EndFatSweep closes. Two subfolder starts
// together yield a geometry, which turns cluster numbers into sectors. Parse writes files at once
// when it has a geometry and otherwise keeps them in pending_; unplaced sectors wait in stored_
// and names cut at a sector's end in cutChains_. EndFatSweep settles what waits, writes the parent
// folders and places the files' clusters.
constexpr uint32_t kBootReadBytes = 4096;
constexpr uint32_t kFolderStartBytes = 4096;
constexpr int kMaxWalkSteps = 4096;
constexpr uint32_t kHighWordTries = 256;

bool PowerOfTwoClusterSize(uint64_t q) {
  // q & (q - 1) is 0 for a power of two: 8 & 7 gives 0 and passes, 24 & 23 gives 16 and fails.
  return q >= 1 && q <= 128 && (q & (q - 1)) == 0;
}
}  // namespace

uint64_t FatGeometry::ClusterSector(uint32_t c) const {
  const uint64_t clusterTwo = volumeStart + dataStart;
  // Clusters 0 and 1 stand for the root directory, which ends where cluster 2 begins. With cluster
  // 2 at sector 976 and 32 root sectors the result is 944; with 0 root sectors it is 976 itself.
  // The volume start is the fallback when the unsigned subtraction would wrap.
  if (c < 2) return clusterTwo >= rootSectors ? clusterTwo - rootSectors : volumeStart;
  return clusterTwo + uint64_t{c - 2} * sectorsPerCluster;
}

// ---- opening ---------------------------------------------------------------------------

int32_t CProfessionalFatRecovery::OpenReader(SectorReader&& reader, uint64_t firstSector,
                                             uint64_t sectorCount, uint16_t driveLetter) {
  // A second call leaves the volume as it is and does not take over the new reader; Open replaces
  // it.
  if (open_) return kOk;
  return Open(std::move(reader), firstSector, sectorCount, driveLetter);
}

int32_t CProfessionalFatRecovery::Open(SectorReader&& reader, uint64_t firstSector,
                                       uint64_t sectorCount, uint16_t driveLetter) {
  AttachVolume(std::move(reader), firstSector, sectorCount, driveLetter);
  bootGeometry_ = false;
  lastDirectory_.reset();
  lastStored_.reset();
  open_ = true;
  return kOk;
}

// ---- the sweep -------------------------------------------------------------------------

void CProfessionalFatRecovery::ResetSweep() {
  // Everything keyed by cluster number or pointing at a geometry goes together: cluster numbers
  // mean nothing under the geometries of another sweep.
  geometries_.clear();
  subfolderStarts_.clear();
  pending_.clear();
  written_.clear();
  directorySectors_.clear();
  pendingChecked_ = geometriesChecked_ = 0;
  cutChains_.clear();
  stored_.clear();
  foundFolders_.clear();
  ancestors_.clear();
  depthCache_.clear();
  lastDirectory_.reset();
  lastStored_.reset();
  runStart_.reset();
  runLast_ = 0;
  bootGeometry_ = false;
  bootClusterBytes_ = 0;
}

int32_t CProfessionalFatRecovery::BeginFatSweep(const char* logName) {
  ResetSweep();
  return OpenLog(logName ? std::string(logName) : MakeLogName("Pro_Fat", partStart_));
}

int32_t CProfessionalFatRecovery::AddBootSector() {
  if (!open_) return kInvalidParameter;
  std::vector<uint8_t> boot(kBootReadBytes);
  if (int32_t e = ReadAbs(partStart_, kBootReadBytes / bps_, boot.data()); e != kOk) return e;
  BootSector b;
  // A first sector that is no usable FAT boot sector is not an error: the sweep then relies on the
  // geometries it derives.
  if (!IsFatBoot(Bytes(boot).first(512)) || !ParseBootSector(boot, b)) return kOk;
  if (b.bytesPerSector != bps_) return kOk;  // positions would be counted in other units
  FatGeometry g;
  g.sectorsPerCluster = b.sectorsPerCluster;
  // The boot sector tells the root directory's real size.
  g.dataStart = static_cast<uint32_t>(b.dataStart());
  g.rootSectors = b.rootDirSectors();
  g.volumeStart = partStart_;
  // The boot geometry goes to the front because Nearest finds it at index 0 and passes over it.
  // The insertion shifts the other indices, so the count of checked geometries starts again from
  // 0.
  geometries_.insert(geometries_.begin(), g);
  geometriesChecked_ = 0;
  // On FAT12/16 the root has no cluster and is written as 0, the same number a \"..\" entry uses
  // for it.
  rootCluster_ = b.fat32 ? b.rootCluster : 0;
  bootGeometry_ = true;
  bootClusterBytes_ = b.sectorsPerCluster * bps_;
  return kOk;
}

// Finds the geometry under which cluster c begins exactly at sector s. The pointer leads into
// geometries_, so it holds only until a geometry is added; callers copy the geometry before they
// go on.
const FatGeometry* CProfessionalFatRecovery::ExactStart(uint32_t c, uint64_t s) const {
  if (c < 2) return nullptr;
  for (const auto& g : geometries_)
    if (g.ClusterSector(c) == s) return &g;
  return nullptr;
}

const FatGeometry* CProfessionalFatRecovery::Containing(uint32_t c, uint64_t s) const {
  for (const auto& g : geometries_) {
    uint64_t first = g.ClusterSector(c);
    // The comparison first <= s guards the unsigned subtraction. With 8 sectors per cluster and a
    // first sector of 1000, sectors 1000 to 1007 match.
    if (first <= s && s - first < g.sectorsPerCluster) return &g;
  }
  return nullptr;
}

const FatGeometry* CProfessionalFatRecovery::Nearest(uint64_t s) const {
  if (geometries_.empty()) return nullptr;
  if (geometries_.size() == 1) return &geometries_[0];
  const FatGeometry* best = nullptr;
  uint64_t bestDistance = 0;
  // With other geometries to choose from, the boot sector's is passed over here; it remains the
  // last resort when no other has its cluster 2 at or before s.
  for (size_t i = bootGeometry_ ? 1 : 0; i < geometries_.size(); ++i) {
    const auto& g = geometries_[i];
    uint64_t clusterTwo = g.volumeStart + g.dataStart;
    if (clusterTwo > s) continue;
    if (!best || s - clusterTwo < bestDistance) {
      best = &g;
      bestDistance = s - clusterTwo;
    }
  }
  return best ? best : &geometries_[0];
}

void CProfessionalFatRecovery::AddGeometry(const FatGeometry& g) {
  if (geometries_.size() >= kMaxGeometries) return;
  for (const auto& have : geometries_)
    if (have == g) return;
  geometries_.push_back(g);
}

// Works out a geometry from two folder starts: the sector distance divided by the cluster distance
// is the cluster size. Cluster 5 at sector 1000 and cluster 9 at 1032 give 32 / 4 = 8 sectors per
// cluster, and 8 * 3 sectors back from 1000 puts cluster 2 at 976. True only when the list grew,
// so a geometry already known, or one past the limit, counts as false.
bool CProfessionalFatRecovery::Derive(uint32_t c1, uint64_t s1, uint32_t c2, uint64_t s2) {
  if (c1 == c2) return false;
  const uint32_t bigC = std::max(c1, c2), smallC = std::min(c1, c2);
  const uint64_t bigS = std::max(s1, s2), smallS = std::min(s1, s2);
  // Below 2 the subtraction of 2 further down would wrap.
  if (smallC < 2) return false;
  const uint64_t dc = bigC - smallC, ds = bigS - smallS;
  if (ds % dc != 0 || !PowerOfTwoClusterSize(ds / dc)) return false;
  const uint64_t q = ds / dc;
  const uint64_t back = q * (smallC - 2);
  // Cluster 2 must lie inside the volume, not before its start.
  if (back > smallS || smallS - back < partStart_) return false;
  FatGeometry g;
  g.sectorsPerCluster = static_cast<uint32_t>(q);
  g.dataStart = static_cast<uint32_t>(smallS - back - partStart_);
  g.volumeStart = partStart_;
  g.rootSectors = kAssumedRootSectors;
  size_t before = geometries_.size();
  AddGeometry(g);
  return geometries_.size() > before;
}

int32_t CProfessionalFatRecovery::AddSubfolderStart(Bytes sector, uint64_t s) {
  if (!log_ || sector.size() < 2 * kEntryBytes) return kOk;
  if (directorySectors_.size() < kMaxDirectorySectors) directorySectors_.push_back(s);
  const uint32_t c = ClusterOf(sector);
  const FatGeometry* g = ExactStart(c, s);
  if (!g) {
    // The new start is paired with the earlier ones until one pair adds a geometry. The start is
    // stored afterwards, so it is not paired with itself.
    for (const auto& [c2, s2] : subfolderStarts_)
      if (Derive(c, s, c2, s2)) break;
    if (subfolderStarts_.size() < kMaxSubfolderStarts) subfolderStarts_.emplace_back(c, s);
    g = ExactStart(c, s);
  }
  std::optional<FatGeometry> geometry;
  if (g) {
    geometry = *g;
    // The new geometry may locate files that were parsed before it was known, so they are looked
    // at again now.
    ResolvePending();
    // The sectors that follow in the same cluster belong to this folder.
    lastDirectory_ = LastPlace{*geometry, c, s};
  }
  // The run is remembered even without a geometry: the sectors right behind this one can then be
  // held back together with the folder start they belong to.
  runStart_ = std::make_pair(c, s);
  runLast_ = s;
  ParseAndFollow(sector, c, s, s, geometry ? &*geometry : nullptr);
  return kOk;
}

// Parses a later sector of the folder starting at s0, provided a geometry confirms that start and
// s lies in the same cluster. False leaves the sector for the caller to place in another way.
bool CProfessionalFatRecovery::ParseInFolderStart(Bytes b, uint64_t s, uint32_t c0, uint64_t s0) {
  const FatGeometry* g = ExactStart(c0, s0);
  if (!g || s <= s0 || s - s0 >= g->sectorsPerCluster) return false;
  FatGeometry geometry = *g;
  lastDirectory_ = LastPlace{geometry, c0, s0};
  ParseAndFollow(b, c0, s0, s, &geometry);
  return true;
}

bool CProfessionalFatRecovery::ContinuesChain(const CutChain& chain, Bytes b, uint64_t s) const {
  if (b.size() < kEntryBytes) return false;
  Bytes first = b.first(kEntryBytes);
  // All long-name entries of one file carry the checksum of its short name, so an equal checksum
  // marks the next part of the same name.
  if (IsLongNameEntry(first) && le8(first, kLongNameChecksum) == chain.checksum) return true;
  const uint32_t spc = chain.geometry ? chain.geometry->sectorsPerCluster : 1;
  // Deletion overwrites the first byte of the short name, so its checksum can no longer be
  // compared. Nearness stands in for it: the sector must follow the cut within less than one
  // cluster. Without a geometry spc is 1 and no sector qualifies.
  if (IsDeleted(first) && s > chain.sector && s - chain.sector < spc) return true;
  return !IsLongNameEntry(first) && ShortNameChecksum(first) == chain.checksum;
}

bool CProfessionalFatRecovery::TakeContinuedChain(Bytes b, uint64_t s) {
  for (size_t i = 0; i < cutChains_.size(); ++i) {
    if (!ContinuesChain(cutChains_[i], b, s)) continue;
    // The chain is taken out of the list before parsing, because parsing may cut another name and
    // add to or drop from the same list.
    CutChain chain = std::move(cutChains_[i]);
    cutChains_.erase(cutChains_.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<uint8_t> joined = std::move(chain.bytes);
    // The kept long-name entries go in front of the new sector, so Parse meets the whole name
    // followed by its short entry.
    joined.insert(joined.end(), b.begin(), b.end());
    const FatGeometry* g = ExactStart(chain.parent, chain.sector);
    std::optional<FatGeometry> geometry = g ? std::optional<FatGeometry>(*g) : chain.geometry;
    ParseAndFollow(joined, chain.parent, chain.location, s, geometry ? &*geometry : nullptr);
    return true;
  }
  return false;
}

int32_t CProfessionalFatRecovery::AddDirectorySector(Bytes b, uint64_t s) {
  if (!log_ || b.size() < kEntryBytes) return kOk;
  if (directorySectors_.size() < kMaxDirectorySectors) directorySectors_.push_back(s);
  // A run is an unbroken row of sectors behind a subfolder start; a gap of a single sector ends
  // it.
  const bool inRun = runStart_ && s == runLast_ + 1;
  if (!inRun) runStart_.reset();
  runLast_ = s;
  // A cut name is tried before the position tests, since its checksum ties the sector to a folder
  // more closely than its place does.
  if (TakeContinuedChain(b, s)) return kOk;
  if (inRun) {
    // A sector that follows a subfolder start belongs to that folder: with the folder's
    // geometry it is parsed now; without one it waits for the end of the sweep rather than
    // being read under a geometry of another volume (every sector starts a cluster under a
    // geometry of one sector per cluster).
    if (ParseInFolderStart(b, s, runStart_->first, runStart_->second)) return kOk;
    // 128 sectors is the largest cluster that Derive accepts. With a start at sector 1000, sector
    // 1127 may still belong to it and waits; 1128 cannot and is tried against the geometries
    // below.
    if (!ExactStart(runStart_->first, runStart_->second) && s - runStart_->second < 128) {
      if (stored_.size() < kMaxStoredSectors)
        stored_[s] = Stored{std::vector<uint8_t>(b.begin(), b.end()), false, runStart_};
      return kOk;
    }
  }
  // Sectors inside the cluster last recognised are parsed as part of that folder, with the
  // cluster's first sector as their location.
  if (lastDirectory_ && s >= lastDirectory_->firstSector &&
      s - lastDirectory_->firstSector < lastDirectory_->geometry.sectorsPerCluster) {
    LastPlace place = *lastDirectory_;
    ParseAndFollow(b, place.cluster, place.firstSector, s, &place.geometry);
    return kOk;
  }
  for (const auto& g : geometries_) {
    // Signed, because s may lie before cluster 2. With 8 sectors per cluster a distance of 24 is
    // the start of cluster 5, while 20 falls inside a cluster and this geometry is skipped.
    const int64_t r = static_cast<int64_t>(s) - static_cast<int64_t>(g.volumeStart + g.dataStart);
    const int64_t spc = g.sectorsPerCluster;
    if (spc == 0 || r % spc != 0) continue;
    if (r < 0 && r / spc != -2) continue;
    const uint32_t cluster = static_cast<uint32_t>(r / spc + 2);
    FatGeometry geometry = g;
    lastDirectory_ = LastPlace{geometry, cluster, s};
    ParseAndFollow(b, cluster, s, s, &geometry);
    return kOk;
  }
  if (stored_.size() < kMaxStoredSectors)
    stored_[s] = Stored{std::vector<uint8_t>(b.begin(), b.end()), false, std::nullopt};
  return kOk;
}

// Finishes the sweep in an order that matters: stored sectors are parsed first because they still
// add files, folders and ancestors; then the folders are written, then the files left pending, and
// the clusters are placed last, when the list of written files is complete.
int32_t CProfessionalFatRecovery::EndFatSweep() {
  if (!log_) return kOk;
  for (auto& [s, st] : stored_) {
    if (st.used) continue;
    // Marked before parsing, since FollowCut searches the same map during the parse and could
    // otherwise join this sector to a name cut from itself.
    st.used = true;
    Bytes b(st.bytes);
    if (TakeContinuedChain(b, s)) continue;
    if (st.runStart && ParseInFolderStart(b, s, st.runStart->first, st.runStart->second)) continue;
    bool parsed = false;
    for (const auto& g : geometries_) {
      const uint64_t clusterTwo = g.volumeStart + g.dataStart;
      if (s < clusterTwo || (s - clusterTwo) % g.sectorsPerCluster != 0) continue;
      const uint32_t cluster = static_cast<uint32_t>((s - clusterTwo) / g.sectorsPerCluster + 2);
      FatGeometry geometry = g;
      lastStored_ = LastPlace{geometry, cluster, s};
      ParseAndFollow(b, cluster, s, s, &geometry);
      parsed = true;
      break;
    }
    if (parsed) continue;
    // A sector inside a cluster whose start was seen just before belongs to that cluster.
    if (lastStored_ && s > lastStored_->firstSector &&
        s - lastStored_->firstSector < lastStored_->geometry.sectorsPerCluster) {
      LastPlace place = *lastStored_;
      ParseAndFollow(b, place.cluster, place.firstSector, s, &place.geometry);
      continue;
    }
    // No geometry puts a cluster start here, so the closest one is taken and the cluster that
    // contains s is computed from it. A sector before cluster 2 gets cluster 0, whose location is
    // the root directory.
    if (const FatGeometry* n = Nearest(s)) {
      FatGeometry geometry = *n;
      const uint64_t clusterTwo = geometry.volumeStart + geometry.dataStart;
      uint32_t cluster =
          s >= clusterTwo ? static_cast<uint32_t>((s - clusterTwo) / geometry.sectorsPerCluster + 2)
                          : 0;
      ParseAndFollow(b, cluster, geometry.ClusterSector(cluster), s, &geometry);
    }
  }
  stored_.clear();

  for (const auto& [cluster, anc] : ancestors_) {
    // An ancestor whose own directory entry was parsed gets its real name and times from that
    // entry; the others are rebuilt from their cluster further down.
    auto found = foundFolders_.find(cluster);
    if (found != foundFolders_.end()) {
      const FoundFile& image = found->second.image;
      // Until an image is written to the log, its recordId holds the cluster of the parent folder,
      // not a record number.
      const uint32_t parent = image.recordId;
      std::optional<FatGeometry> g = found->second.geometry;
      if (!g) {
        if (const FatGeometry* c = Containing(parent, image.locationSector)) g = *c;
      }
      const uint32_t depth = g ? Depth(parent, *g) : 0;
      FoundFile* rec = log_->appendRecord();
      if (!rec) break;
      const uint32_t id = rec->recordId;
      *rec = image;
      // Copying the image overwrote the id the log had given with the parent cluster, so the id is
      // put back.
      rec->recordId = id;
      rec->signatureOk = 1;
      // Without a geometry neither the depth nor the data position is known, so the record is kept
      // without a relation to a parent.
      if (g) {
        rec->clusterBytes = g->sectorsPerCluster * bps_;
        rec->volumeStart = g->volumeStart;
        rec->dataAreaStart = g->dataStart;
        log_->addRelation(MakeRelationKey(parent, depth), id, image.firstUnit, image.name);
      }
      continue;
    }
    std::optional<FatGeometry> g = anc.geometry;
    if (!g) {
      if (const FatGeometry* c = Containing(cluster, anc.location)) g = *c;
    }
    if (!g) continue;
    uint32_t parent = rootCluster_;
    std::vector<uint8_t> start;
    if (!ReadClusterStart(cluster, *g, start, kFolderStartBytes)) {
      parent = cluster;
    } else if (StartsWithDotEntries(start) && AttrOf(start) != kAttrVolume) {
      // The second entry of a folder is \"..\"; its cluster names the parent, with 0 meaning the
      // root.
      uint32_t dotdot = ClusterOf(Bytes(start).subspan(kEntryBytes));
      parent = dotdot == 0 ? rootCluster_ : dotdot;
    }
    const uint32_t depth = Depth(parent, *g);
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    const uint32_t id = rec->recordId;
    rec->signatureOk = 1;
    rec->isFolder = 1;
    rec->sourceKind = kSourceFormattedFat;
    rec->driveLetter = letter_;
    rec->firstUnit = cluster;
    rec->clusterBytes = kNoClusterSize;
    rec->volumeStart = g->volumeStart;
    rec->dataAreaStart = g->dataStart;
    char name[32];
    // The folder's name is stored in its parent, which did not turn up, so the cluster number
    // makes a distinct name: cluster 57 becomes LostFolder57.
    std::snprintf(name, sizeof name, "LostFolder%u", cluster);
    CopyNameField(rec->name, sizeof rec->name, name);
    log_->addRelation(MakeRelationKey(parent, depth), id, cluster, name);
  }
  ancestors_.clear();
  foundFolders_.clear();

  // Files whose folder start matches a geometry exactly are written first; only the remainder
  // falls back to the nearest one.
  ResolvePending();
  for (Pending& p : pending_) {
    if (p.resolved) continue;
    if (const FatGeometry* g = Nearest(p.image.locationSector)) {
      FatGeometry geometry = *g;
      WriteFile(p.image, geometry, p.deletedEntry);
    }
  }
  pending_.clear();
  pendingChecked_ = geometriesChecked_ = 0;
  cutChains_.clear();
  // The log is flushed even when the placement was stopped, so the records written so far are
  // kept; the stop itself is then returned as kCancelled.
  const int32_t answer = PlaceWrittenFiles();
  const int32_t rc = log_->flush();
  return answer != 0 ? kCancelled : rc;
}

// ---- parsing ---------------------------------------------------------------------------

void CProfessionalFatRecovery::ParseAndFollow(Bytes buffer, uint32_t parent, uint64_t location,
                                              uint64_t bufferSector, const FatGeometry* g) {
  FollowCut(Parse(buffer, parent, location, bufferSector, g));
}

// Looks among the stored sectors for the rest of a name cut at a sector's end and parses both
// together. That parse may end in another cut, hence the loop. A chain that finds no partner is
// kept in cutChains_ for later sectors, the oldest one giving way when the list is full.
void CProfessionalFatRecovery::FollowCut(std::optional<CutChain> chain) {
  // Each round uses up one stored sector, so this ends.
  while (chain) {
    bool continued = false;
    for (auto& [s, st] : stored_) {
      if (st.used || st.bytes.size() < kEntryBytes) continue;
      Bytes first(st.bytes.data(), kEntryBytes);
      bool match = false;
      if (IsLongNameEntry(first) && le8(first, kLongNameChecksum) == chain->checksum) {
        match = true;
        if (chain->geometry) {
          uint64_t start = chain->geometry->ClusterSector(chain->parent);
          // Where the geometry is known, an equal checksum is not enough: the sector must also lie
          // in the parent folder's own cluster.
          match = s >= start && s - start < chain->geometry->sectorsPerCluster;
        }
      } else if (!IsLongNameEntry(first) && !IsDeleted(first) &&
                 ShortNameChecksum(first) == chain->checksum) {
        match = true;
      }
      if (!match) continue;
      // Each stored sector is joined once, which keeps its entries from being reported again by
      // EndFatSweep.
      st.used = true;
      std::vector<uint8_t> joined = std::move(chain->bytes);
      joined.insert(joined.end(), st.bytes.begin(), st.bytes.end());
      std::optional<FatGeometry> geometry = chain->geometry;
      chain = Parse(joined, chain->parent, chain->location, s, geometry ? &*geometry : nullptr);
      continued = true;
      break;
    }
    if (!continued) {
      if (cutChains_.size() >= kMaxCutChains) cutChains_.erase(cutChains_.begin());
      cutChains_.push_back(std::move(*chain));
      return;
    }
  }
}

std::optional<CProfessionalFatRecovery::CutChain> CProfessionalFatRecovery::Parse(
    Bytes buf, uint32_t p, uint64_t location, uint64_t bufferSector, const FatGeometry* g) {
  const size_t n = buf.size() / kEntryBytes;
  if (n == 0) return std::nullopt;
  auto entry = [&](size_t i) { return buf.subspan(i * kEntryBytes, kEntryBytes); };
  Bytes first = entry(0);
  // A volume label as the first entry marks the root directory, whatever cluster the caller
  // assumed.
  if (AttrOf(first) == kAttrVolume) {
    p = rootCluster_;
    if (g) location = g->volumeStart + g->dataStart;
  } else if (StartsWithDotEntries(buf)) {
    // The \".\" entry holds the folder's own cluster, which outranks the number computed from the
    // position.
    p = ClusterOf(first);
  } else if (g && !StartsWithDots(p, *g)) {
    // The given cluster is not a folder's start. A subfolder listed here names this folder
    // in its ".." entry: that settles the parent.
    for (size_t i = 0; i < n; ++i) {
      Bytes e = entry(i);
      if (e[0] == 0) break;
      if (!(AttrOf(e) & kAttrDirectory) || IsLongNameEntry(e) || e[0] == '.') continue;
      if (!PassesEntryTest(e, i + 1 < n ? entry(i + 1) : Bytes())) continue;
      uint32_t sub = ClusterOf(e);
      // Deleted FAT32 entries may have lost the high half of their cluster number, so it is
      // searched for before the subfolder is read.
      if (IsDeleted(e) && ClusterHighOf(e) == 0)
        sub = SearchHighWord(ClusterLowOf(e), true, "", *g);
      std::vector<uint8_t> start;
      if (sub < 2 || !ReadClusterStart(sub, *g, start, bps_) || !StartsWithDotEntries(start))
        continue;
      uint32_t dotdot = ClusterOf(Bytes(start).subspan(kEntryBytes));
      p = dotdot == 0 ? rootCluster_ : dotdot;
      location = g->ClusterSector(p);
      break;
    }
  }

  LongNameGatherer lfn;
  size_t chainStart = 0;
  const uint32_t clusterBytes = g ? g->sectorsPerCluster * bps_ : 0;
  for (size_t i = 0; i < n; ++i) {
    Bytes e = entry(i);
    // A zero first byte marks the end of the directory. A name being gathered is dropped here, not
    // kept as a cut chain, because no entry can follow.
    if (e[0] == 0) return std::nullopt;
    if (!PassesEntryTest(e, i + 1 < n ? entry(i + 1) : Bytes())) {
      lfn.Reset();
      continue;
    }
    const uint8_t a = AttrOf(e);
    if (a == kAttrLongName) {
      // The start of the chain is noted so that its raw entries can be saved if the buffer ends
      // before the short entry.
      if (lfn.empty()) chainStart = i;
      if (!lfn.Add(e)) return std::nullopt;
      continue;
    }
    if (!(a & (kAttrDirectory | kAttrArchive))) {
      lfn.Reset();
      continue;
    }
    std::string name = lfn.empty() ? std::string() : lfn.Name();
    lfn.Reset();
    if (name.empty()) name = ShortNameOf(e);
    const bool isFolder = a & kAttrDirectory;
    uint32_t cluster = ClusterOf(e);
    if (isFolder && name == ".") {
      p = cluster;
      continue;
    }
    if (isFolder && name.rfind("..", 0) == 0) continue;
    if (IsDeleted(e) && ClusterHighOf(e) == 0 && g)
      cluster = SearchHighWord(ClusterLowOf(e), isFolder, name, *g);
    const EntryTimes t = TimesOf(e);
    FoundFile image{};
    image.driveLetter = letter_;
    image.sourceKind = kSourceFormattedFat;
    image.isFolder = isFolder ? 1 : 0;
    // The record number does not exist yet, so the field carries the parent's cluster until
    // WriteFile or EndFatSweep replaces it.
    image.recordId = p;
    image.firstUnit = cluster;
    image.locationSector = location;
    image.createdTime = t.created;
    image.accessedTime = t.accessed;
    image.modifiedTime = t.modified;
    image.fileSize = isFolder ? 0 : SizeOf(e);
    image.clusterBytes = clusterBytes;
    CopyNameField(image.name, sizeof image.name, name);
    if (isFolder) {
      // Folders are only noted here and written at the end if a file lies below them. Cluster 0
      // and a folder naming itself are left out, as neither leads to a parent. A later entry for
      // the same cluster replaces the earlier one.
      if (cluster != 0 && cluster != p)
        foundFolders_[cluster] =
            FoundFolder{image, g ? std::optional<FatGeometry>(*g) : std::nullopt};
      continue;
    }
    if (g)
      WriteFile(image, *g, IsDeleted(e));
    else
      pending_.push_back(Pending{image, false, IsDeleted(e)});
    RecordAncestors(p, g, location);
  }
  // The buffer ended between the long-name entries and their short entry. All entries from
  // chainStart on are long-name entries, so they are saved as raw bytes to be parsed again with
  // the next sector in one piece.
  if (!lfn.empty()) {
    CutChain chain;
    chain.checksum = le8(entry(chainStart), kLongNameChecksum);
    chain.parent = p;
    if (g) chain.geometry = *g;
    chain.sector = bufferSector;
    chain.location = location;
    chain.bytes.assign(buf.begin() + static_cast<std::ptrdiff_t>(chainStart * kEntryBytes),
                       buf.begin() + static_cast<std::ptrdiff_t>(n * kEntryBytes));
    return chain;
  }
  return std::nullopt;
}

void CProfessionalFatRecovery::ResolvePending() {
  // Every (geometry, pending file) pair is held against each other once.
  for (size_t gi = 0; gi < geometries_.size(); ++gi) {
    const FatGeometry g = geometries_[gi];
    // Geometries checked before need only the files added since, while a new one starts at the
    // first file. After 2 geometries and 10 files, a third geometry begins at file 0 and the first
    // two at file 10.
    const size_t from = gi < geometriesChecked_ ? pendingChecked_ : 0;
    for (size_t pi = from; pi < pending_.size(); ++pi) {
      Pending& p = pending_[pi];
      if (p.resolved) continue;
      if (p.image.recordId >= 2 && g.ClusterSector(p.image.recordId) == p.image.locationSector) {
        p.resolved = true;
        WriteFile(p.image, g, p.deletedEntry);
      }
    }
  }
  geometriesChecked_ = geometries_.size();
  pendingChecked_ = pending_.size();
}

void CProfessionalFatRecovery::WriteFile(FoundFile image, const FatGeometry& g, bool deletedEntry) {
  const uint32_t parent = image.recordId;
  // Depth and content check read the volume and come before the record is appended, so the record
  // is filled in one go.
  const uint32_t depth = Depth(parent, g);
  const int signature = ContentCheck(image.name, image.firstUnit, g);
  FoundFile* rec = log_->appendRecord();
  if (!rec) return;
  const uint32_t id = rec->recordId;
  *rec = image;
  rec->recordId = id;
  rec->isFolder = 0;
  rec->sourceKind = kSourceFormattedFat;
  rec->volumeStart = g.volumeStart;
  rec->dataAreaStart = g.dataStart;
  rec->clusterBytes = bps_ * g.sectorsPerCluster;
  rec->signatureOk = static_cast<uint32_t>(signature);
  // Empty files and those without a data cluster have nothing to place. The limit is the number of
  // files the placer takes.
  if (image.firstUnit >= 2 && image.fileSize > 0 && written_.size() < placement::Placer::kMaxFiles)
    written_.push_back({id, image.firstUnit, image.fileSize, g, deletedEntry});
  log_->addRelation(MakeRelationKey(parent, depth), id, image.firstUnit, nullptr);
}

int32_t CProfessionalFatRecovery::PlaceWrittenFiles() {
  // No table survives: what one file may not read is what the others hold, and the clusters
  // that hold directory entries now (no later file wrote over them). The first clusters
  // of the entries that were live when the volume was formatted are sure; an entry deleted
  // before then may have lost its clusters to a later file, so its first reserves nothing.
  // Each layout of clusters is placed on its own.
  std::map<std::tuple<uint64_t, uint32_t, uint32_t>, std::vector<size_t>> byLayout;
  // Files are grouped by layout because the same cluster number means different sectors under
  // different layouts. Indices are stored, so written_ must not change until the groups are done.
  for (size_t i = 0; i < written_.size(); ++i) {
    const FatGeometry& g = written_[i].geometry;
    byLayout[{g.volumeStart, g.dataStart, g.sectorsPerCluster}].push_back(i);
  }
  for (const auto& [key, files] : byLayout) {
    const FatGeometry& g = written_[files.front()].geometry;
    const uint64_t base = g.volumeStart + g.dataStart;
    if (g.sectorsPerCluster == 0 || base >= volumeEnd()) continue;
    const uint64_t clusters = (volumeEnd() - base) / g.sectorsPerCluster;
    // Cluster numbers begin at 2, so the limit, one past the highest number, is the count plus 2.
    // The cap keeps it from passing the FAT32 bad-cluster mark.
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(clusters + 2, 0x0FFFFFF7));
    const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * bps_;
    placement::Placer placer(limit);
    for (const uint64_t s : directorySectors_)
      if (s >= base) {
        // With cluster 2 at sector 976 and 8 sectors per cluster, directory sector 1000 lies in
        // cluster 5, which no file may then be given.
        const uint64_t c = (s - base) / g.sectorsPerCluster + 2;
        if (c < limit) placer.Take(static_cast<uint32_t>(c));
      }
    std::map<uint32_t, size_t> byId;
    for (size_t i : files) {
      const Written& w = written_[i];
      byId[w.recordId] = i;
      // The size is rounded up to whole clusters: 10000 bytes in clusters of 4096 take 3.
      placer.Add(w.recordId, w.first, (w.size + clusterBytes - 1) / clusterBytes, !w.deletedEntry);
    }
    auto check = [&](uint32_t id, const std::vector<uint32_t>& read) {
      FoundFile r{};
      // The name is read back from the log, as written_ does not keep it; an unreadable record
      // yields an empty check result.
      if (log_->readRecord(id, r) != kOk) return placement::Check{};
      return CheckClusters(RecordName(r), written_[byId[id]].size, read, base, g.sectorsPerCluster);
    };
    int32_t answer = 0;
    auto stop = [&] { return StopAsked(answer); };
    std::vector<placement::Outcome> outcomes;
    const bool ran = placer.Run(check, stop, outcomes);
    // What was decided before a stop stands: each outcome is final for its file.
    for (const placement::Outcome& o : outcomes)
      if (o.kind != placement::Outcome::kUnplaced) StorePlacement(o, base, g.sectorsPerCluster, 0);
    if (!ran) {
      written_.clear();
      directorySectors_.clear();
      return answer;
    }
  }
  written_.clear();
  directorySectors_.clear();
  return 0;
}

// Notes each folder from p up towards the root, so that EndFatSweep can write the path above a
// file. The parent comes from a parsed directory entry if there is one, else from the \"..\" entry
// on the volume, which takes a geometry. The visited set ends loops in damaged trees.
void CProfessionalFatRecovery::RecordAncestors(uint32_t p, const FatGeometry* g,
                                               uint64_t location) {
  std::set<uint32_t> visited;
  std::optional<FatGeometry> geometry = g ? std::optional<FatGeometry>(*g) : std::nullopt;
  uint32_t v = p;
  std::vector<uint8_t> start;
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    if (v <= rootCluster_ || !visited.insert(v).second) return;
    // The first place noted for a folder stays; later files below it do not change it.
    ancestors_.try_emplace(v, Ancestor{geometry, location});
    auto found = foundFolders_.find(v);
    if (found != foundFolders_.end()) {
      const uint32_t parent = found->second.image.recordId;
      if (parent == v) return;
      location = found->second.image.locationSector;
      if (found->second.geometry) geometry = found->second.geometry;
      v = parent;
      continue;
    }
    if (!geometry) return;
    if (!ReadClusterStart(v, *geometry, start, kFolderStartBytes)) return;
    if (AttrOf(start) == kAttrVolume || !StartsWithDotEntries(start)) return;
    uint32_t dotdot = ClusterOf(Bytes(start).subspan(kEntryBytes));
    uint32_t parent = dotdot == 0 ? rootCluster_ : dotdot;
    if (parent == v) return;
    location = geometry->ClusterSector(parent);
    v = parent;
  }
}

// Counts the folders from x up to the root by their \"..\" entries. For a folder B in A in the
// root, B counts 1, A counts 2, and A's \"..\" of 0 ends the walk at 2. A read failure or a loop
// ends it with the count so far, and that result is cached too.
uint32_t CProfessionalFatRecovery::Depth(uint32_t x, const FatGeometry& g) {
  // The layout is part of the key, since the same cluster number is another folder under another
  // geometry.
  const auto key = std::make_tuple(x, g.volumeStart + g.dataStart, g.sectorsPerCluster);
  if (auto it = depthCache_.find(key); it != depthCache_.end()) return it->second;
  uint32_t depth = 0;
  std::set<uint32_t> visited;
  std::vector<uint8_t> start;
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    visited.insert(x);
    if (x == rootCluster_) break;
    if (!ReadClusterStart(x, g, start, kFolderStartBytes)) break;
    if (AttrOf(start) == kAttrVolume) break;
    ++depth;
    if (!StartsWithDotEntries(start)) break;
    uint32_t parent = ClusterOf(Bytes(start).subspan(kEntryBytes));
    if (parent == 0 || visited.count(parent)) break;
    x = parent;
  }
  depthCache_[key] = depth;
  return depth;
}

bool CProfessionalFatRecovery::ReadClusterStart(uint32_t c, const FatGeometry& g,
                                                std::vector<uint8_t>& out, uint32_t bytes) {
  const uint32_t count = std::max<uint32_t>(1, bytes / bps_);
  const uint64_t s = g.ClusterSector(c);
  // Comparing against the sectors left avoids an overflowing sum; a read that would cross the
  // volume's end is refused whole.
  if (s < partStart_ || s >= volumeEnd() || count > volumeEnd() - s) return false;
  out.resize(size_t{count} * bps_);
  return ReadAbs(s, count, out.data()) == kOk;
}

bool CProfessionalFatRecovery::StartsWithDots(uint32_t c, const FatGeometry& g) {
  std::vector<uint8_t> start;
  return c >= 2 && ReadClusterStart(c, g, start, bps_) && StartsWithDotEntries(start);
}

// Tries high words in rising order until a cluster's content fits: a folder must start with its
// dot entries, a file must match its extension. For low word 5 the candidates are 5, 65541, 131077
// and so on. Without a match the low word alone is returned.
uint32_t CProfessionalFatRecovery::SearchHighWord(uint16_t low, bool folder,
                                                  const std::string& name, const FatGeometry& g) {
  // A file name without a dot gives no extension to test the content against, so there is nothing
  // to search by.
  if (!folder && name.find('.') == std::string::npos) return low;
  const std::string ext = ExtensionOf(name);
  std::vector<uint8_t> sector;
  for (uint32_t h = 0; h <= kHighWordTries; ++h) {
    const uint32_t c = (h << 16) | low;
    if (c < 2) continue;
    // Candidates only grow, so the first one past the volume's end finishes the search.
    if (g.ClusterSector(c) >= volumeEnd()) break;
    if (!ReadClusterStart(c, g, sector, bps_)) break;
    if (folder) {
      Bytes b(sector);
      if (IsDotEntry(b) && le8(b, 32) == '.' && le8(b, 33) == '.') return c;
    } else if (checkExtension(sector.data(), bps_, ext, reader_, bps_, g.ClusterSector(c)) == 1) {
      return c;
    }
  }
  return low;
}

int CProfessionalFatRecovery::ContentCheck(const std::string& name, uint32_t cluster,
                                           const FatGeometry& g) {
  const std::string ext = ExtensionOf(name);
  // 1 also covers the cases where nothing could be compared, as with a missing extension, no data
  // cluster or a failed read; 0 means the content was read and did not match.
  if (ext.empty() || cluster < 2) return 1;
  std::vector<uint8_t> sector;
  if (!ReadClusterStart(cluster, g, sector, bps_)) return 1;
  return checkExtension(sector.data(), bps_, ext, reader_, bps_, g.ClusterSector(cluster)) == 1 ? 1
                                                                                                : 0;
}

}  // namespace kestrune
