// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/partition_table.h"

#include <algorithm>
#include <set>

#include "core/le.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "storage/boot_sector.h"

namespace kestrune {
namespace {

// MBR layout.
constexpr size_t kMbrEntries = 0x1BE;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrEntryType = 4;
constexpr size_t kMbrEntryStart = 8;
constexpr size_t kMbrEntryCount = 12;
constexpr size_t kMbrSignature = 0x1FE;
// Does double duty: the type that sends ReadPartitionTable on to the GPT, and the mbrType given to
// each GPT entry.
constexpr uint8_t kGptProtective = 0xEE;
constexpr uint32_t kMaxLogicalPartitions = 128;

// GPT header (LBA 1) and entries.
constexpr size_t kGptSignature = 0;
constexpr size_t kGptEntriesLba = 0x48;
constexpr size_t kGptEntryCount = 0x50;
constexpr size_t kGptEntrySize = 0x54;
constexpr size_t kGptEntryType = 0;
constexpr size_t kGptEntryFirst = 32;
constexpr size_t kGptEntryLast = 40;
constexpr size_t kGptEntryName = 56;
constexpr size_t kGptNameBytes = 72;
// The fields read from an entry end at 56 + 72 = 128 bytes, so a smaller entry size would put the
// name outside its slot.
constexpr size_t kGptMinEntrySize = 128;
constexpr uint32_t kGptMaxEntries = 1024;
// Together with kGptMaxEntries this bounds the table buffer at 1024 * 4096 bytes = 4 MiB, whatever
// the header claims.
constexpr size_t kGptMaxEntrySize = 4096;

// True only when one whole sector arrived. `result`, when given, gets the reader's code on success
// and failure alike, so the caller can pass on the real error.
bool ReadSector(SectorReader& reader, uint64_t lba, uint32_t sectorSize, std::vector<uint8_t>& buf,
                int32_t* result = nullptr) {
  buf.assign(sectorSize, 0);
  uint64_t got = 0;
  int32_t r = reader.ReadSectors(1, buf.data(), lba, sectorSize, &got);
  if (result) *result = r;
  return r == kOk && got == 1;
}

bool HasMbrSignature(Bytes b) {
  return le8(b, kMbrSignature) == 0x55 && le8(b, kMbrSignature + 1) == 0xAA;
}

// Keeps an entry only where it lies (at least partly) on the disk; cuts what runs past the end.
void AddClipped(PartitionTable* out, PartitionEntry e, uint64_t diskSectors) {
  // The start test has to come before the subtraction below, which would wrap for an entry beyond
  // the end. On a disk of 1000 sectors, start 900 with length 200 becomes length 100.
  if (e.length == 0 || e.start >= diskSectors) return;
  e.length = std::min(e.length, diskSectors - e.start);
  out->partitions.push_back(std::move(e));
}

// Bytes 00 01 02 ... 0F come out as 03020100-0504-0706-0809-0A0B0C0D0E0F.
std::string GuidText(Bytes g) {
  // Mixed-endian: the first three groups are little-endian.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    uint8_t v = le8(g, static_cast<size_t>(order[i]));
    s += hex[v >> 4];
    s += hex[v & 15];
  }
  return s;
}

// Returns nothing: a record that cannot be read or lacks the signature ends the walk, and the
// partitions found before it stay in `out`.
void ReadLogicalChain(SectorReader& reader, uint32_t sectorSize, uint64_t extendedStart,
                      uint64_t diskSectors, PartitionTable* out) {
  std::set<uint64_t> seen;  // a chain that loops back is cut where it repeats
  std::vector<uint8_t> buf;
  uint64_t ebr = extendedStart;
  uint32_t number = 5;
  while (number < 5 + kMaxLogicalPartitions && seen.insert(ebr).second) {
    if (!ReadSector(reader, ebr, sectorSize, buf)) return;
    Bytes b(buf);
    if (!HasMbrSignature(b)) return;
    // An extended boot record usually holds one logical partition in its first slot and the
    // link to the next record in its second, but hand-made tables put them anywhere: every
    // slot that is not a link is a logical partition, the first link slot goes on.
    uint64_t next = 0;
    bool linked = false;
    for (size_t i = 0; i < 4; ++i) {
      const size_t e = kMbrEntries + i * kMbrEntrySize;
      const uint8_t type = le8(b, e + kMbrEntryType);
      const uint64_t rel = le32(b, e + kMbrEntryStart);
      const uint64_t count = le32(b, e + kMbrEntryCount);
      if (IsExtendedMbrType(type)) {
        // A link of 0 would lead back to the first record, so it does not count as a link and a
        // later slot may still supply one.
        if (!linked && rel != 0) next = rel, linked = true;
        continue;
      }
      if (type == 0 || count == 0) continue;
      if (number >= 5 + kMaxLogicalPartitions) break;
      PartitionEntry entry;
      // The number is used up even if AddClipped then drops the entry, so the partitions after it
      // keep their numbers.
      entry.number = number++;
      // Two bases are in play: a logical partition counts from its own record, a link from the
      // start of the extended partition. With the extended partition at 2048, a link of 8000 leads
      // to the record at 10048, and a partition at 63 in that record starts at 10111.
      entry.start = ebr + rel;
      entry.length = count;
      entry.mbrType = type;
      AddClipped(out, entry, diskSectors);
    }
    if (!linked) return;
    ebr = extendedStart + next;
    if (ebr >= diskSectors) return;
  }
}

// Each failing return comes before `out` is touched, so on false the caller can still read the
// same disk as MBR.
bool ReadGpt(SectorReader& reader, uint32_t sectorSize, uint64_t diskSectors, PartitionTable* out) {
  std::vector<uint8_t> header;
  if (!ReadSector(reader, 1, sectorSize, header)) return false;
  Bytes h(header);
  if (!BytesEqual(h, kGptSignature, "EFI PART")) return false;
  const uint64_t entriesLba = le64(h, kGptEntriesLba);
  const uint32_t count = std::min(le32(h, kGptEntryCount), kGptMaxEntries);
  const size_t entrySize = le32(h, kGptEntrySize);
  if (entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize || entrySize % 8 != 0)
    return false;
  // The upper bound also keeps diskSectors - entriesLba below from wrapping.
  if (entriesLba < 2 || entriesLba >= diskSectors) return false;

  const uint64_t bytes = uint64_t{count} * entrySize;
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of
  // 512 or 4 of 4096.
  const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  if (sectors > diskSectors - entriesLba) return false;
  std::vector<uint8_t> table(sectors * sectorSize);
  uint64_t got = 0;
  // A header with zero entries needs no read and still counts as a GPT, one without partitions.
  if (sectors && reader.ReadSectors(static_cast<uint32_t>(sectors), table.data(), entriesLba,
                                    sectorSize, &got) != kOk)
    return false;
  out->scheme = TableScheme::kGpt;
  Bytes t(table);
  for (uint32_t i = 0; i < count; ++i) {
    Bytes e = t.subspan(size_t{i} * entrySize, entrySize);
    bool used = false;
    // An all-zero type GUID marks an unused slot.
    for (size_t k = 0; k < 16; ++k) used |= e[kGptEntryType + k] != 0;
    if (!used) continue;
    const uint64_t first = le64(e, kGptEntryFirst), last = le64(e, kGptEntryLast);
    // `last` is inclusive, so 2048 to 4095 is 2048 sectors long. A reversed range would wrap in
    // the length below.
    if (last < first) continue;
    PartitionEntry p;
    // Numbered by slot, so unused slots leave holes in the numbering.
    p.number = i + 1;
    p.start = first;
    p.length = last - first + 1;
    p.mbrType = kGptProtective;
    p.gptType = GuidText(e.subspan(kGptEntryType, 16));
    char16_t name[kGptNameBytes / 2];
    // Built unit by unit from little-endian bytes, so the result does not depend on the host's
    // byte order.
    for (size_t k = 0; k < kGptNameBytes / 2; ++k)
      name[k] = static_cast<char16_t>(le16(e, kGptEntryName + 2 * k));
    p.gptName = Utf16ToUtf8(name, kGptNameBytes / 2);
    AddClipped(out, std::move(p), diskSectors);
  }
  return true;
}

}  // namespace

