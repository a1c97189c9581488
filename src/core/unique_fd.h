// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The owner of an open file descriptor: closed when the owner goes, handed on by moving.
// Everything that opens a file holds it in one of these (only the crash reporter, which
// must not allocate or run destructors, keeps raw descriptors).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kestrune {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // open(2) with O_CLOEXEC added; check valid() (errno says why not).
  static UniqueFd Open(const std::string& path, int flags, mode_t mode = 0600) {
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether the close succeeded (a write may fail only there).
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrune
