// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/record_reader.h"

#include <algorithm>
#include <set>

#include "core/result_codes.h"
#include "fs/ntfs/attribute_list.h"
#include "fs/ntfs/mft_record.h"

namespace kestrune::ntfs {

namespace {
// An attribute list of a real file names a few hundred records at most; these caps only keep a
// hostile list from turning into endless reading.
constexpr size_t kMaxListBytes = 1u << 20;
constexpr size_t kMaxListRecords = 4096;

// Walks are bounded by the record size, not by the 8 KiB block, so the next record's bytes in the
// same block are never read as attributes of this one.
WalkRules RecordRules(size_t recordSize) {
  WalkRules r;
  r.bound = recordSize;
  r.length = LengthWord::kU32;
  r.stopAtSlackMark = true;
  r.stopAtZeroType = true;
  return r;
}
}  // namespace

Geometry GeometryFor(uint64_t partitionStart, uint32_t bytesPerSector, uint32_t sectorsPerCluster) {
  Geometry g;
  g.partitionStart = partitionStart;
  g.bytesPerSector = bytesPerSector ? bytesPerSector : 512;
  // Sector sizes that are not a power of two in 512..4096 are not real; fall back to 512 so that
  // the 8 KiB block always holds a whole record.
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 ||
      (g.bytesPerSector & (g.bytesPerSector - 1)) != 0)
    g.bytesPerSector = 512;
  // With 512-byte sectors a record is 2 sectors, 1024 bytes; with 4096-byte sectors it is 1
  // sector, 4096 bytes. A size such as 520 has already been replaced by 512 here.
  g.sectorsPerRecord = g.bytesPerSector == 512 ? 2 : 1;
  g.recordSize = g.bytesPerSector * g.sectorsPerRecord;
  // Stored unchecked, so zero is possible: RecordSector then finds every extent empty and gives
  // the partition start, and FollowList skips the extents of a non-resident list.
  g.sectorsPerCluster = sectorsPerCluster;
  return g;
}

int32_t RecordReader::ReadBlock(uint64_t sector, std::vector<uint8_t>& block) {
  // Callers reuse one block for many records. Zeroing it first keeps bytes of the previous record
  // from showing up behind a short read.
  block.assign(kRecordBlockBytes, 0);
  const uint32_t bps = g_.bytesPerSector;
  uint64_t want = kRecordBlockBytes / bps;
  const uint64_t total = reader_->totalSectors();
  if (sector >= total) return kInvalidParameter;
  // With 512-byte sectors a block is 16 sectors; three sectors before the end of the source only 3
  // are asked for and the rest stays zero.
  want = std::min<uint64_t>(want, total - sector);
  uint64_t got = 0;
  const int32_t rc =
      reader_->ReadSectors(static_cast<uint32_t>(want), block.data(), sector, bps, &got);
  // The block is only a window that holds any record: a short read near the end of the
  // source still serves a record that was read whole.
  if (rc != kOk && got * bps < g_.recordSize) return rc;
  return kOk;
}

int32_t RecordReader::ReadRecord(uint64_t sector, std::vector<uint8_t>& block) {
  const int32_t rc = ReadBlock(sector, block);
  if (rc != kOk) return rc;
  if (!IsFileRecord(block)) return kNotFileRecord;
  // The fix-up rewrites bytes in place, so it comes after the signature test and covers only the
  // record itself. Whatever follows it in the block stays raw.
  ApplyFixup(std::span<uint8_t>(block.data(), std::min<size_t>(block.size(), g_.recordSize)),
             g_.sectorsPerRecord, g_.bytesPerSector);
  return kOk;
}

// Walks the MFT's extents with c as the count of MFT sectors already passed. Example with 2
// sectors per record, 8 per cluster, and extents of 4 clusters at 100 and 4 at 500: record 20
// starts at MFT sector 40, the first extent covers 0 to 31, so the result is 500 * 8 + 8 = 4008
// sectors past the partition start.
uint64_t RecordReader::RecordSector(uint64_t n) const {
  const uint64_t s = n * g_.sectorsPerRecord;
  uint64_t c = 0;
  for (const Extent& e : mft_) {
    const uint64_t len = e.length * g_.sectorsPerCluster;
    if (s >= c && s - c < len) {
      return g_.partitionStart + static_cast<uint64_t>(e.firstCluster) * g_.sectorsPerCluster +
             (s - c);
    }
    c += len;
  }
  // Also the answer while no MFT extents are set. A boot sector has no FILE signature, so
  // ReadRecord turns such a record down with kNotFileRecord.
  return g_.partitionStart;
}

