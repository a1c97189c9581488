// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers shared by the test programs: fixture lookup, scratch folders, a fault-injecting
// byte source.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune::test {

// Folder of the real-tool fixture images (made by tests/fixtures/make_fixtures.sh).
std::filesystem::path FixtureDir();
// The path of one fixture, or empty (and the test should GTEST_SKIP) when it was not made.
std::filesystem::path Fixture(const std::string& name);

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& p);
void WriteWholeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);

// A fresh folder under the build tree, removed on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "scratch");
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A byte source over memory that misbehaves on purpose: read errors at chosen byte ranges,
// calls capped to a short length, or every call failing from some offset on (a device that
// disappeared). Records the length of every call it served.
class FaultySource final : public ByteSource {
 public:
  explicit FaultySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override;

  void failSector(uint64_t sector, uint32_t sectorSize = 512) {
    badSectors_.insert(sector * sectorSize / 512);
  }
  void capCallsAt(size_t bytes) { shortCall_ = bytes; }
  void vanishAt(uint64_t byteOffset) { vanishAt_ = byteOffset; }
  // Gone as a whole device is: every call that reaches past `byteOffset` fails, wherever it
  // starts.
  void vanishPast(uint64_t byteOffset) { vanishPast_ = byteOffset; }
  void returnZeroAt(uint64_t byteOffset) { zeroAt_ = byteOffset; }
  const std::vector<size_t>& calls() const { return calls_; }

 private:
  std::vector<uint8_t> bytes_;
  std::set<uint64_t> badSectors_;  // in 512-byte units
  size_t shortCall_ = 0;
  uint64_t vanishAt_ = UINT64_MAX;
  uint64_t vanishPast_ = UINT64_MAX;
  uint64_t zeroAt_ = UINT64_MAX;
  std::vector<size_t> calls_;
};

}  // namespace kestrune::test
