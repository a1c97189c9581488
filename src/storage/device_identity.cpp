// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/device_identity.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/result_codes.h"
#include "storage/sector_reader.h"

namespace kestrune {
namespace {

constexpr size_t kSector = 512;
// Boot sector fields a mount or a write changes.
constexpr size_t kFat16StateOffset = 0x25;
constexpr size_t kFat32StateOffset = 0x41;
constexpr size_t kExFatFlagsOffset = 0x6A;    // 2 bytes: volume dirty, media failure
constexpr size_t kExFatPercentOffset = 0x70;  // share of the clusters in use
constexpr size_t kExtSuperblockOffset = 1024;
constexpr size_t kExtMagicOffset = 0x38;
constexpr size_t kExtUuidOffset = 0x68;
constexpr size_t kExtUuidBytes = 16;

struct Fnv64 {
  uint64_t h = 14695981039346656037ull;
  void add(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  void add(const char* text) { add(text, std::strlen(text)); }
};

bool Is(const uint8_t* s, size_t at, const char* what) {
  return std::memcmp(s + at, what, std::strlen(what)) == 0;
}

// A boot sector with the bytes a mount or a write changes cleared.
void ClearVolatileFields(uint8_t* s) {
  if (Is(s, 3, "EXFAT   ")) {
    s[kExFatFlagsOffset] = s[kExFatFlagsOffset + 1] = 0;
    s[kExFatPercentOffset] = 0;
  } else if (Is(s, 0x52, "FAT32   ")) {
    s[kFat32StateOffset] = 0;
  } else if (Is(s, 0x36, "FAT")) {
    s[kFat16StateOffset] = 0;
  }
}

// Adds `len` bytes at offset, or a mark when they cannot be read (or lie past the end).
bool AddPart(Fnv64& hash, SectorReader& reader, uint64_t offset, size_t len, bool clean,
             std::vector<uint8_t>& buf) {
  buf.assign(len, 0);
  size_t got = 0;
  const uint64_t end = reader.totalSectors() * reader.deviceSectorSize();
  if (offset > end || len > end - offset ||
      reader.ReadBytes(buf.data(), len, offset, &got) != kOk || got != len) {
    hash.add("?");
    return false;
  }
  if (clean) ClearVolatileFields(buf.data());
  hash.add(buf.data(), len);
  return true;
}

}  // namespace

std::string DeviceContentIdentity(SectorReader& reader, uint64_t volumeFirstSector) {
  const uint64_t volumeOffset = volumeFirstSector * reader.deviceSectorSize();
  const uint64_t bytes = reader.totalSectors() * reader.deviceSectorSize();
  Fnv64 hash;
  hash.add(&bytes, sizeof bytes);
  std::vector<uint8_t> buf;
  // The first sector: a partition table (its disk signature) or the boot sector of a card
  // formatted without one.
  if (AddPart(hash, reader, 0, kSector, true, buf) && buf[0x1C2] == 0xEE &&
      AddPart(hash, reader, kSector, kSector, false, buf) && !Is(buf.data(), 0, "EFI PART"))
    hash.add("-");  // a protective MBR without a GPT header after it
  // The volume's boot sector (cameras write the same partition table on every card of a
  // size; the volume serial differs), and an ext superblock's UUID.
  if (volumeOffset != 0) AddPart(hash, reader, volumeOffset, kSector, true, buf);
  // The rest of the superblock changes at every mount (counts, times): the UUID only.
  std::vector<uint8_t> super(kSector);
  size_t got = 0;
  if (bytes > kExtSuperblockOffset + kSector &&
      volumeOffset <= bytes - kExtSuperblockOffset - kSector &&
      reader.ReadBytes(super.data(), kSector, volumeOffset + kExtSuperblockOffset, &got) == kOk &&
      got == kSector && super[kExtMagicOffset] == 0x53 && super[kExtMagicOffset + 1] == 0xEF) {
    hash.add("ext");
    hash.add(super.data() + kExtUuidOffset, kExtUuidBytes);
  }
  char out[64];
  std::snprintf(out, sizeof out, "v1:%" PRIu64 ":%016" PRIx64, bytes, hash.h);
  return out;
}

std::string DeviceContentIdentity(const std::string& path, uint64_t volumeFirstSector) {
  SectorReader reader;
  if (path.empty() || reader.OpenDevicePath(path) != kOk) return {};
  return DeviceContentIdentity(reader, volumeFirstSector);
}

}  // namespace kestrune
