// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Hand-made exFAT bytes for the cases no real tool makes: boot regions with chosen fields,
// entry sets with chosen names, sizes and damage.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/le.h"
#include "fs/exfat/boot_sector.h"
#include "fs/exfat/entry_set.h"

namespace kestrune::test {

// The defaults fit together: 512-byte sectors, 8 to a cluster, and a heap at sector 4096 whose
// 15872 clusters end at 4096 + 126976 = 131072, the volume length. Changing one field alone can
// break that agreement.
struct BootFields {
  uint32_t bpsShift = 9, spcShift = 3;
  uint64_t volumeLength = 131072;
  uint32_t fatOffset = 2048, fatLength = 128, heap = 4096, clusters = 15872, root = 5;
  uint32_t numberOfFats = 1;
  uint16_t flags = 0;
};

// One boot region (12 sectors) with the checksum sector filled in.
inline std::vector<uint8_t> BootRegion(const BootFields& f) {
  const uint32_t bps = 1u << f.bpsShift;
  std::vector<uint8_t> r(size_t{12} * bps, 0);
  const uint8_t jump[3] = {0xEB, 0x76, 0x90};
  std::memcpy(&r[0], jump, 3);
  std::memcpy(&r[3], "EXFAT   ", 8);
  put64(&r[exfat::kBootVolumeLength], f.volumeLength);
  put32(&r[exfat::kBootFatOffset], f.fatOffset);
  put32(&r[exfat::kBootFatLength], f.fatLength);
  put32(&r[exfat::kBootClusterHeapOffset], f.heap);
  put32(&r[exfat::kBootClusterCount], f.clusters);
  put32(&r[exfat::kBootRootCluster], f.root);
  put32(&r[exfat::kBootSerialNumber], 0x1234ABCD);
  put16(&r[exfat::kBootRevision], 0x0100);
  put16(&r[exfat::kBootVolumeFlags], f.flags);
  r[exfat::kBootBytesPerSectorShift] = static_cast<uint8_t>(f.bpsShift);
  r[exfat::kBootSectorsPerClusterShift] = static_cast<uint8_t>(f.spcShift);
  r[exfat::kBootNumberOfFats] = static_cast<uint8_t>(f.numberOfFats);
  r[exfat::kBootPercentInUse] = 3;
  // The signature stays at bytes 510 and 511 even when sectors are larger than 512 bytes.
  r[510] = 0x55;
  r[511] = 0xAA;
  // Sectors 1 to 8 carry their signature in their last four bytes instead, so its place moves with
  // the sector size.
  for (uint32_t s = 1; s <= 8; ++s) put32(&r[size_t{s} * bps + bps - 4], 0xAA550000u);
  // Summed only once the fields and signatures are in place. The sum then fills sector 11, 128
  // times over for 512-byte sectors. A caller that alters a summed byte afterwards makes it stale.
  const uint32_t sum = exfat::BootRegionChecksum(r, bps);
  for (uint32_t i = 0; i < bps; i += 4) put32(&r[size_t{11} * bps + i], sum);
  return r;
}

struct SetFields {
  std::u16string name = u"IMG_0001.JPG";
  bool inUse = false;
  uint16_t attributes = exfat::kAttrArchive;
  uint8_t streamFlags = exfat::kStreamAllocationPossible | exfat::kStreamNoFatChain;
  uint32_t firstCluster = 10;
  uint64_t dataLength = 10000, validDataLength = 10000;
  // This is 14 March 2016, 09:26:52; the 101 hundredths below bring the creation time to 53.01 s.
  uint32_t created = (36u << 25) | (3u << 21) | (14u << 16) | (9u << 11) | (26u << 5) | 26u;
  uint8_t created10ms = 101, createdUtc = 0x84;  // +1 hour
  uint32_t extraSecondaries = 0;                 // benign vendor entries after the names
};

// The bytes of one entry set, checksum filled in, in-use bits as asked.
inline std::vector<uint8_t> EntrySetBytes(const SetFields& f) {
  // Rounds up to whole entries of 15 units: 12 or 15 units need one entry, 16 need two, and an
  // empty name none.
  const size_t nameEntries = (f.name.size() + 14) / 15;
  const size_t secondaries = 1 + nameEntries + f.extraSecondaries;
  std::vector<uint8_t> s((secondaries + 1) * 32, 0);
  s[0] = exfat::kTypeFile;
  // The count leaves out the file entry itself, so the default set stores 2 and is 96 bytes long.
  s[1] = static_cast<uint8_t>(secondaries);
  put16(&s[exfat::kFileAttributes], f.attributes);
  put32(&s[exfat::kFileCreated], f.created);
  put32(&s[exfat::kFileModified], f.created);
  put32(&s[exfat::kFileAccessed], f.created);
  s[exfat::kFileCreated10ms] = f.created10ms;
  s[exfat::kFileCreatedUtc] = f.createdUtc;
  s[exfat::kFileModifiedUtc] = f.createdUtc;
  s[exfat::kFileAccessedUtc] = f.createdUtc;
  uint8_t* st = &s[32];
  st[0] = exfat::kTypeStream;
  st[exfat::kStreamFlags] = f.streamFlags;
  st[exfat::kStreamNameLength] = static_cast<uint8_t>(f.name.size());
  put64(st + exfat::kStreamValidDataLength, f.validDataLength);
  put32(st + exfat::kStreamFirstCluster, f.firstCluster);
  put64(st + exfat::kStreamDataLength, f.dataLength);
  for (size_t k = 0; k < nameEntries; ++k) {
    // The file and stream entries come first, so names start at the third slot. Units past the end
    // of the name stay zero.
    uint8_t* e = &s[(k + 2) * 32];
    e[0] = exfat::kTypeFileName;
    for (size_t u = 0; u < 15 && k * 15 + u < f.name.size(); ++u)
      put16(e + 2 + 2 * u, f.name[k * 15 + u]);
  }
  for (size_t k = 0; k < f.extraSecondaries; ++k) s[(2 + nameEntries + k) * 32] = 0xE0;
  // Must come before the in-use bits are cleared. Deleting turns 0x85 into 0x05 but leaves the
  // stored checksum as it was, so a deleted set carries the sum of its live bytes.
  put16(&s[exfat::kFileSetChecksum], exfat::EntrySetChecksum(s));
  if (!f.inUse)
    for (size_t off = 0; off < s.size(); off += 32) s[off] &= 0x7F;
  return s;
}

}  // namespace kestrune::test
