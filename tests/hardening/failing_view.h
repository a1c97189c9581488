// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A card as a slow or failing device serves it: an image behind the tests' FUSE file system
// (failing_fs.py), which answers EIO for chosen byte ranges, waits on every failed read and
// optionally on every read, and counts how often each sector was asked for.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hardening/cli_run.h"

namespace kestrune::test {

inline const char* const kPython = "/usr/bin/python3";

// Why the FUSE tests cannot run here, or "".
inline std::string WhyNoFuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::geteuid() != 0) return "mounting the test file system needs root";
  const std::string probe = std::string(kPython) + " -c 'import fusepy' 2>/dev/null || " + kPython +
                            " -c 'import fuse' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) return "python3-fusepy is not installed";
  return "";
}

struct ViewFaults {
  std::string bad;       // "offset:length,..." in bytes; empty: none
  double failDelay = 0;  // seconds a failed read takes
  double readDelay = 0;  // seconds added to every read
};

// `image` served as DIR/mnt/disk.img while the object lives; the counts go to DIR/counts.json.
class FailingView {
 public:
  FailingView(const std::filesystem::path& dir, const std::filesystem::path& image,
              const ViewFaults& faults)
      : mnt_(dir / "mnt"), counts_(dir / "counts.json") {
    std::filesystem::create_directories(mnt_);
    std::string cmd = std::string(kPython) +
                      " '" KESTRUNE_SOURCE_DIR "/tests/hardening/failing_fs.py' " + Quote(image) +
                      " " + Quote(mnt_);
    if (!faults.bad.empty()) cmd += " --bad " + faults.bad;
    if (faults.failDelay > 0) cmd += " --delay " + std::to_string(faults.failDelay);
    if (faults.readDelay > 0) cmd += " --read-delay " + std::to_string(faults.readDelay);
    cmd += " --counts " + Quote(counts_) + " >" + Quote(dir / "fs.log") + " 2>&1 &";
    std::system(cmd.c_str());
    for (int i = 0; i < 100 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FailingView() { unmount(); }
  FailingView(const FailingView&) = delete;
  FailingView& operator=(const FailingView&) = delete;

  std::filesystem::path image() const { return mnt_ / "disk.img"; }
  bool ready() const { return std::filesystem::exists(image()); }
  // Unmounts and gives the file system's counts (written as it goes down).
  nlohmann::json unmount() {
    if (mounted_) {
      ::umount2(mnt_.c_str(), 0);
      mounted_ = false;
      for (int i = 0; i < 100 && !std::filesystem::exists(counts_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(counts_)) return {};
    return nlohmann::json::parse(ReadText(counts_));
  }

 private:
  std::filesystem::path mnt_, counts_;
  bool mounted_ = true;
};

}  // namespace kestrune::test
