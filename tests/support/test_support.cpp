// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>

namespace kestrune::test {

// Gives tests their fixture paths, whole-file reads and writes, scratch folders and a
// memory-backed source with injected faults. A fixture folder named in the environment wins over
// the one in the build tree.
std::filesystem::path FixtureDir() {
  if (const char* d = std::getenv("KESTRUNE_FIXTURES")) return d;
  return std::filesystem::path(KESTRUNE_BINARY_DIR) / "fixtures";
}

std::filesystem::path Fixture(const std::string& name) {
  auto p = FixtureDir() / name;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ScratchDir::ScratchDir(const std::string& tag) {
  std::random_device rd;
  auto base = std::filesystem::path(KESTRUNE_BINARY_DIR) / "scratch";
  std::filesystem::create_directories(base);
  // The process id and a random number keep apart runs that share a tag.
  path_ = base / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal is not thrown out of the destructor, which would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int64_t FaultySource::ReadAt(void* dst, size_t len, uint64_t offset) {
  // Logged before the fault checks, so failed calls count too, with the length asked for.
  calls_.push_back(len);
  if (offset >= vanishAt_) return -ENODEV;
  // Judged on the uncapped length: with a limit of 1024, 512 bytes at 512 pass and 513 fail.
  if (len > 0 && offset + len > vanishPast_) return -ENODEV;
  if (offset >= zeroAt_) return 0;
  // Capping comes before the bad-sector test, so a capped call can stop short of a bad sector and
  // succeed.
  if (shortCall_ && len > shortCall_) len = shortCall_;
  if (offset >= bytes_.size()) return 0;
  len = std::min<uint64_t>(len, bytes_.size() - offset);
  // A call that touches a bad sector fails as a whole, as a device read does.
  for (uint64_t s = offset / 512; s * 512 < offset + len; ++s)
    if (badSectors_.count(s)) return -EIO;
  std::memcpy(dst, bytes_.data() + offset, len);
  return static_cast<int64_t>(len);
}

}  // namespace kestrune::test
