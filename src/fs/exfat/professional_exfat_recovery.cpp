// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/professional_exfat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/exfat/file_name.h"

namespace kestrune {

using namespace exfat;

namespace {

constexpr uint32_t kBootReadSectors = 2 * kBootRegionSectors;
constexpr uint32_t kMaxSectorBytes = 4096;
// The up-case table as mkfs.exfat and Windows write it maps its first 97 units (up to 'a')
// to themselves, stored as they are: a sector that starts so is taken for one.
constexpr size_t kUpcaseIdentityUnits = 97;
constexpr int kMaxDepthSteps = 4096;
// Bounds of the layout guessing: guesses, folders and directory starts paired, judging files.
constexpr size_t kMaxGuesses = 4096;
constexpr size_t kMaxGuessFolders = 64;
constexpr size_t kMaxJudges = 64;

bool LooksLikeUpcaseStart(Bytes s) {
  if (!Fits(s, 0, kUpcaseIdentityUnits * 2)) return false;
  for (size_t i = 0; i < kUpcaseIdentityUnits; ++i)
    if (le16(s, 2 * i) != i) return false;
  return true;
}

}  // namespace

int32_t CProfessionalExFatRecovery::OpenReader(SectorReader&& reader, uint64_t firstSector,
                                               uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  reader_ = std::move(reader);
  bps_ = reader_.deviceSectorSize();
  partStart_ = firstSector;
  partLength_ = sectorCount ? sectorCount : reader_.totalSectors();
  letter_ = driveLetter;
  open_ = true;
  return kOk;
}

int32_t CProfessionalExFatRecovery::BeginExFatSweep(const char* logName) {
  sets_.clear();
  hints_.clear();
  upcaseSectors_.clear();
  dirStarts_.clear();
  geometries_.clear();
  return OpenLog(logName ? logName : MakeLogName("Pro_ExFat", partStart_));
}

int32_t CProfessionalExFatRecovery::AddBootSector() {
  haveBoot_ = false;
  if (!open_) return kInvalidParameter;
  const uint64_t want =
      std::min<uint64_t>(uint64_t{kBootReadSectors} * kMaxSectorBytes, partLength_ * bps_);
  if (want < 512) return kOk;
  std::vector<uint8_t> head(static_cast<size_t>(want / bps_ * bps_));
  if (ReadAbs(partStart_, static_cast<uint32_t>(head.size() / bps_), head.data()) != kOk)
    return kReadFault;
  BootSector b;
  // Only a volume in the sweep's own sector size can lend its layout.
  if (ChooseBootSector(head, b) == BootSource::kNone || b.bytesPerSector != bps_) return kOk;
  boot_ = {b.sectorsPerCluster, b.clusterHeapOffset, b.rootCluster, true};
  haveBoot_ = true;
  return kOk;
}

void CProfessionalExFatRecovery::KeepSet(const EntrySet& set, uint64_t sector) {
  if (sets_.size() >= kMaxSets) return;
  FoundSet f;
  f.sector = sector;
  f.name = FitName(NameToUtf8(set.name), kFoundFileNameBytes - 1);
  f.attributes = set.attributes;
  f.inUse = set.inUse;
  f.created = set.created;
  f.modified = set.modified;
  f.accessed = set.accessed;
  f.streamFlags = set.streamFlags;
  f.firstCluster = set.firstCluster;
  f.dataLength = set.dataLength;
  f.validLength = set.validDataLength;
  sets_.push_back(std::move(f));
}

bool CProfessionalExFatRecovery::MayTakeEntrySector(Bytes bytes, uint32_t sectorBytes) const {
  // What AddEntrySector looks for first, without parsing a set: an up-case table's start, a
  // root directory's first entry, or a File entry (with its Stream entry where the bytes
  // hold it).
  if (sectorBytes < kEntryBytes || bytes.size() < sectorBytes) return false;
  if (LooksLikeUpcaseStart(bytes)) return true;
  const uint8_t first = EntryType(bytes);
  if (first == kTypeLabel || first == kTypeBitmap || first == kTypeUpcase) return true;
  for (size_t off = 0; off + kEntryBytes <= sectorBytes; off += kEntryBytes) {
    if (LiveType(bytes[off]) != kTypeFile) continue;
    if (off + 2 * kEntryBytes > bytes.size() || LiveType(bytes[off + kEntryBytes]) == kTypeStream)
      return true;
  }
  return false;
}

bool CProfessionalExFatRecovery::AddEntrySector(Bytes bytes, uint32_t sectorBytes,
                                                uint64_t absoluteSector) {
  if (!log_ || sectorBytes < kEntryBytes || bytes.size() < sectorBytes) return false;
  if (LooksLikeUpcaseStart(bytes)) {
    if (upcaseSectors_.size() < kMaxHints) upcaseSectors_.push_back(absoluteSector);
    return false;  // the table itself is no directory: nothing to take
  }
  bool took = false;
  // A root directory starts with its label, bitmap or up-case entry.
  const uint8_t first = EntryType(bytes);
  if (first == kTypeLabel || first == kTypeBitmap || first == kTypeUpcase) {
    RootHint h;
    h.sector = absoluteSector;
    for (size_t off = 0; off + kEntryBytes <= sectorBytes; off += kEntryBytes) {
      Bytes e = bytes.subspan(off, kEntryBytes);
      if (EntryType(e) == kTypeBitmap && h.bitmapBytes == 0) {
        h.bitmapBytes = le64(e, kPrimaryDataLength);
        h.bitmapCluster = le32(e, kPrimaryFirstCluster);
      } else if (EntryType(e) == kTypeUpcase && h.upcaseCluster == 0) {
        h.upcaseCluster = le32(e, kPrimaryFirstCluster);
        h.upcaseBytes = le64(e, kPrimaryDataLength);
      }
    }
    if (h.bitmapBytes > 0 && h.upcaseCluster >= kFirstCluster && hints_.size() < kMaxHints) {
      hints_.push_back(h);
      took = true;
    }
  }
  std::vector<uint8_t> more;
  for (size_t off = 0; off + kEntryBytes <= sectorBytes; off += kEntryBytes) {
    const uint8_t t = bytes[off];
    if (LiveType(t) != kTypeFile || off + 2 * kEntryBytes > bytes.size() ||
        LiveType(bytes[off + kEntryBytes]) != kTypeStream)
      continue;
    EntrySet set;
    SetStatus st = ParseEntrySet(bytes.subspan(off), set);
    if (st == SetStatus::kCut) {
      // The set runs past the chunk: its remaining entries are read from the disk.
      const uint32_t count = static_cast<uint32_t>((off + kMaxSetBytes + bps_ - 1) / bps_);
      more.assign(size_t{count} * bps_, 0);
      size_t got = 0;
      reader_.ReadBytes(more.data(), more.size(), absoluteSector * bps_, &got);
      if (got > off) st = ParseEntrySet(Bytes(more).subspan(off, got - off), set);
    }
    if (st != SetStatus::kOk) continue;
    if (off == 0 && dirStarts_.size() < kMaxHints) dirStarts_.push_back(absoluteSector);
    KeepSet(set, absoluteSector);
    took = true;
    off += set.bytes() - kEntryBytes;
  }
  return took;
}

bool CProfessionalExFatRecovery::ClusterOf(const Geometry& g, uint64_t absSector,
                                           uint64_t& cluster) const {
  if (g.sectorsPerCluster == 0 || absSector < partStart_ + g.heap) return false;
  cluster = (absSector - partStart_ - g.heap) / g.sectorsPerCluster + kFirstCluster;
  return true;
}

void CProfessionalExFatRecovery::LearnGeometries() {
  geometries_.clear();
  // The old volume's root directory tells how many clusters the bitmap covered and where the
  // up-case table lay; the up-case table met in the sweep pins that cluster to a sector. Of
  // the cluster sizes the format allows, the one whose cluster count fills the partition as
  // the bitmap says is the old layout.
  uint32_t bpsShift = 0;
  while ((1u << bpsShift) < bps_) ++bpsShift;
  for (const RootHint& h : hints_) {
    const uint64_t maxCount = h.bitmapBytes * 8, minCount = maxCount - 7;
    for (uint64_t s : upcaseSectors_) {
      if (s < partStart_) continue;
      const uint64_t rel = s - partStart_;
      for (uint32_t shift = 0; shift + bpsShift <= kMaxClusterShift; ++shift) {
        const uint64_t spc = uint64_t{1} << shift;
        const uint64_t offset = uint64_t{h.upcaseCluster - kFirstCluster} * spc;
        if (offset > rel || rel - offset < 2 * kBootRegionSectors) continue;
        const uint64_t heap = rel - offset;
        if (heap >= partLength_) continue;
        const uint64_t count = (partLength_ - heap) / spc;
        if (count < minCount || count > maxCount) continue;
        if (h.sector < partStart_ + heap || (h.sector - partStart_ - heap) % spc != 0) continue;
        Geometry g;
        g.sectorsPerCluster = static_cast<uint32_t>(spc);
        g.heap = heap;
        g.rootCluster = static_cast<uint32_t>((h.sector - partStart_ - heap) / spc + kFirstCluster);
        const bool known = std::any_of(geometries_.begin(), geometries_.end(), [&](const Geometry& x) {
          return x.sectorsPerCluster == g.sectorsPerCluster && x.heap == g.heap;
        });
        if (!known) geometries_.push_back(g);
      }
    }
  }
  if (haveBoot_) {
    Geometry b = boot_;
    // The volume present now may share its layout with the old one: then the old root, if
    // met, is the one to file under.
    for (const Geometry& g : geometries_)
      if (g.sectorsPerCluster == b.sectorsPerCluster && g.heap == b.heap) b.rootCluster = g.rootCluster;
    const bool known = std::any_of(geometries_.begin(), geometries_.end(), [&](const Geometry& x) {
      return x.sectorsPerCluster == b.sectorsPerCluster && x.heap == b.heap;
    });
    if (!known) geometries_.push_back(b);
  }
  // Where neither the old root nor its up-case table survived, the old layout is guessed:
  // the heap where the volume present now has it, or where a folder's clusters would put its
  // entries found in the sweep, under each cluster size; a guess counts the files whose
  // content fits it, and those that fit better than the layouts above are tried first.
  std::vector<Geometry> guesses;
  auto guess = [&](uint64_t spc, uint64_t heap) {
    if (guesses.size() >= kMaxGuesses || heap < 2 * kBootRegionSectors || heap >= partLength_) return;
    for (const Geometry& x : guesses)
      if (x.sectorsPerCluster == spc && x.heap == heap) return;
    for (const Geometry& x : geometries_)
      if (x.sectorsPerCluster == spc && x.heap == heap) return;
    guesses.push_back({static_cast<uint32_t>(spc), heap, 0, false});
  };
  for (uint32_t shift = 0; shift + bpsShift <= kMaxClusterShift; ++shift) {
    const uint64_t spc = uint64_t{1} << shift;
    if (haveBoot_) guess(spc, boot_.heap);
    size_t pairs = 0;
    for (size_t f = 0; f < sets_.size() && pairs < kMaxGuessFolders; ++f) {
      const FoundSet& folder = sets_[f];
      if (!(folder.attributes & kAttrDirectory) || folder.firstCluster < kFirstCluster) continue;
      ++pairs;
      const uint64_t offset = uint64_t{folder.firstCluster - kFirstCluster} * spc;
      size_t starts = 0;
      for (uint64_t d : dirStarts_) {
        if (++starts > kMaxGuessFolders) break;
        if (d >= partStart_ + offset) guess(spc, d - partStart_ - offset);
      }
    }
  }
  if (guesses.empty()) return;
  // Files whose type has a signature to check are the judges.
  std::vector<size_t> judges;
  std::vector<uint8_t> zeros(bps_, 0);
  SectorReader none;
  for (size_t i = 0; i < sets_.size() && judges.size() < kMaxJudges; ++i) {
    const FoundSet& f = sets_[i];
    if (f.attributes & kAttrDirectory) continue;
    const std::string ext = ExtensionOf(f.name);
    if (ext.empty() || checkExtension(zeros.data(), zeros.size(), ext, none, bps_, 0) == 1) continue;
    judges.push_back(i);
  }
  auto score = [&](const Geometry& g) {
    size_t n = 0;
    for (size_t i : judges) n += ContentCheck(sets_[i], g) == 1;
    return n;
  };
  size_t best = 0;
  for (const Geometry& g : geometries_) best = std::max(best, score(g));
  std::vector<std::pair<size_t, Geometry>> ranked;
  for (const Geometry& g : guesses)
    if (size_t sc = score(g); sc > best) ranked.push_back({sc, g});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Geometry> ordered;
  for (const auto& [sc, g] : ranked) ordered.push_back(g);
  ordered.insert(ordered.end(), geometries_.begin(), geometries_.end());
  geometries_.swap(ordered);
}

int CProfessionalExFatRecovery::ContentCheck(const FoundSet& s, const Geometry& g) {
  const std::string ext = ExtensionOf(s.name);
  if (ext.empty() || s.firstCluster < kFirstCluster) return 1;
  const uint64_t sector =
      partStart_ + g.heap + uint64_t{s.firstCluster - kFirstCluster} * g.sectorsPerCluster;
  if (sector >= volumeEnd()) return 0;
  std::vector<uint8_t> buf(bps_);
  if (ReadAbs(sector, 1, buf.data()) != kOk) return 0;
  return checkExtension(buf.data(), bps_, ext, reader_, bps_, sector) == 1 ? 1 : 0;
}

// The folders among the found sets, by layout and first cluster, and the walk from a sector
// up to the folder whose clusters hold it.
class CProfessionalExFatRecovery::FolderTree {
 public:
  // What holds a sector besides a found folder: the root (kTop), or a folder whose own set was
  // not found (kNone: a lost folder of that cluster).
  static constexpr size_t kTop = SIZE_MAX, kNone = SIZE_MAX - 1;

