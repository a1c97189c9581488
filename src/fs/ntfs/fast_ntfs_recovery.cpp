// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/fast_ntfs_recovery.h"

#include "core/read_damage.h"

#include <algorithm>

#include "core/result_codes.h"
#include "core/text.h"
#include "fs/ntfs/file_name.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/record_scan.h"
#include "storage/boot_sector.h"

namespace kestrune {

using namespace ntfs;

namespace {
constexpr size_t kSweepRecords = 1024;  // records per MFT read
constexpr size_t kMaxChain = 4096;      // no real folder tree is deeper
// Boot sector fields.
}  // namespace

int32_t CFastNtfsRecovery::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  std::vector<uint8_t> boot;
  const int32_t rc = OpenSource(&imagePath, 0, 0, 0, driveLetter, boot);
  if (rc != kOk) return rc;
  return Setup(boot);
}

int32_t CFastNtfsRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                         uint64_t sectorCount, uint16_t driveLetter) {
  std::vector<uint8_t> boot;
  const int32_t rc = OpenSource(nullptr, diskNumber, firstSector, sectorCount, driveLetter, boot);
  if (rc != kOk) return rc;
  return Setup(boot);
}

int32_t CFastNtfsRecovery::OpenAttached(uint64_t partitionStart, uint64_t partitionLength,
                                        uint16_t driveLetter) {
  driveLetter_ = driveLetter;
  partitionStart_ = partitionStart;
  partitionLength_ = partitionLength;
  std::vector<uint8_t> boot(4096, 0);
  size_t got = 0;
  const int32_t rc = reader_.ReadBytes(boot.data(), boot.size(), partitionStart * 512, &got);
  if (rc != kOk) return rc;
  if (got < boot.size()) return kReadFault;
  return Setup(boot);
}

int32_t CFastNtfsRecovery::Setup(const std::vector<uint8_t>& boot) {
  const Bytes b(boot);
  geo_ = GeometryFor(partitionStart_, le16(b, bpb::kBytesPerSector), NtfsSectorsPerCluster(b));
  records_.setGeometry(geo_);
  mftStart_ = partitionStart_ + le64(b, bpb::kNtfsMftCluster) * geo_.sectorsPerCluster;
  // The MFT's own runs come from record 0. When they cannot be read the open still succeeds;
  // the scan then finds nothing.
  std::vector<Extent> mft;
  if (records_.ExtentsOfAttribute(mftStart_, kAttrData, mft, ListPolicy::kFollow) != kOk)
    mft.clear();
  records_.setMftExtents(std::move(mft));
  bitmap_ = {};
  return kOk;
}

int32_t CFastNtfsRecovery::Report(int32_t percent, int32_t remaining) {
  if (!scanProgress_) return 0;
  // Files found so far: a live count for the progress line and the scan window.
  const uint64_t files = log_ ? log_->recordCount() : 0;
  return scanProgress_(user_, percent, static_cast<int32_t>(weight_), remaining, 0, 0, files, 0);
}

int32_t CFastNtfsRecovery::Scan(const char* logName) {
  pending_.clear();
  pendingSet_.clear();
  parents_.clear();
  cycleRoots_.clear();
  recordReads_ = 0;
  if (logName) return NewLog(logName);
  const int32_t rc = NewLog(MakeLogName("Fast", partitionStart_));
  if (rc != kOk) return rc;
  return Sweep();
}

