// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/disk_registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace kestrune {
namespace {

// Gives out disk numbers and running numbers from one process-wide table behind one mutex. Block
// devices are found by dev_t and files by path, and both kinds are entered in `paths`, which turns
// a number back into a path. Entries are never erased, which keeps a number valid until the
// process ends.
struct Registry {
  std::mutex mu;
  std::map<dev_t, uint32_t> byDevice;
  std::map<std::string, uint32_t> byFile;
  std::map<uint32_t, std::string> paths;
  uint32_t nextNumber = 0;  // devices and stand-in files, in the order they are seen
  std::map<std::pair<uint32_t, uint64_t>, uint16_t> running;
  uint16_t nextRunning = 1;
};

// Takes no lock itself, so the caller must hold r.mu.
uint16_t TakeRunningNumber(Registry& r) {
  uint16_t n = r.nextRunning++;
  if (r.nextRunning == 0) r.nextRunning = 1;  // 65,535 targets later: wrap, never hand out 0
  return n;
}

Registry& Reg() {
  static Registry r;
  return r;
}

}  // namespace

uint32_t DiskNumberForDevice(dev_t device, const std::string& devicePath) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.byDevice.find(device);
  if (it != r.byDevice.end()) {
    r.paths[it->second] = devicePath;  // the node may have been renamed; the number stays
    return it->second;
  }
  uint32_t n = r.nextNumber++;
  r.paths[n] = devicePath;
  r.byDevice.emplace(device, n);
  return n;
}

std::string DiskDevicePath(uint32_t diskNumber) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.paths.find(diskNumber);
  return it == r.paths.end() ? std::string() : it->second;
}

// Paths are compared as plain strings: two spellings of one file get two numbers.
uint32_t RegisterDiskPath(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.byFile.find(path);
  if (it != r.byFile.end()) return it->second;
  uint32_t n = r.nextNumber++;
  r.paths[n] = path;
  r.byFile.emplace(path, n);
  return n;
}

uint32_t RegisterImageAsDisk(const std::string& path) {
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    key += "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  // Within a run the path decides, so an image changed meanwhile keeps its number. A number below
  // kImageDiskBase came from RegisterDiskPath and is replaced further down.
  auto it = r.byFile.find(path);
  if (it != r.byFile.end() && it->second >= kImageDiskBase) return it->second;
  uint32_t n = kImageDiskBase | (h & (kImageDiskBase - 1));
  // On a collision, tries the next number and wraps inside the image range: after 0x7FFFFFFF comes
  // 0x40000000.
  while (r.paths.count(n) && r.paths[n] != path)
    n = kImageDiskBase | ((n + 1) & (kImageDiskBase - 1));
  r.paths[n] = path;
  r.byFile[path] = n;
  return n;
}

uint16_t RunningNumberFor(uint32_t diskNumber, uint64_t start) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  // The 0 only holds the place; a running number is used up only for a new pair.
  auto [it, added] = r.running.try_emplace({diskNumber, start}, 0);
  if (added) it->second = TakeRunningNumber(r);
  return it->second;
}

uint16_t NextRunningNumber() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return TakeRunningNumber(r);
}

}  // namespace kestrune
