// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A read-only loop device over an image file, for the tests that need a real block device.
// Attached with `losetup -r`, detached (by its own name) when the object goes.
#include <unistd.h>
#include <cstdio>
#include <string>

namespace kestrune::test {

class LoopDevice {
 public:
  // withPartitions: ask the kernel to scan the image's partition table (-P).
  explicit LoopDevice(const std::string& image, bool withPartitions = false) {
    if (::geteuid() != 0) {
      why_ = "loop devices need root";
      return;
    }
    if (::access("/dev/loop-control", F_OK) != 0) {
      why_ = "this machine has no /dev/loop-control";
      return;
    }
    std::string cmd = "losetup -r -f --show ";
    if (withPartitions) cmd += "-P ";
    cmd += "'" + image + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      why_ = "cannot run losetup";
      return;
    }
    char line[256] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    int status = ::pclose(p);
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (status != 0 || out.rfind("/dev/loop", 0) != 0) {
      why_ = "losetup failed: " + out;
      return;
    }
    device_ = out;
  }
  ~LoopDevice() {
    if (!device_.empty()) {
      std::string cmd = "losetup -d '" + device_ + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) { /* already gone */
      }
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }
  const std::string& whyNot() const { return why_; }

 private:
  std::string device_;
  std::string why_;
};

}  // namespace kestrune::test
