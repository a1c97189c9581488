// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/professional_ntfs_recovery.h"

#include <algorithm>

#include "core/result_codes.h"
#include "core/text.h"
#include "fs/ntfs/file_name.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/record_scan.h"
#include "fs/ntfs/run_list.h"
#include "storage/boot_sector.h"

namespace kestrune {

using namespace ntfs;

namespace {
// Rebuilds the files and folders of a formatted NTFS volume from FILE records handed in one at a
// time. BeginNtfsSweep starts a new log, AddFileRecord files entries under their parent's number
// and depth and notes the folders above them, and EndNtfsSweep then reads those folders and adds
// them. Old MFT layouts come from the boot sector and from records numbered 0 met on the way;
// failing these, a layout is inferred from a record's number and place. The cluster size in geo_
// starts as a default and is refined by the records, so the order of calls affects the results.
constexpr size_t kMaxChain = 4096;
// NTFS clusters are at most 2 MiB; a record that implies more is not believed.
constexpr uint64_t kMaxClusterBytes = 2u << 20;

// Gives sectors per cluster, with limits that grow with the sector size: 1500 MiB gives 4 with
// 512-byte sectors, but 1 with 4096-byte sectors, where d is 8 and the second limit is 4096 MiB.
uint32_t DefaultClusterSize(uint64_t sectors, uint32_t bps) {
  const uint64_t mib = sectors * bps >> 20;
  const uint64_t d = bps / 512 ? bps / 512 : 1;
  if (mib <= 7 * d) return 8;
  if (mib <= 512 * d) return 1;
  if (mib <= 1024 * d) return 2;
  if (mib <= 2048 * d) return 4;
  return 8;
}
}  // namespace

int32_t CProfessionalNtfsRecovery::OpenImage(const std::string& imagePath, uint16_t driveLetter) {
  std::vector<uint8_t> boot;
  const int32_t rc = OpenSource(&imagePath, 0, 0, 0, driveLetter, boot);
  // Set before rc is tested, so geo_ and records_ agree even after a failed open.
  geo_ = GeometryFor(0, 512, DefaultClusterSize(partitionLength_, 512));
  records_.setGeometry(geo_);
  if (rc != kOk) return rc;
  return Setup(boot);
}

int32_t CProfessionalNtfsRecovery::OpenPartition(uint32_t diskNumber, uint64_t firstSector,
                                                 uint64_t sectorCount, uint16_t driveLetter) {
  std::vector<uint8_t> boot;
  const int32_t rc = OpenSource(nullptr, diskNumber, firstSector, sectorCount, driveLetter, boot);
  const uint32_t bps = reader_.deviceSectorSize() ? reader_.deviceSectorSize() : 512;
  geo_ = GeometryFor(firstSector, bps, DefaultClusterSize(sectorCount, bps));
  records_.setGeometry(geo_);
  if (rc != kOk) return rc;
  return Setup(boot);
}

// Takes the place of OpenSource for a source already attached to the reader; the caller supplies
// the sector size, and the start and length are counted in it.
int32_t CProfessionalNtfsRecovery::OpenAttached(uint64_t partitionStart, uint64_t partitionLength,
                                                uint16_t driveLetter, uint32_t bytesPerSector) {
  driveLetter_ = driveLetter;
  partitionStart_ = partitionStart;
  partitionLength_ = partitionLength;
  geo_ = GeometryFor(partitionStart, bytesPerSector,
                     DefaultClusterSize(partitionLength, bytesPerSector));
  records_.setGeometry(geo_);
  std::vector<uint8_t> boot(4096, 0);
  size_t got = 0;
  const int32_t rc =
      reader_.ReadBytes(boot.data(), boot.size(), partitionStart * geo_.bytesPerSector, &got);
  if (rc != kOk) return rc;
  if (got < boot.size()) return kReadFault;
  return Setup(boot);
}

// A missing NTFS boot sector is not an error: mfts_ just stays empty until the sweep meets a
// record of an old MFT.
int32_t CProfessionalNtfsRecovery::Setup(const std::vector<uint8_t>& boot) {
  mfts_.clear();
  bootClusterBytes_ = 0;
  const Bytes b(boot);
  if (IsNtfsBoot(b.first(512))) {
    const uint64_t clusterBytes =
        uint64_t{NtfsSectorsPerCluster(b)} * le16(b, bpb::kBytesPerSector);
    if (clusterBytes <= UINT32_MAX) bootClusterBytes_ = static_cast<uint32_t>(clusterBytes);
    // A partition at sector 2048 with 8 sectors per cluster and its MFT at cluster 786,432 has the
    // MFT at sector 2048 + 6,291,456 = 6,293,504.
    const uint64_t mftStart =
        partitionStart_ + le64(b, bpb::kNtfsMftCluster) * NtfsSectorsPerCluster(b);
    std::vector<uint8_t> block;
    std::vector<Extent> extents;
    if (records_.ExtentsOfAttribute(mftStart, kAttrData, extents, ListPolicy::kRefuse) == kOk)
      mfts_[mftStart] = std::move(extents);
  }
  return kOk;
}

// Clears what belongs to one sweep. The layouts in mfts_ stay, since Setup has already put the
// boot sector's MFT there.
int32_t CProfessionalNtfsRecovery::BeginNtfsSweep(const char* logName) {
  pending_.clear();
  pendingSet_.clear();
  parents_.clear();
  cycleRoots_.clear();
  return NewLog(logName ? std::string(logName) : MakeLogName("Pro_Ntfs", partitionStart_));
}

// Derives the cluster size from the file itself, as allocated size over clusters in its runs. When
// the record gives no believable answer, geo_ keeps the value of the records before it.
void CProfessionalNtfsRecovery::RefineClusterSize(Bytes record) {
  WalkRules rules;
  rules.bound = geo_.recordSize;
  rules.length = LengthWord::kU32;
  Attribute data;
  bool found = false;
  WalkAttributes(record, rules, [&](const Attribute& a) {
    // With an attribute list the data attribute may be spread over several records, and the runs
    // found here need not add up to the allocated size.
    if (a.type() == kAttrAttributeList) return false;
    if (a.type() == kAttrData) {
      data = a;
      found = true;
      return false;
    }
    return true;
  });
  if (!found || !data.nonResident() || data.bytes.size() < kAttrNonResidentMin) return;
  std::vector<Run> runs;
  DecodeRunList(data, runs);
  uint64_t clusters = 0;
  for (const Run& r : runs) clusters += r.length;
  if (clusters == 0) return;
  // An allocated size of 65,536 bytes is 128 sectors of 512; runs of 16 clusters in total then
  // give 8 sectors per cluster.
  const uint64_t c = data.allocatedSize() / geo_.bytesPerSector / clusters;
  // Only a power-of-two cluster of a real size: a damaged record must not spoil the records
  // that follow it.
  if (c == 0 || (c & (c - 1)) != 0 || c * geo_.bytesPerSector > kMaxClusterBytes) return;
  geo_.sectorsPerCluster = static_cast<uint32_t>(c);
  records_.setGeometry(geo_);
}

// Finds the volume and MFT layout that record n at this sector belongs to, so that MapNumber can
// find its parents in the same MFT. Known MFTs are tried first; if none fits, one unbroken MFT is
// assumed.
CProfessionalNtfsRecovery::Context CProfessionalNtfsRecovery::Locate(uint32_t n,
                                                                     uint64_t sector) const {
  const uint64_t spc = geo_.sectorsPerCluster;
  const uint64_t p = uint64_t{n} * geo_.sectorsPerRecord;
  Context ctx;
  ctx.sectorsPerCluster = geo_.sectorsPerCluster;
  for (const auto& [start, extents] : mfts_) {
    if (extents.empty()) continue;
    const int64_t first = extents.front().firstCluster;
    uint64_t c = 0;
    for (const Extent& e : extents) {
      const uint64_t len = e.length * spc;
      if (p >= c && p - c < len) {
        // Only distances from the first extent are used, so the volume's start need not be known
        // yet. With the MFT at sector 6000, extents at clusters 100 and 300 and 8 sectors per
        // cluster, the second extent begins at 6000 + 200 * 8 = 7600.
        const uint64_t at = start + (p - c) + static_cast<uint64_t>(e.firstCluster - first) * spc;
        // An MFT is accepted only if it would hold record n at exactly this sector.
        if (at == sector) {
          const uint64_t lead = static_cast<uint64_t>(first) * spc;
          // A first cluster that would put the volume's start before sector 0 is not believed, and
          // the next known MFT is tried.
          if (lead > start) break;
          ctx.volumeStart = lead ? start - lead : partitionStart_;
          ctx.layout.extents = extents;
          return ctx;
        }
        break;
      }
      c += len;
    }
  }
  ctx.volumeStart = partitionStart_;
  ctx.layout.contiguous = true;
  // Record 100 of 2 sectors found at sector 1000 of a volume at 0, with 8 sectors per cluster,
  // puts the MFT at cluster (1000 - 200) / 8 = 100. MapNumber then places record 101 at 202 + 800
  // = 1002, right after it.
  const uint64_t lead = p + partitionStart_;
  ctx.layout.cluster = sector >= lead && spc ? static_cast<int64_t>((sector - lead) / spc) : 0;
  return ctx;
}

// The reverse of Locate: uses the cluster size kept in the context, not the one in geo_, which
// later records may have changed. A number past the extents gives the volume's first sector.
uint64_t CProfessionalNtfsRecovery::MapNumber(uint32_t m, const Context& ctx) const {
  const uint64_t spc = ctx.sectorsPerCluster;
  const uint64_t p = uint64_t{m} * geo_.sectorsPerRecord;
  if (ctx.layout.contiguous)
    return ctx.volumeStart + p + static_cast<uint64_t>(ctx.layout.cluster) * spc;
  uint64_t c = 0;
  for (const Extent& e : ctx.layout.extents) {
    const uint64_t len = e.length * spc;
    if (p >= c && p - c < len)
      return ctx.volumeStart + (p - c) + static_cast<uint64_t>(e.firstCluster) * spc;
    c += len;
  }
  return ctx.volumeStart;
}

const CProfessionalNtfsRecovery::ParentInfo& CProfessionalNtfsRecovery::Parent(uint32_t m,
                                                                               uint64_t sector) {
  // One folder record is read once, however many files point at it. The key mixes in the
  // expected number, since the same sector may be asked for under another number.
  const uint64_t key = sector * 1000003u ^ m;
  auto it = parents_.find(key);
  if (it != parents_.end()) return it->second;
  ParentInfo info;
  std::vector<uint8_t> block;
  if (records_.ReadRecord(sector, block) == kOk) {
    const Bytes rec = records_.recordOf(block);
    const size_t fa = FirstAttributeOffset(rec), biu = BytesInUse(rec);
    // The record must carry the number asked for; otherwise the place has been reused or the
    // layout does not fit, and the chain must not go on through it.
    if (IsDirectoryRecord(rec) && OwnRecordNumber(rec) == m && fa < geo_.recordSize &&
        biu < geo_.recordSize && biu >= fa) {
      info.usable = true;
      WalkAttributes(rec, InUseRules(rec, geo_.recordSize, LengthWord::kS16),
                     [&](const Attribute& a) {
                       if (a.type() != kAttrFileName) return true;
                       info.hasName = true;
                       info.parent = ParseFileName(a).parent;
                       return false;
                     });
    }
  }
  // Failed reads are stored too, as an unusable parent, so they are not repeated.
  return parents_.emplace(key, info).first->second;
}

// Counts the folders between m and the root, and queues each for EndNtfsSweep. For a file in A/B
// the walk passes B and A and gives 2, so the file is filed under (B, 2), while B itself is filed
// under (A, 1).
uint32_t CProfessionalNtfsRecovery::ParentDepth(uint32_t m, const Context& ctx) {
  std::vector<uint32_t> visited;
  uint32_t depth = 0;
  // The length limit bounds the walk, and with it the search through visited, on damaged chains.
  while (m != kRootRecord && visited.size() < kMaxChain) {
    visited.push_back(m);
    // The set goes by number alone, so a folder is queued once, with the context of the first
    // record that led to it.
    if (pendingSet_.insert(m).second) pending_.push_back({m, ctx});
    ++depth;
    // This folder is filed in the root, so it is counted but nothing above it is.
    if (cycleRoots_.count(m)) break;
    const ParentInfo& info = Parent(m, MapNumber(m, ctx));
    if (!info.usable || !info.hasName) break;
    // A self-parent or a loop ends the chain; its last folder stands in the root from now on.
    if (std::find(visited.begin(), visited.end(), info.parent) != visited.end()) {
      // If folders 40 and 41 name each other, a walk from 40 stops at 41: 41 goes into the root
      // and 40 is filed under it at depth 1.
      cycleRoots_.insert(m);
      break;
    }
    m = info.parent;
  }
  return depth;
}

// Expects the record as it lies on disk, because the fix-up is applied here, on a copy that leaves
// the caller's buffer unchanged.
int32_t CProfessionalNtfsRecovery::AddFileRecord(const uint8_t* data, size_t length,
                                                 uint64_t sector) {
  if (!data || length < geo_.recordSize) return kInvalidParameter;
  std::vector<uint8_t> copy(data, data + geo_.recordSize);
  ApplyFixup(copy, geo_.sectorsPerRecord, geo_.bytesPerSector);
  const Bytes rec(copy);
  const size_t fa = FirstAttributeOffset(rec), biu = BytesInUse(rec);
  if (!(fa <= biu && biu <= geo_.recordSize)) return kInvalidParameter;
  const uint32_t own = OwnRecordNumber(rec);
  const RecordSummary s = SummariseRecord(rec, geo_.recordSize, LengthWord::kS16, false);
  if (!s.hasName) return kOk;
  if (own == 0) {
    // An MFT's own record: every old MFT met in the sweep becomes known this way.
    if (EqualsIgnoreCaseAscii(s.first.name, "$MFT")) {
      std::vector<Extent> extents;
      if (records_.ExtentsInRecord(rec, kAttrData, extents, ListPolicy::kRefuse) == kOk)
        mfts_[sector] = std::move(extents);
    }
    return kOk;
  }
  // Layouts of old MFTs are learned above even without a log; files need one, so BeginNtfsSweep
  // must have run.
  if (own <= kLastSystemRecord || !log_) return kOk;
  // Must come before Locate, RecordOf and ContentCheck, which all turn clusters into sectors or
  // bytes with this size.
  RefineClusterSize(rec);
  const Context ctx = Locate(own, sector);
  FoundFile f = RecordOf(s, own, kSourceFormattedNtfs, s.fileSize, sector, ctx.volumeStart);
  const uint32_t depth = ParentDepth(s.first.parent, ctx);
  f.signatureOk = static_cast<uint32_t>(
      ContentCheck(rec, s.name, sector, f.clusterBytes, f.volumeStart, ListPolicy::kRefuse));
  FoundFile* slot = log_->appendRecord();
  if (!slot) return kOk;
  f.recordId = slot->recordId;
  *slot = f;
  log_->addRelation(MakeRelationKey(s.first.parent, depth), f.recordId, own, nullptr);
  AppendStreams(f, s, MakeRelationKey(s.first.parent, depth));
  return kOk;
}

// Stands in for a folder whose record is gone. It is filed in the root, which matches ParentDepth:
// the chain ends at the unusable record, so files directly in it have depth 1.
void CProfessionalNtfsRecovery::AppendLost(uint32_t number) {
  FoundFile* slot = log_->appendRecord();
  if (!slot) return;
  const uint32_t id = slot->recordId;
  *slot = FoundFile{};
  slot->recordId = id;
  slot->driveLetter = driveLetter_;
  slot->sourceKind = kSourceFormattedNtfs;
  slot->isFolder = 1;
  slot->signatureOk = 1;
  slot->firstUnit = number;
  slot->clusterBytes = geo_.sectorsPerCluster * geo_.bytesPerSector;
  CopyNameField(slot->name, sizeof slot->name, LostFolderName(number));
  log_->addRelation(MakeRelationKey(kRootRecord, 0), id, number, slot->name);
}

int32_t CProfessionalNtfsRecovery::AddFolderRecord(std::vector<uint8_t>& block, uint64_t sector,
                                                   uint32_t m) {
  std::span<uint8_t> record(block.data(), geo_.recordSize);
  // A view of the same bytes as `record`, so the fix-up below shows through it.
  const Bytes rec(record.data(), record.size());
  const bool directory = IsDirectoryRecord(rec);  // as it stands, before any other test
  if (!IsFileRecord(rec)) {
    if (!directory) AppendLost(m);
    return kOk;
  }
  ApplyFixup(record, geo_.sectorsPerRecord, geo_.bytesPerSector);
  const uint32_t own = OwnRecordNumber(rec);
  const size_t fa = FirstAttributeOffset(rec), biu = BytesInUse(rec);
  const RecordSummary s = (fa <= biu && biu <= geo_.recordSize)
                              ? SummariseRecord(rec, geo_.recordSize, LengthWord::kS16, false)
                              : RecordSummary{};
  // A record that is no longer the folder its files name (now a file, or another folder
  // under another number) leaves them in a lost folder.
  if (!directory || (own != m && m != 0)) {
    AppendLost(m ? m : own);
    return kOk;
  }
  if (!s.hasName || own <= kLastSystemRecord) return kOk;
  const Context ctx = Locate(own, sector);
  FoundFile f =
      RecordOf(s, own, kSourceFormattedNtfs, s.first.realSize, sector, ctx.volumeStart);
  f.isFolder = 1;
  f.signatureOk = 1;
  const bool atRoot = cycleRoots_.count(own) != 0;
  const uint32_t parent = atRoot ? kRootRecord : s.first.parent;
  // ParentDepth may queue further folders here, so pending_ can grow during the pass that called
  // this method.
  const uint32_t depth = atRoot ? 0 : ParentDepth(parent, ctx);
  FoundFile* slot = log_->appendRecord();
  if (!slot) return kOk;
  f.recordId = slot->recordId;
  *slot = f;
  log_->addRelation(MakeRelationKey(parent, depth), f.recordId, own, slot->name);
  return kOk;
}

int32_t CProfessionalNtfsRecovery::EndNtfsSweep() {
  if (!log_) return kOk;
  int32_t result = kOk;
  std::vector<uint8_t> block;
  // The size is read anew on each turn, so folders queued along the way are handled as well; the
  // loop ends because pendingSet_ lets each number in only once.
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Pending p = pending_[i];  // a copy: the list grows while it is worked through
    const uint64_t sector = MapNumber(p.number, p.ctx);
    // A folder that cannot be read is skipped, not the rest of the pass: the other folders'
    // files would otherwise have no place in the tree.
    const int32_t rc = records_.ReadBlock(sector, block);
    result = rc != kOk ? rc : AddFolderRecord(block, sector, p.number);
  }
  log_->flush();
  return result;
}

