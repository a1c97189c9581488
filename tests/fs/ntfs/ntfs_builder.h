// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Hand-made NTFS records and a tiny volume in memory, for the cases real tools cannot make
// (damaged records, parent cycles, hostile lengths).
#include <cstdint>
#include <string>
#include <vector>

#include "core/le.h"

namespace kestrune::test {

// One 1024-byte FILE record under construction (two 512-byte sectors).
class RecordBuilder {
 public:
  RecordBuilder(uint32_t number, uint16_t flags);
  RecordBuilder& fileName(uint32_t parent, const std::string& ascii, uint8_t nameSpace = 1,
                          uint64_t realSize = 0);
  RecordBuilder& residentData(const std::vector<uint8_t>& value);
  // runs: raw run-list bytes (ending 0 added); padTo: grow the attribute to this length.
  RecordBuilder& nonResidentData(const std::vector<uint8_t>& runs, uint64_t realSize,
                                 uint64_t allocated, size_t padTo = 0);
  RecordBuilder& attributeList(const std::vector<std::pair<uint32_t, uint64_t>>& entries);
  RecordBuilder& raw(const std::vector<uint8_t>& attribute);
  // The finished record with its fix-up applied as a disk holds it (sector ends = USN).
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<uint8_t> rec_;
  size_t next_;
};

// A volume of `sectors` 512-byte sectors: NTFS boot sector (1 sector per cluster, MFT at
// cluster 16, one contiguous MFT run of `mftRecords` records); records placed with put().
class VolumeBuilder {
 public:
  VolumeBuilder(uint64_t sectors, uint32_t mftRecords);
  void put(uint32_t number, const std::vector<uint8_t>& record);
  void putAt(uint64_t sector, const std::vector<uint8_t>& bytes);
  uint64_t recordSector(uint32_t number) const { return 16 + 2ull * number; }
  std::vector<uint8_t>& image() { return img_; }

 private:
  std::vector<uint8_t> img_;
};

}  // namespace kestrune::test
