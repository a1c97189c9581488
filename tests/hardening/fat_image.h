// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test-side access to a FAT12/16 image made by mkfs.fat and mtools, to patch hostile names and
// layouts into it: directory entries by short name, long-name characters, cluster numbers and
// FAT entries. Only as much of FAT as the crafted images need (FAT16, root in its own region).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrune::test {

class FatImage {
 public:
  explicit FatImage(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {
    bps_ = le16(11);
    spc_ = b_[13];
    reserved_ = le16(14);
    fats_ = b_[16];
    rootEntries_ = le16(17);
    fatSectors_ = le16(22);
    rootStart_ = (uint64_t{reserved_} + uint64_t{fats_} * fatSectors_) * bps_;
    dataStart_ = rootStart_ + uint64_t{rootEntries_} * 32;
  }
  std::vector<uint8_t>& bytes() { return b_; }
  uint32_t clusterBytes() const { return uint32_t{bps_} * spc_; }

  // Byte range of a folder's first cluster (0 = the root region).
  uint64_t folderOffset(uint32_t cluster) const {
    return cluster == 0 ? rootStart_ : dataStart_ + uint64_t{cluster - 2} * clusterBytes();
  }
  uint64_t folderBytes(uint32_t cluster) const {
    return cluster == 0 ? uint64_t{rootEntries_} * 32 : clusterBytes();
  }

  // Offset of the 8.3 entry in `folder` whose name (bytes 1..10, so deleted ones match too) is
  // `shortName` ("NAME    EXT"); 0 when there is none.
  uint64_t findEntry(uint32_t folder, const char* shortName) const {
    for (uint64_t o = folderOffset(folder); o < folderOffset(folder) + folderBytes(folder); o += 32)
      if (b_[o + 11] != 0x0F && std::memcmp(&b_[o + 1], shortName + 1, 10) == 0) return o;
    return 0;
  }
  uint32_t entryCluster(uint64_t entry) const { return le16(entry + 26); }
  void setEntryCluster(uint64_t entry, uint32_t c) {
    b_[entry + 26] = static_cast<uint8_t>(c);
    b_[entry + 27] = static_cast<uint8_t>(c >> 8);
  }
  // Gives the entry at `entry` the whole name (8.3 and long) of the one at `other`; both have
  // as many long-name entries.
  void copyNameFrom(uint64_t entry, uint64_t other) {
    std::memcpy(&b_[entry + 1], &b_[other + 1], 10);
    for (uint64_t k = 32; k <= entry && b_[entry - k + 11] == 0x0F; k += 32)
      std::memcpy(&b_[entry - k + 1], &b_[other - k + 1], 31);
  }
  // The 8.3 entry whose long name is `name`; 0 when there is none.
  uint64_t findByLongName(uint32_t folder, const std::u16string& name) const {
    for (uint64_t o = folderOffset(folder); o < folderOffset(folder) + folderBytes(folder); o += 32)
      if (b_[o + 11] != 0x0F && b_[o] != 0 && longName(o) == name) return o;
    return 0;
  }

  // The long name in the entries before the 8.3 entry at `entry`, as UTF-16 units.
  std::u16string longName(uint64_t entry) const {
    std::u16string name;
    for (uint64_t o = entry; o >= 32 && b_[o - 32 + 11] == 0x0F; o -= 32)
      for (int k = 0; k < 13; ++k) {
        const char16_t u = le16(o - 32 + kUnit[k]);
        if (u == 0 || u == 0xFFFF) return name;
        name += u;
      }
    return name;
  }
  // Overwrites unit `index` of that long name.
  void setLongNameUnit(uint64_t entry, size_t index, char16_t unit) {
    uint64_t o = entry - 32 * (index / 13 + 1);
    const uint64_t at = o + kUnit[index % 13];
    b_[at] = static_cast<uint8_t>(unit);
    b_[at + 1] = static_cast<uint8_t>(unit >> 8);
  }

  // FAT16 entry of cluster c, in every FAT copy.
  uint32_t fatEntry(uint32_t c) const { return le16(uint64_t{reserved_} * bps_ + 2 * c); }
  void setFatEntry(uint32_t c, uint16_t value) {
    for (uint32_t f = 0; f < fats_; ++f) {
      const uint64_t at = (uint64_t{reserved_} + uint64_t{f} * fatSectors_) * bps_ + 2 * c;
      b_[at] = static_cast<uint8_t>(value);
      b_[at + 1] = static_cast<uint8_t>(value >> 8);
    }
  }

 private:
  static constexpr int kUnit[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  uint16_t le16(uint64_t o) const { return static_cast<uint16_t>(b_[o] | (b_[o + 1] << 8)); }

  std::vector<uint8_t> b_;
  uint16_t bps_ = 512, reserved_ = 1, rootEntries_ = 512, fatSectors_ = 0;
  uint8_t spc_ = 1, fats_ = 2;
  uint64_t rootStart_ = 0, dataStart_ = 0;
};

}  // namespace kestrune::test