  explicit FolderTree(const CProfessionalExFatRecovery& engine)
      : e_(engine), folders_(engine.geometries_.size()) {
    for (size_t i = 0; i < e_.sets_.size(); ++i) {
      const FoundSet& s = e_.sets_[i];
      if (!(s.attributes & kAttrDirectory) || s.firstCluster < kFirstCluster) continue;
      for (auto& byCluster : folders_) byCluster.emplace(s.firstCluster, i);
    }
  }

  // The folder whose clusters hold `sector` under layout k: its set's index, kTop or kNone;
  // `cluster` is the sector's cluster. A folder's entries fill its clusters from its first one
  // on, so the nearest folder starting at or below the cluster holds it if it reaches so far.
  size_t parentOf(uint64_t sector, size_t k, uint64_t& cluster) const {
    const Geometry& g = e_.geometries_[k];
    if (!e_.ClusterOf(g, sector, cluster)) return kNone;
    if (g.rootCluster && cluster == g.rootCluster) return kTop;
    auto it = folders_[k].upper_bound(cluster);
    if (it == folders_[k].begin()) return kNone;
    --it;
    const FoundSet& f = e_.sets_[it->second];
    const uint32_t cb = g.sectorsPerCluster * e_.bps_;
    const uint64_t len = std::max<uint64_t>((f.dataLength + cb - 1) / cb, 1);
    return cluster - it->first < len ? it->second : kNone;
  }
  size_t parentOfFolder(size_t folder, size_t k, uint64_t& cluster) const {
    return parentOf(e_.sets_[folder].sector, k, cluster);
  }