int32_t CFastNtfsRecovery::Sweep() {
  ProgressClock clock;
  // Which clusters files hold now, to tell a deleted file whose clusters another file took.
  // Without it (an unreadable $Bitmap) no file is said to be overwritten.
  if (!bitmap_.loaded() && LoadAllocationBitmap() != kOk) bitmap_ = {};
  const uint32_t spc = geo_.sectorsPerCluster;
  const uint32_t spr = geo_.sectorsPerRecord;
  const uint32_t bps = geo_.bytesPerSector;
  uint64_t total = 0;
  for (const Extent& e : records_.mftExtents()) total += e.length * spc;
  const bool estimate = weight_ == 100;
  int32_t remaining = -1;
  uint64_t done = 0;
  std::vector<uint8_t> chunk(size_t{geo_.recordSize} * kSweepRecords);
  const uint64_t chunkSectors = uint64_t{spr} * kSweepRecords;
  for (const Extent& e : records_.mftExtents()) {
    if (e.sparse) continue;
    const uint64_t first = partitionStart_ + static_cast<uint64_t>(e.firstCluster) * spc;
    const uint64_t sectors = e.length * spc;
    for (uint64_t at = 0; at < sectors; at += chunkSectors) {
      const uint64_t count = std::min(chunkSectors, sectors - at);
      uint64_t got = 0;
      const int32_t rc =
          reader_.ReadSectors(static_cast<uint32_t>(count), chunk.data(), first + at, bps, &got);
      // An unreadable stretch of the MFT costs the records in it, not the scan: past the
      // first bad sector the chunk is taken record by record (the reader already knows which
      // sectors failed and kept the rest, so this asks the device for nothing again).
      if (rc != kOk && rc != kReadFault) return rc;
      for (uint64_t r = 0; r + spr <= count; r += spr) {
        std::span<uint8_t> rec(chunk.data() + r * bps, geo_.recordSize);
        if (r + spr > got) {
          uint64_t one = 0;
          if (reader_.ReadSectors(spr, rec.data(), first + at + r, bps, &one) != kOk) {
            NoteLostEntries(1);
            continue;
          }
        }
        FileStep(rec, first + at + r);
      }
      done += count;
      remaining = clock.Estimate(done, total, bps, estimate);
      const int32_t answer =
          Report(static_cast<int32_t>(total ? done * 100 / total : 100), remaining);
      if (answer != 0) return answer;
    }
  }
  FolderPass();
  return Report(100, clock.last());
}

void CFastNtfsRecovery::AddPending(uint32_t number) {
  if (pendingSet_.insert(number).second) pending_.push_back(number);
}

const CFastNtfsRecovery::ParentInfo& CFastNtfsRecovery::Parent(uint32_t number) {
  // Folders are met again and again on the way up from their files: each is read once.
  auto it = parents_.find(number);
  if (it != parents_.end()) return it->second;
  ParentInfo info;
  std::vector<uint8_t> block;
  ++recordReads_;
  if (records_.ReadRecord(records_.RecordSector(number), block) == kOk) {
    const Bytes rec = records_.recordOf(block);
    if (IsDirectoryRecord(rec)) {
      info.directory = true;
      WalkRules rules = InUseRules(rec, geo_.recordSize, LengthWord::kS16);
      WalkAttributes(rec, rules, [&](const Attribute& a) {
        if (a.type() != kAttrFileName) return true;
        info.hasName = true;
        info.parent = ParseFileName(a).parent;
        return false;
      });
    }
  }
  return parents_.emplace(number, info).first->second;
}

uint32_t CFastNtfsRecovery::ParentDepth(uint32_t p) {
  std::vector<uint32_t> visited;
  uint32_t depth = 0;
  while (p != kRootRecord && visited.size() < kMaxChain) {
    visited.push_back(p);
    AddPending(p);
    ++depth;
    if (cycleRoots_.count(p)) break;
    const ParentInfo& info = Parent(p);
    if (!info.directory || !info.hasName) break;
    // A folder that names itself, or any earlier folder of this chain, as its parent ends it.
    // That folder is then taken as standing in the root, for every chain that meets it, so
    // that the folders of the loop and their files can still be reached from the root.
    if (std::find(visited.begin(), visited.end(), info.parent) != visited.end()) {
      cycleRoots_.insert(p);
      break;
    }
    p = info.parent;
  }
  return depth;
}