// The MFT record is read again from where it was found; a named-stream entry shares that sector
// with its file and differs only by the name StreamOf returns.
int32_t CProfessionalNtfsRecovery::DataExtents(const FoundFile& f, std::vector<Extent>& out) {
  if (const std::u16string stream = StreamOf(f); !stream.empty())
    return records_.StreamExtents(f.locationSector, stream, out);
  return records_.ExtentsOfAttribute(f.locationSector, kAttrData, out, ListPolicy::kRefuse);
}

int32_t CProfessionalNtfsRecovery::ResidentFor(const FoundFile& f, ResidentBytes& out) {
  if (const std::u16string stream = StreamOf(f); !stream.empty())
    return records_.StreamResidentData(f.locationSector, stream, out);
  return records_.ResidentData(f.locationSector, out);
}

// Sets `sector` only when it returns true; resident data, a sparse first run or a lost record give
// false.
bool CProfessionalNtfsRecovery::FirstDataSector(const FoundFile& f, uint64_t& sector) {
  if (!reader_.isOpen()) return false;
  const uint32_t bps = reader_.deviceSectorSize();
  const uint32_t clusterBytes = f.clusterBytes;
  if (clusterBytes == 0 || clusterBytes == kNoClusterSize || bps == 0) return false;
  constexpr size_t kRecord = 1024;
  std::vector<uint8_t> rec(kRecord);
  uint64_t got = 0;
  const uint64_t location = f.locationSector;
  const uint32_t sectors = static_cast<uint32_t>(std::max<size_t>(1, kRecord / bps));
  if (reader_.ReadSectors(sectors, rec.data(), location, bps, &got) != kOk) return false;
  if (!ntfs::IsFileRecord(rec)) return false;
  ntfs::ApplyFixup(rec, sectors, bps);
  ntfs::Attribute data{};
  bool sawList = false;
  // If an attribute list was seen, the start of the data may be described in another record, so no
  // answer is given.
  if (!ntfs::FindNonResident(rec, kRecord, 0x80, data, &sawList) || sawList) return false;
  std::vector<ntfs::Run> runs;
  // A run's offset is relative to the run before it; the first has none before it, so its offset
  // is the cluster number itself.
  if (ntfs::DecodeRunList(data, runs) == 0 || runs.front().sparse || runs.front().offset < 0)
    return false;
  sector = static_cast<uint64_t>(runs.front().offset) * clusterBytes / bps + f.volumeStart;
  return true;
}

}  // namespace kestrune