  // The relation key of the files in `parent` (as parentOf gave it).
  RelationKey keyOf(size_t parent, size_t k, uint64_t cluster) {
    if (parent == kTop) return MakeRelationKey(kTopKey, 0);
    if (parent == kNone) return MakeRelationKey(static_cast<uint32_t>(cluster), 1);
    return MakeRelationKey(e_.sets_[parent].firstCluster, depth(parent, k));
  }

  // The first layout under which a folder of this first cluster is known (else the first).
  size_t layoutOf(uint32_t firstCluster) const {
    for (size_t j = 0; j < folders_.size(); ++j)
      if (folders_[j].count(firstCluster)) return j;
    return 0;
  }

 private:
  // A folder's depth, by walking up through the folders' own sets; every folder met on the
  // way is given its depth too, so that each walk is made once.
  uint32_t depth(size_t folder, size_t k) {
    if (auto it = depthOf_.find(folder); it != depthOf_.end()) return it->second;
    std::vector<size_t> chain;
    std::set<size_t> seen;
    size_t f = folder;
    uint32_t d = 1;
    for (int step = 0; step < kMaxDepthSteps; ++step) {
      if (!seen.insert(f).second) break;  // a folder inside itself: taken as a top folder
      chain.push_back(f);
      uint64_t c = 0;
      const size_t p = parentOfFolder(f, k, c);
      if (p == kTop) break;
      if (p == kNone) {
        ++d;  // below a lost folder, which sits at the top
        break;
      }
      if (auto it = depthOf_.find(p); it != depthOf_.end()) {
        d = it->second + 1;
        break;
      }
      f = p;
    }
    // chain[0] is the asked folder; the last one's depth is d, each one below it one more.
    for (size_t j = chain.size(); j-- > 0;)
      depthOf_[chain[j]] = d + static_cast<uint32_t>(chain.size() - 1 - j);
    return depthOf_[folder];
  }

