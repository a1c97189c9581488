// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A small tmpfs on a fresh folder for the life of the object: a destination or a log folder
// that fills up (or is read-only) on purpose. Mounting needs root.
#include <sys/mount.h>

#include <filesystem>

namespace kestrune::test {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& at, const char* options) : path_(at) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool remountReadOnly() {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace kestrune::test
