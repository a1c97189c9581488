#include "storage/disk_registry.h"

#include <map>
#include <mutex>
#include <vector>

namespace kestrune {
namespace {

struct Registry {
  std::mutex mu;
  std::map<dev_t, uint32_t> byDevice;
  std::map<std::string, uint32_t> byFile;
  std::vector<std::string> paths;  // index = disk number
  std::map<std::pair<uint32_t, uint64_t>, uint16_t> running;
  uint16_t nextRunning = 1;
};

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
  auto n = static_cast<uint32_t>(r.paths.size());
  r.paths.push_back(devicePath);
  r.byDevice.emplace(device, n);
  return n;
}

std::string DiskDevicePath(uint32_t diskNumber) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return diskNumber < r.paths.size() ? r.paths[diskNumber] : std::string();
}

uint32_t RegisterDiskPath(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.byFile.find(path);
  if (it != r.byFile.end()) return it->second;
  auto n = static_cast<uint32_t>(r.paths.size());
  r.paths.push_back(path);
  r.byFile.emplace(path, n);
  return n;
}

uint16_t RunningNumberFor(uint32_t diskNumber, uint64_t start) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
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
