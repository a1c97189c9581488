// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private data folder for one fuzzing process: in memory where the machine offers it, set as
// XDG_DATA_HOME, and removed when the process ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string& Home() {
  static std::string home;
  return home;
}

inline void MakeHome(const std::string& tag, const std::string& inside = "") {
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  Home() = base + "/kestrune-fuzz-" + tag + "-" + std::to_string(::getpid());
  std::filesystem::create_directories(Home() + (inside.empty() ? "" : "/" + inside));
  ::setenv("XDG_DATA_HOME", Home().c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    if (!Home().empty()) std::filesystem::remove_all(Home(), ec);
  });
}
