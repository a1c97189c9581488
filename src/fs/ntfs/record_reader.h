// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Record access for the NTFS engines: single records read as 8 KiB blocks and fixed up,
// MFT record numbers mapped to sectors through the MFT's own runs, the runs of an attribute
// (also through attribute lists), and resident data.
#include <cstdint>
#include <string>
#include <vector>

#include "fs/ntfs/attribute.h"
#include "fs/ntfs/run_list.h"
#include "storage/sector_reader.h"

namespace kestrune::ntfs {

struct Geometry {
  uint64_t partitionStart = 0;  // absolute first sector of the volume
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerRecord = 2;
  uint32_t recordSize = 1024;  // bytes per sector × sectors per record
  uint32_t sectorsPerCluster = 8;
};

// Bytes per sector from the boot sector (512 when it holds 0), and the record geometry that
// follows from it: two sectors per record for 512-byte sectors, else one.
Geometry GeometryFor(uint64_t partitionStart, uint32_t bytesPerSector, uint32_t sectorsPerCluster);

// What to do with an attribute list met while looking for an attribute.
enum class ListPolicy {
  kFollow,  // collect the runs from the records the list names
  kRefuse,  // give kInvalidParameter (the formatted engine never trusts a list of an old MFT)
};

// Resident data of a record: the bytes from the value offset to the attribute's end
// (padding included) and the value length, which never exceeds those bytes.
struct ResidentBytes {
  std::vector<uint8_t> tail;
  size_t valueLength = 0;
};

class RecordReader {
 public:
  RecordReader(SectorReader& reader, const Geometry& g) : reader_(&reader), g_(g) {}

  const Geometry& geometry() const { return g_; }
  void setGeometry(const Geometry& g) { g_ = g; }
  void setMftExtents(std::vector<Extent> e) { mft_ = std::move(e); }
  const std::vector<Extent>& mftExtents() const { return mft_; }

  // The 8 KiB block at `sector` (fewer sectors at the source's end, the rest zero), raw.
  int32_t ReadBlock(uint64_t sector, std::vector<uint8_t>& block);
  // ReadBlock, then the "FILE" test (kNotFileRecord) and the fix-up.
  int32_t ReadRecord(uint64_t sector, std::vector<uint8_t>& block);
  // The first sector of MFT record n; the partition start when the MFT's runs do not reach it.
  uint64_t RecordSector(uint64_t n) const;
  // Absolute extents of the first attribute of `type` (unnamed for data) of the record at
  // `sector`. 0, kNotFileRecord, kAttributeMissing, a read error, or kInvalidParameter for a
  // refused list.
  int32_t ExtentsOfAttribute(uint64_t sector, uint32_t type, std::vector<Extent>& out,
                             ListPolicy lists);
  // The same on a record already in memory (fixed up).
  int32_t ExtentsInRecord(Bytes record, uint32_t type, std::vector<Extent>& out, ListPolicy lists);
  // Resident data of the first data attribute: 0, kNoResidentData, or kInvalidParameter.
  int32_t ResidentData(uint64_t sector, ResidentBytes& out);
  static int32_t ResidentDataInRecord(Bytes record, size_t recordSize, ResidentBytes& out);
  // The same two for the named data stream `stream` of the record (in the record itself; a
  // stream kept in an extension record through an attribute list is not followed).
  int32_t StreamExtents(uint64_t sector, const std::u16string& stream, std::vector<Extent>& out);
  int32_t StreamResidentData(uint64_t sector, const std::u16string& stream, ResidentBytes& out);

  // The record's first `recordSize` bytes of a block.
  Bytes recordOf(const std::vector<uint8_t>& block) const {
    return Bytes(block.data(), std::min<size_t>(block.size(), g_.recordSize));
  }

 private:
  int32_t FollowList(const Attribute& list, uint32_t type, std::vector<Extent>& out);

  SectorReader* reader_;
  Geometry g_;
  std::vector<Extent> mft_;
};

// Extents of the first unnamed attribute of `type` found by a walk over `record`; false when
// there is none or it is resident.
bool FindNonResident(Bytes record, size_t recordSize, uint32_t type, Attribute& found,
                     bool* sawList = nullptr);

}  // namespace kestrune::ntfs