bool IsExtendedMbrType(uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

const char* TableSchemeName(TableScheme scheme) {
  switch (scheme) {
    case TableScheme::kMbr:
      return "dos";
    case TableScheme::kGpt:
      return "gpt";
    case TableScheme::kNone:
      break;
  }
  return "none";
}

std::vector<Extent> UnallocatedGaps(std::vector<Extent> used, uint64_t diskSectors,
                                    uint64_t sectorsPerCylinder) {
  // The sweep below needs ascending starts; `used` is taken by value, so the caller's order is
  // left alone.
  std::sort(used.begin(), used.end(),
            [](const Extent& a, const Extent& b) { return a.start < b.start; });
  std::vector<Extent> gaps;
  uint64_t end = kFirstUsableSector;
  for (const Extent& u : used) {
    // Testing u.start > end first keeps the unsigned difference from wrapping on overlaps. A gap
    // of exactly one cylinder is not reported. With one extent at 2048 of length 100000 on a disk
    // of 200000 sectors, the 1985 sectors in front are too few, and the tail gives {102048,
    // 97952}.
    if (u.start > end && u.start - end > sectorsPerCylinder) gaps.push_back({end, u.start - end});
    // A partition nested in the one before must not pull the running end back over it.
    const uint64_t uEnd = u.length > UINT64_MAX - u.start ? UINT64_MAX : u.start + u.length;
    // An extent whose end would overflow counts as reaching UINT64_MAX, so no gap can follow it.
    end = std::max(end, uEnd);
  }
  if (diskSectors > end && diskSectors - end > sectorsPerCylinder)
    gaps.push_back({end, diskSectors - end});
  return gaps;
}

int32_t ReadPartitionTable(SectorReader& reader, uint32_t sectorSize, PartitionTable* out) {
  *out = PartitionTable{};
  // The signature sits at bytes 510 and 511, so a smaller sector could not hold it.
  if (sectorSize < 512) return kInvalidParameter;
  // Converts the reader's units to the caller's: 8000000 sectors of 512 bytes are 1000000 of 4096.
  // Everything below counts in sectorSize units.
  const uint64_t diskSectors = reader.totalSectors() * reader.deviceSectorSize() / sectorSize;
  std::vector<uint8_t> mbr;
  int32_t r = kOk;
  // A read that reports success without a whole sector becomes kReadFault, so a failure never
  // looks like a disk without a table.
  if (!ReadSector(reader, 0, sectorSize, mbr, &r)) return r == kOk ? kReadFault : r;
  Bytes b(mbr);
  // A volume written over the whole device (a "superfloppy") has no table, even though its
  // boot sector ends in 55 AA as well.
  if (!HasMbrSignature(b) || IsFatBoot(b) || IsNtfsBoot(b) || IsExFatBoot(b)) return kOk;

  struct Primary {
    uint8_t type;
    uint64_t start, count;
  } primary[4];
  bool protective = false;
  // All four slots are looked at before anything is decided, because the protective entry may be
  // in any of them.
  for (size_t i = 0; i < 4; ++i) {
    const size_t e = kMbrEntries + i * kMbrEntrySize;
    primary[i] = {le8(b, e + kMbrEntryType), le32(b, e + kMbrEntryStart),
                  le32(b, e + kMbrEntryCount)};
    protective |= primary[i].type == kGptProtective;
  }
  // When the GPT cannot be used, control falls through to the MBR, where the 0xEE entry is listed
  // like any other partition.
  if (protective && ReadGpt(reader, sectorSize, diskSectors, out)) {
    std::sort(out->partitions.begin(), out->partitions.end(),
              [](const PartitionEntry& x, const PartitionEntry& y) { return x.start < y.start; });
    return kOk;
  }
  // Other boot code ends in 55 AA too; a table is believed only when its status bytes are
  // 0x00 or 0x80.
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t status = b[kMbrEntries + i * kMbrEntrySize];
    // The scheme is still kNone here, so the caller sees a disk without a table, not an error.
    if (status != 0x00 && status != 0x80) return kOk;
  }
  out->scheme = TableScheme::kMbr;
  for (uint32_t i = 0; i < 4; ++i) {
    const Primary& p = primary[i];
    if (p.type == 0 || p.count == 0) continue;
    if (IsExtendedMbrType(p.type)) {
      // The container itself is not listed, only the logical partitions found in it.
      ReadLogicalChain(reader, sectorSize, p.start, diskSectors, out);
      continue;
    }
    PartitionEntry e;
    e.number = i + 1;
    e.start = p.start;
    e.length = p.count;
    e.mbrType = p.type;
    AddClipped(out, e, diskSectors);
  }
  // Logical partitions were appended at their container's slot and slots may be in any order, so
  // the order by start that PartitionTable promises is made here.
  std::sort(out->partitions.begin(), out->partitions.end(),
            [](const PartitionEntry& x, const PartitionEntry& y) { return x.start < y.start; });
  return kOk;
}