void CFastNtfsRecovery::FileStep(std::span<uint8_t> record, uint64_t sector) {
  const Bytes rec(record.data(), record.size());
  if (!IsFileRecord(rec) || RecordFlags(rec) != 0) return;  // deleted files only
  ApplyFixup(record, geo_.sectorsPerRecord, geo_.bytesPerSector);
  const RecordSummary s = SummariseRecord(rec, geo_.recordSize, LengthWord::kU16, true);
  const uint32_t own = OwnRecordNumber(rec);
  if (!s.hasName || own <= kLastSystemRecord) return;
  FoundFile f = RecordOf(s, own, kSourceFastNtfs, s.fileSize, sector, partitionStart_);
  const uint32_t depth = ParentDepth(s.first.parent);
  f.signatureOk = TakenByAnother(rec)
                      ? kContentOverwritten
                      : static_cast<uint32_t>(ContentCheck(rec, s.name, sector, f.clusterBytes,
                                                           partitionStart_, ListPolicy::kFollow));
  FoundFile* slot = log_->appendRecord();
  if (!slot) return;
  f.recordId = slot->recordId;
  *slot = f;
  log_->addRelation(MakeRelationKey(s.first.parent, depth), f.recordId, own, nullptr);
  AppendStreams(f, s, MakeRelationKey(s.first.parent, depth));
}

bool CFastNtfsRecovery::TakenByAnother(Bytes record) {
  if (!bitmap_.loaded()) return false;
  std::vector<Extent> extents;
  if (records_.ExtentsInRecord(record, kAttrData, extents, ListPolicy::kFollow) != kOk)
    return false;
  // The first cluster the file's data had: a file that holds it now holds what lies there.
  for (const Extent& e : extents) {
    if (e.sparse || e.length == 0) continue;
    const uint64_t c = static_cast<uint64_t>(e.firstCluster);
    return c / 8 < bitmap_.bits.size() && bitmap_.inUse(c);
  }
  return false;
}

void CFastNtfsRecovery::FolderPass() {
  // The list grows while it is worked through: a folder's own parents join it.
  for (size_t i = 0; i < pending_.size(); ++i) FolderStep(pending_[i]);
}

void CFastNtfsRecovery::FolderStep(uint32_t a) {
  std::vector<uint8_t> block;
  const uint64_t sector = records_.RecordSector(a);
  ++recordReads_;
  if (records_.ReadBlock(sector, block) != kOk) return;
  std::span<uint8_t> record(block.data(), geo_.recordSize);
  const Bytes rec(record.data(), record.size());
  const bool lost = !IsDirectoryRecord(rec);  // flags as they stand, before any other test
  auto appendLost = [&](uint32_t number) {
    FoundFile* slot = log_->appendRecord();
    if (!slot) return;
    const uint32_t id = slot->recordId;
    *slot = FoundFile{};
    slot->recordId = id;
    slot->driveLetter = driveLetter_;
    slot->sourceKind = kSourceFastNtfs;
    slot->isFolder = 1;
    slot->signatureOk = 1;
    slot->firstUnit = number;
    slot->clusterBytes = kNoClusterSize;
    const std::string name = LostFolderName(number);
    CopyNameField(slot->name, sizeof slot->name, name);
    log_->addRelation(MakeRelationKey(kRootRecord, 0), id, number, slot->name);
  };
  if (!IsFileRecord(rec)) {
    if (lost) appendLost(a);
    return;
  }
  ApplyFixup(record, geo_.sectorsPerRecord, geo_.bytesPerSector);
  if (lost) {
    // The folder's record now holds something else: its files still need a home. The lost
    // folder carries the number its files point at, so that they are found under it even
    // when the record now says another number (or has no name at all).
    appendLost(a);
    return;
  }
  const RecordSummary s = SummariseRecord(rec, geo_.recordSize, LengthWord::kU16, false);
  // The folder is keyed by the number its files point at, which is where the MFT's runs put
  // this record; the record's own number field is not trusted over that (NTFS 3.0 records
  // have none).
  const uint32_t own = a;
  if (!s.hasName || own <= kLastSystemRecord) return;
  FoundFile f = RecordOf(s, own, kSourceFastNtfs, s.first.realSize, sector, partitionStart_);
  f.isFolder = 1;
  f.signatureOk = 1;
  const bool atRoot = cycleRoots_.count(own) != 0;
  const uint32_t parent = atRoot ? kRootRecord : s.first.parent;
  const uint32_t depth = atRoot ? 0 : ParentDepth(parent);
  FoundFile* slot = log_->appendRecord();
  if (!slot) return;
  f.recordId = slot->recordId;
  *slot = f;
  log_->addRelation(MakeRelationKey(parent, depth), f.recordId, own, slot->name);
}