bool FindNonResident(Bytes record, size_t recordSize, uint32_t type, Attribute& found,
                     bool* sawList) {
  bool ok = false;
  WalkRules rules = RecordRules(recordSize);
  WalkAttributes(record, rules, [&](const Attribute& a) {
    // Set only for a list met before the match, because the walk ends at the match. The flag is
    // never cleared here, so the caller must initialise it.
    if (a.type() == kAttrAttributeList && sawList) *sawList = true;
    if (a.type() == type && (type != kAttrData || a.unnamed())) {
      found = a;
      ok = true;
      return false;
    }
    return true;
  });
  // The first match decides: a resident one gives false without looking further, though found has
  // then been overwritten.
  return ok && found.nonResident();
}

int32_t RecordReader::ExtentsOfAttribute(uint64_t sector, uint32_t type, std::vector<Extent>& out,
                                         ListPolicy lists) {
  std::vector<uint8_t> block;
  const int32_t rc = ReadRecord(sector, block);
  if (rc != kOk) return rc;
  return ExtentsInRecord(recordOf(block), type, out, lists);
}

int32_t RecordReader::ExtentsInRecord(Bytes record, uint32_t type, std::vector<Extent>& out,
                                      ListPolicy lists) {
  Attribute wanted, list;
  bool haveWanted = false, haveList = false;
  WalkAttributes(record, RecordRules(g_.recordSize), [&](const Attribute& a) {
    if (a.type() == kAttrAttributeList && !haveList) {
      // NTFS keeps attributes in order of type, and the list's type is lower than that of data.
      // Stopping here leaves haveWanted false, so the call ends in kInvalidParameter even if the
      // record holds data runs of its own.
      if (lists == ListPolicy::kRefuse) {
        list = a;
        haveList = true;
        return false;  // a list before the wanted attribute
      }
      list = a;
      haveList = true;
    }
    if (a.type() == type && (type != kAttrData || a.unnamed())) {
      wanted = a;
      haveWanted = true;
      return false;
    }
    return true;
  });
  if (haveWanted) {
    std::vector<Run> runs;
    DecodeRunList(wanted, runs);  // a resident attribute simply has no runs
    const auto ext = ToExtents(runs);
    // Extents are appended, so the caller must pass an empty vector if it wants only this
    // attribute's. A resident attribute gives kOk with nothing added.
    out.insert(out.end(), ext.begin(), ext.end());
    return kOk;
  }
  if (!haveList) return kAttributeMissing;
  if (lists == ListPolicy::kRefuse) return kInvalidParameter;
  return FollowList(list, type, out);
}

// Gathers the list's own bytes first, from the record or from its clusters, and only then reads
// the records it names.
int32_t RecordReader::FollowList(const Attribute& list, uint32_t type, std::vector<Extent>& out) {
  std::vector<uint8_t> bytes;
  if (!list.nonResident()) {
    const Bytes v = list.residentValue();
    bytes.assign(v.begin(), v.end());
  } else {
    std::vector<Run> runs;
    DecodeRunList(list, runs);
    const uint64_t spc = g_.sectorsPerCluster;
    const uint32_t bps = g_.bytesPerSector;
    for (const Extent& e : ToExtents(runs)) {
      if (e.sparse || spc == 0) continue;
      // The sector count is checked against the cap before it is multiplied by the sector size, so
      // the product cannot overflow. With 512-byte sectors the cap is 2048 sectors for all extents
      // together.
      const uint64_t sectors = e.length * spc;
      if (sectors == 0 || sectors > kMaxListBytes / bps ||
          bytes.size() + sectors * bps > kMaxListBytes)
        break;
      const size_t at = bytes.size();
      bytes.resize(at + sectors * bps);
      uint64_t got = 0;
      const int32_t rc = reader_->ReadSectors(
          static_cast<uint32_t>(sectors), bytes.data() + at,
          g_.partitionStart + static_cast<uint64_t>(e.firstCluster) * spc, bps, &got);
      if (rc != kOk) {
        // Drops the bytes of the failed read, so the walk below sees only the part of the list
        // that was read whole.
        bytes.resize(at);
        break;
      }
    }
  }
  // The list names one record per piece of the attribute, in order of their first VCN. Each
  // piece's run list starts from cluster 0 again, so each is turned into extents on its own.
  std::set<uint64_t> followed;
  std::vector<uint8_t> block;
  WalkAttributeList(bytes, [&](const AttributeListEntry& e) {
    if (e.type != type) return true;
    if (followed.size() >= kMaxListRecords) return false;
    // A record named by several entries is read once; otherwise its runs would be added again for
    // each entry.
    if (!followed.insert(e.record).second) return true;
    if (ReadRecord(RecordSector(e.record), block) != kOk) return true;
    Attribute a;
    if (FindNonResident(recordOf(block), g_.recordSize, type, a)) {
      std::vector<Run> runs;
      DecodeRunList(a, runs);
      const auto ext = ToExtents(runs);
      out.insert(out.end(), ext.begin(), ext.end());
    }
    return true;
  });
  // Means that the list was worked through, not that extents were found: records that cannot be
  // read or lack the attribute are passed over.
  return kOk;
}