// Does no reading. `diskSectors` must be in the same sector size as the table's entries.
DiskLayout LayoutOf(const PartitionTable& table, uint64_t diskSectors) {
  DiskLayout out;
  out.scheme = table.scheme;
  out.sectors = diskSectors;
  if (table.scheme == TableScheme::kNone) {
    LayoutEntry whole;
    whole.kind = LayoutKind::kVolume;
    whole.partition.length = diskSectors;
    out.entries.push_back(whole);
    return out;
  }
  std::vector<Extent> used;
  for (const PartitionEntry& p : table.partitions) {
    // A container in the list would overlap its own logical partitions and hide the free space
    // between them from the gap search.
    if (IsExtendedMbrType(p.mbrType)) continue;
    out.entries.push_back({LayoutKind::kPartition, p});
    used.push_back({p.start, p.length});
  }
  for (const Extent& g : UnallocatedGaps(used, diskSectors)) {
    LayoutEntry gap;
    gap.kind = LayoutKind::kGap;
    gap.partition.start = g.start;
    gap.partition.length = g.length;
    out.entries.push_back(gap);
  }
  // Gaps were appended after all partitions and have to be merged in by start; being stable, the
  // sort keeps partitions with equal starts in table order.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const LayoutEntry& a, const LayoutEntry& b) {
                     return a.partition.start < b.partition.start;
                   });
  return out;
}

int32_t ReadDiskLayout(SectorReader& reader, uint32_t sectorSize, DiskLayout* out) {
  PartitionTable table;
  *out = DiskLayout{};
  // `out` is already reset, so after an error it holds an empty layout and not an earlier one. The
  // disk length passed on below is computed as in ReadPartitionTable, which keeps gaps and
  // partitions in one unit.
  if (int32_t rc = ReadPartitionTable(reader, sectorSize, &table); rc != kOk) return rc;
  *out = LayoutOf(table, reader.totalSectors() * reader.deviceSectorSize() / sectorSize);
  return kOk;
}

}  // namespace kestrune