int32_t CFastNtfsRecovery::DataExtents(const FoundFile& f, std::vector<Extent>& out) {
  if (const std::u16string stream = StreamOf(f); !stream.empty())
    return records_.StreamExtents(f.locationSector, stream, out);
  return records_.ExtentsOfAttribute(f.locationSector, kAttrData, out, ListPolicy::kFollow);
}

int32_t CFastNtfsRecovery::ResidentFor(const FoundFile& f, ResidentBytes& out) {
  if (const std::u16string stream = StreamOf(f); !stream.empty())
    return records_.StreamResidentData(f.locationSector, stream, out);
  return records_.ResidentData(f.locationSector, out);
}

int32_t CFastNtfsRecovery::LoadAllocationBitmap() {
  bitmap_ = {};
  const uint64_t sector = records_.RecordSector(kBitmapRecord);
  std::vector<uint8_t> block;
  int32_t rc = records_.ReadRecord(sector, block);
  if (rc != kOk) return rc;
  Attribute data;
  if (!FindNonResident(records_.recordOf(block), geo_.recordSize, kAttrData, data))
    return kInvalidParameter;
  const uint64_t realSize = data.realSize();
  std::vector<Extent> extents;
  rc = records_.ExtentsInRecord(records_.recordOf(block), kAttrData, extents, ListPolicy::kFollow);
  if (rc != kOk) return rc;
  const uint64_t spc = geo_.sectorsPerCluster;
  const uint32_t bps = geo_.bytesPerSector;
  if (spc == 0) return kInvalidParameter;
  uint64_t allocation = 0;
  for (const Extent& e : extents) allocation += e.length * spc * bps;
  // The bitmap never needs more than one bit per cluster of the volume: a run list that claims
  // more is not followed further than that.
  const uint64_t clusters = partitionLength_ / spc + 1;
  const uint64_t clusterBytes = spc * bps;
  const uint64_t needed = ((clusters + 7) / 8 + clusterBytes - 1) / clusterBytes * clusterBytes;
  allocation = std::min(allocation, needed);
  std::vector<uint8_t> bits;
  try {
    bits.assign(allocation, 0);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  uint64_t placed = 0;
  for (const Extent& e : extents) {
    if (placed >= allocation) break;
    const uint64_t bytes = std::min(e.length * spc * bps, allocation - placed);
    if (!e.sparse) {
      const uint64_t first = partitionStart_ + static_cast<uint64_t>(e.firstCluster) * spc;
      for (uint64_t off = 0; off < bytes; off += 65536) {
        const uint64_t n = std::min<uint64_t>(65536, bytes - off);
        uint64_t got = 0;
        rc = reader_.ReadSectors(static_cast<uint32_t>(n / bps), bits.data() + placed + off,
                                 first + off / bps, bps, &got);
        if (rc != kOk) return rc;
      }
    }
    placed += bytes;
  }
  bits.resize(static_cast<size_t>(std::min(realSize, allocation)));
  bitmap_.bits = std::move(bits);
  bitmap_.sectorsPerCluster = spc;
  bitmap_.partitionSectors = partitionLength_;
  return kOk;
}

int32_t CFastNtfsRecovery::NextFreeExtent(uint64_t& position, uint64_t& length) {
  length = 0;
  if (!bitmap_.loaded()) return 0;
  bitmap_.NextFreeExtent(position, length);
  return 1;
}

}  // namespace kestrune
