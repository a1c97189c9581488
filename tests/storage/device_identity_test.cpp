// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/device_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {
namespace {

// Compares the identities of in-memory cards that differ in one byte or in size. Card builds a
// mostly zero image with just the fields that name the file system and its serial, IdentityOf puts
// it behind a reader and asks for its identity, and the test flips one byte between two such runs.
// A byte that mounting rewrites must leave the identity alone; one that tells cards apart must
// change it.
constexpr size_t kCard = 1 << 20;
constexpr size_t kVolume = 2048 * 512;  // the partition's start on the partitioned cards

// Copies the text without its terminating zero; it has to fit into d from the given offset on.
void Put(std::vector<uint8_t>& d, size_t at, const char* text) {
  std::memcpy(&d[at], text, std::strlen(text));
}

// A card formatted without a partition table (its volume at sector 0), or with one.
std::vector<uint8_t> Card(const char* kind, bool partitioned) {
  std::vector<uint8_t> d(kCard + (partitioned ? kVolume : 0), 0);
  const size_t v = partitioned ? kVolume : 0;
  if (partitioned) {
    d[0x1B8] = 0x12;  // disk signature
    d[0x1BE + 4] = 0x0C;
    d[510] = 0x55;
    d[511] = 0xAA;
  }
  d[v] = 0xEB;
  const std::string k = kind;
  // In FAT32 the type name and the serial sit 28 bytes further on than in FAT16: 0x52 for 0x36,
  // 0x43 for 0x27.
  if (k == "fat16") {
    Put(d, v + 0x36, "FAT16   ");
    d[v + 0x27] = 0x0A;  // serial
  } else if (k == "fat32") {
    Put(d, v + 0x52, "FAT32   ");
    d[v + 0x43] = 0x0A;
  } else if (k == "exfat") {
    Put(d, v + 3, "EXFAT   ");
    d[v + 0x64] = 0x0A;
  } else if (k == "ext4") {
    d[v + 1024 + 0x38] = 0x53;
    d[v + 1024 + 0x39] = 0xEF;
    d[v + 1024 + 0x68] = 0x0A;  // UUID
  }
  d[v + 510] = 0x55;
  d[v + 511] = 0xAA;
  return d;
}

std::string IdentityOf(std::vector<uint8_t> bytes, bool partitioned) {
  SectorReader reader;
  // Worked out before the move below, after which bytes may be empty.
  const uint64_t sectors = bytes.size() / 512;
  reader.Attach(std::make_unique<MemoryByteSource>(std::move(bytes)), sectors);
  return DeviceContentIdentity(reader, partitioned ? kVolume / 512 : 0);
}

struct Change {
  const char* what;
  const char* kind;
  size_t at;  // in the volume, or (inTable) in the first sector
  bool sameCard;
  bool inTable = false;
};

TEST(DeviceIdentity, WhatAMountChangesKeepsItAndWhatTellsCardsApartChangesIt) {
  const Change changes[] = {
      {"FAT16 dirty flag", "fat16", 0x25, true},
      {"FAT32 dirty flag", "fat32", 0x41, true},
      {"exFAT volume flags", "exfat", 0x6A, true},
      {"exFAT share in use", "exfat", 0x70, true},
      {"ext mount count", "ext4", 1024 + 0x34, true},
      {"ext last mount time", "ext4", 1024 + 0x2C, true},
      {"FAT16 serial", "fat16", 0x27, false},
      {"FAT32 serial", "fat32", 0x43, false},
      {"exFAT serial", "exfat", 0x64, false},
      {"ext UUID", "ext4", 1024 + 0x68, false},
      {"disk signature", "fat32", 0x1B9, false, true},
  };
  for (const bool partitioned : {false, true})
    for (const Change& c : changes) {
      if (c.inTable && !partitioned) continue;
      const std::vector<uint8_t> card = Card(c.kind, partitioned);
      std::vector<uint8_t> other = card;
      // On a partitioned card the FAT32 serial is at 1,048,576 + 0x43; a change in the table is
      // counted from the start of the disk.
      const size_t at = c.inTable ? c.at : (partitioned ? kVolume : 0) + c.at;
      // XOR with a nonzero value changes the byte whatever it held: 0x0A becomes 0x50, 0 becomes
      // 0x5A.
      other[at] ^= 0x5A;
      const std::string a = IdentityOf(card, partitioned), b = IdentityOf(other, partitioned);
      // Two empty identities would be equal and pass for the same card.
      EXPECT_FALSE(a.empty());
      if (c.sameCard)
        EXPECT_EQ(a, b) << c.what << (partitioned ? " (partitioned)" : "");
      else
        EXPECT_NE(a, b) << c.what << (partitioned ? " (partitioned)" : "");
    }
  // Two cards alike but for their size.
  std::vector<uint8_t> larger = Card("fat32", false);
  // One more zero sector, 2,049 instead of 2,048, with all earlier bytes alike.
  larger.resize(larger.size() + 512);
  EXPECT_NE(IdentityOf(Card("fat32", false), false), IdentityOf(larger, false));
}

}  // namespace
}  // namespace kestrune