  const CProfessionalExFatRecovery& e_;
  std::vector<std::map<uint64_t, size_t>> folders_;
  std::map<size_t, uint32_t> depthOf_;
};

// The folders on the way from the files to the top: written after the files, each once.
struct CProfessionalExFatRecovery::NeededFolders {
  std::set<size_t> found;   // by set index
  std::set<uint64_t> lost;  // (layout << 32 | cluster) of lost folders

  void addPathFrom(const FolderTree& tree, size_t parent, size_t k, uint64_t cluster) {
    for (int step = 0; step < kMaxDepthSteps; ++step) {
      if (parent == FolderTree::kTop) return;
      if (parent == FolderTree::kNone) {
        lost.insert((uint64_t{k} << 32) | static_cast<uint32_t>(cluster));
        return;
      }
      if (!found.insert(parent).second) return;
      parent = tree.parentOfFolder(parent, k, cluster);
    }
  }
};

std::vector<CProfessionalExFatRecovery::Placement> CProfessionalExFatRecovery::PlaceSets() {
  // Each file's layout: the first whose content check passes for it, else the first.
  std::vector<Placement> placed(sets_.size());
  for (size_t i = 0; i < sets_.size(); ++i) {
    const FoundSet& s = sets_[i];
    if (s.attributes & kAttrDirectory) continue;
    placed[i].signatureOk = 0;
    for (size_t k = 0; k < geometries_.size(); ++k)
      if (ContentCheck(s, geometries_[k]) == 1) {
        placed[i].layout = static_cast<uint8_t>(k);
        placed[i].signatureOk = 1;
        break;
      }
  }
  return placed;
}

uint32_t CProfessionalExFatRecovery::RecordFlags(const FoundSet& s) {
  uint32_t flags = s.inUse ? 0 : kRecordDeleted;
  if (s.streamFlags & kStreamNoFatChain) flags |= kRecordNoFatChain;
  if (s.validLength < s.dataLength) flags |= kRecordShortValid;
  return flags;
}

void CProfessionalExFatRecovery::FillRecord(FoundFile& r, const FoundSet& s,
                                            const Geometry& g) const {
  r.driveLetter = letter_;
  r.sourceKind = kSourceFormattedExFat;
  r.isFolder = (s.attributes & kAttrDirectory) ? 1 : 0;
  r.isDeleted = RecordFlags(s);
  r.firstUnit = s.firstCluster;
  r.clusterBytes = g.sectorsPerCluster * bps_;
  r.createdTime = s.created;
  r.accessedTime = s.accessed;
  r.modifiedTime = s.modified;
  r.fileSize = r.isFolder ? 0 : s.dataLength;
  r.dataAreaStart = g.heap;
  r.locationSector = s.sector;
  r.volumeStart = partStart_;
  CopyNameField(r.name, sizeof r.name, s.name);
}

FoundFile* CProfessionalExFatRecovery::AppendSetRecord(const FoundSet& s, const Geometry& g) {
  FoundFile* rec = log_->appendRecord();
  if (rec) FillRecord(*rec, s, g);
  return rec;
}

void CProfessionalExFatRecovery::WriteFileRecords(const std::vector<Placement>& placed,
                                                  FolderTree& tree, NeededFolders& needed,
                                                  std::vector<uint32_t>& ids) {
  ids.assign(sets_.size(), 0);
  for (size_t i = 0; i < sets_.size(); ++i) {
    const FoundSet& s = sets_[i];
    if (s.attributes & kAttrDirectory) continue;
    const size_t k = placed[i].layout;
    uint64_t cluster = 0;
    const size_t parent = tree.parentOf(s.sector, k, cluster);
    const RelationKey key = tree.keyOf(parent, k, cluster);
    FoundFile* rec = AppendSetRecord(s, geometries_[k]);
    if (!rec) break;
    rec->signatureOk = placed[i].signatureOk;
    ids[i] = rec->recordId;
    log_->addRelation(key, rec->recordId, s.firstCluster, nullptr);
    needed.addPathFrom(tree, parent, k, cluster);
  }
}

void CProfessionalExFatRecovery::WriteFolderRecords(FolderTree& tree, const NeededFolders& needed) {
  for (size_t f : needed.found) {
    const FoundSet& s = sets_[f];
    const size_t k = tree.layoutOf(s.firstCluster);
    uint64_t cluster = 0;
    const size_t parent = tree.parentOf(s.sector, k, cluster);
    FoundFile* rec = AppendSetRecord(s, geometries_[k]);
    if (!rec) break;
    rec->signatureOk = 1;
    // A folder whose own entry lies in its own clusters (inside itself) is put at the top.
    log_->addRelation(parent == f ? MakeRelationKey(kTopKey, 0) : tree.keyOf(parent, k, cluster),
                      rec->recordId, s.firstCluster, rec->name);
  }
}

void CProfessionalExFatRecovery::WriteLostFolderRecords(const NeededFolders& needed) {
  for (uint64_t lost : needed.lost) {
    const uint32_t cluster = static_cast<uint32_t>(lost);
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    rec->driveLetter = letter_;
    rec->sourceKind = kSourceFormattedExFat;
    rec->isFolder = 1;
    rec->signatureOk = 1;
    rec->firstUnit = cluster;
    rec->clusterBytes = kNoClusterSize;
    rec->volumeStart = partStart_;
    char name[32];
    std::snprintf(name, sizeof name, "LostFolder%u", cluster);
    CopyNameField(rec->name, sizeof rec->name, name);
    log_->addRelation(MakeRelationKey(kTopKey, 0), rec->recordId, cluster, rec->name);
  }
}

int32_t CProfessionalExFatRecovery::PlaceChainedFiles(const std::vector<Placement>& placed,
                                                      const FolderTree& tree,
                                                      const std::vector<uint32_t>& ids) {
  // No table survives: what one file may not read is what the others hold. Held for sure: the
  // clusters that hold entry sets now (no later file wrote over them), the old root
  // directory, bitmap and up-case table where its root was met, the clusters of the
  // files and folders live at the format that the volume itself called contiguous, and the
  // first clusters of the other live ones. An entry deleted before the format may have lost
  // its clusters to a later file, so it reserves nothing, and its own first is not sure.
  // Each layout is placed on its own.
  for (size_t k = 0; k < geometries_.size(); ++k) {
    const Geometry& g = geometries_[k];
    const uint64_t cb = uint64_t{g.sectorsPerCluster} * bps_;
    if (cb == 0 || g.heap >= partLength_) continue;
    const uint64_t count = (partLength_ - g.heap) / g.sectorsPerCluster;
    const uint32_t limit =
        static_cast<uint32_t>(std::min<uint64_t>(count + kFirstCluster, UINT32_MAX));
    auto clustersOf = [&](uint64_t bytes) { return std::max<uint64_t>((bytes + cb - 1) / cb, 1); };
    auto chained = [&](const FoundSet& s) {
      return !(s.attributes & kAttrDirectory) && !(s.streamFlags & kStreamNoFatChain) &&
             s.validLength >= s.dataLength && s.dataLength > 0 && s.firstCluster >= kFirstCluster &&
             s.firstCluster < limit;
    };
    std::map<uint32_t, size_t> byId;
    for (size_t i = 0; i < sets_.size() && byId.size() < placement::Placer::kMaxFiles; ++i)
      if (ids[i] && placed[i].layout == k && chained(sets_[i])) byId[ids[i]] = i;
    if (byId.empty()) continue;

    placement::Placer placer(limit);
    if (g.rootCluster >= kFirstCluster) {
      placer.Take(g.rootCluster);
      const uint64_t rootSector =
          partStart_ + g.heap + uint64_t{g.rootCluster - kFirstCluster} * g.sectorsPerCluster;
      for (const RootHint& h : hints_) {
        if (h.sector != rootSector) continue;
        if (h.bitmapCluster >= kFirstCluster)
          placer.TakeRun(h.bitmapCluster, clustersOf(h.bitmapBytes));
        if (h.upcaseCluster >= kFirstCluster)
          placer.TakeRun(h.upcaseCluster, clustersOf(h.upcaseBytes));
      }
    }
    uint64_t at = 0;
    for (const FoundSet& s : sets_)
      if (ClusterOf(g, s.sector, at) && at < limit) placer.Take(static_cast<uint32_t>(at));
    for (size_t i = 0; i < sets_.size(); ++i) {
      const FoundSet& s = sets_[i];
      const bool folder = s.attributes & kAttrDirectory;
      if (!s.inUse || s.firstCluster < kFirstCluster || s.firstCluster >= limit) continue;
      if (folder ? tree.layoutOf(s.firstCluster) != k : placed[i].layout != k) continue;
      if (!folder && ids[i] && byId.count(ids[i])) continue;
      if (s.streamFlags & kStreamNoFatChain)
        placer.TakeRun(s.firstCluster,
                       std::min<uint64_t>(clustersOf(s.dataLength), limit - s.firstCluster));
      else
        placer.Take(s.firstCluster);
    }
    for (const auto& [id, i] : byId) {
      const FoundSet& s = sets_[i];
      placer.Add(id, s.firstCluster, clustersOf(s.dataLength), s.inUse);
    }
    const uint64_t base = partStart_ + g.heap;
    auto check = [&](uint32_t id, const std::vector<uint32_t>& read) {
      const FoundSet& s = sets_[byId[id]];
      return CheckClusters(s.name, s.dataLength, read, base, g.sectorsPerCluster);
    };
    int32_t answer = 0;
    auto stop = [&] { return StopAsked(answer); };
    std::vector<placement::Outcome> outcomes;
    const bool ran = placer.Run(check, stop, outcomes);
    // What was decided before a stop stands: each outcome is final for its file.
    for (const placement::Outcome& o : outcomes)
      if (o.kind != placement::Outcome::kUnplaced)
        StorePlacement(o, base, g.sectorsPerCluster, RecordFlags(sets_[byId[o.handle]]));
    if (!ran) return answer;
  }
  return 0;
}

int32_t CProfessionalExFatRecovery::EndExFatSweep() {
  if (!log_) return kInvalidParameter;
  LearnGeometries();
  int32_t answer = 0;
  if (!geometries_.empty()) {
    const std::vector<Placement> placed = PlaceSets();
    FolderTree tree(*this);
    NeededFolders needed;
    std::vector<uint32_t> ids;
    WriteFileRecords(placed, tree, needed, ids);
    // The folders on the way to the files, then the lost ones at the top.
    WriteFolderRecords(tree, needed);
    WriteLostFolderRecords(needed);
    answer = PlaceChainedFiles(placed, tree, ids);
  }
  sets_.clear();
  sets_.shrink_to_fit();
  const int32_t rc = log_->flush();
  return answer != 0 ? kCancelled : rc;
}

}  // namespace kestrune