int32_t RecordReader::ResidentDataInRecord(Bytes record, size_t recordSize, ResidentBytes& out) {
  WalkRules rules = RecordRules(recordSize);
  // Unlike the other walks here, this one does not end at a zero type; the slack mark and the
  // record bound still apply.
  rules.stopAtZeroType = false;
  bool found = false, resident = false;
  Attribute data;
  WalkAttributes(record, rules, [&](const Attribute& a) {
    if (a.type() == kAttrData) {
      found = true;
      resident = !a.nonResident();
      data = a;
      return false;
    }
    return true;
  });
  if (!found || !resident) return kNoResidentData;
  const Bytes tail = data.residentTail();
  // A value lies behind its attribute's header inside the record, so a tail as long as the record
  // cannot be genuine.
  if (tail.size() >= recordSize) return kInvalidParameter;
  out.tail.assign(tail.begin(), tail.end());
  // The length comes from disk and is cut to the bytes present: 700 stated with a tail of 608
  // gives 608, while 5 with a tail of 8 stays 5 and leaves 3 bytes of padding.
  out.valueLength = std::min<size_t>(le32(data.bytes, kAttrValueLength), tail.size());
  return kOk;
}

namespace {
// The named data attribute `stream` of a record, when the record holds it.
bool FindStream(Bytes record, size_t recordSize, const std::u16string& stream, Attribute& found) {
  bool ok = false;
  WalkAttributes(record, RecordRules(recordSize), [&](const Attribute& a) {
    // The name must match exactly, including case.
    if (a.type() == kAttrData && !a.unnamed() && a.name() == stream) {
      found = a;
      ok = true;
      return false;
    }
    return true;
  });
  return ok;
}
}  // namespace

int32_t RecordReader::StreamExtents(uint64_t sector, const std::u16string& stream,
                                    std::vector<Extent>& out) {
  std::vector<uint8_t> block;
  if (int32_t rc = ReadRecord(sector, block); rc != kOk) return rc;
  Attribute a;
  if (!FindStream(recordOf(block), g_.recordSize, stream, a)) return kAttributeMissing;
  std::vector<Run> runs;
  DecodeRunList(a, runs);
  const auto ext = ToExtents(runs);
  // A resident stream has no runs and gives kOk with nothing added; StreamResidentData serves that
  // case.
  out.insert(out.end(), ext.begin(), ext.end());
  return kOk;
}

int32_t RecordReader::StreamResidentData(uint64_t sector, const std::u16string& stream,
                                         ResidentBytes& out) {
  std::vector<uint8_t> block;
  // Read errors and records without the signature are folded into kNoResidentData, so callers
  // cannot tell them from a stream that is absent or non-resident.
  if (ReadRecord(sector, block) != kOk) return kNoResidentData;
  Attribute a;
  if (!FindStream(recordOf(block), g_.recordSize, stream, a) || a.nonResident())
    return kNoResidentData;
  const Bytes tail = a.residentTail();
  if (tail.size() >= g_.recordSize) return kInvalidParameter;
  out.tail.assign(tail.begin(), tail.end());
  out.valueLength = std::min<size_t>(le32(a.bytes, kAttrValueLength), tail.size());
  return kOk;
}

int32_t RecordReader::ResidentData(uint64_t sector, ResidentBytes& out) {
  std::vector<uint8_t> block;
  if (ReadRecord(sector, block) != kOk) return kNoResidentData;
  return ResidentDataInRecord(recordOf(block), g_.recordSize, out);
}

}  // namespace kestrune::ntfs
