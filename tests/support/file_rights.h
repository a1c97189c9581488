// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Makes the calling thread unable to open files it has no permission bits for, also as root:
// root's two file-access capabilities are taken out of the thread's effective set (they stay
// permitted, so they come back when the guard goes). Threads started meanwhile inherit the
// loss; programs started meanwhile do not (exec gives root its capabilities again). For a
// user that is not root nothing needs to change.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune::test {

class WithoutFileRights {
 public:
  WithoutFileRights() {
    if (::geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileRights() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileRights(const WithoutFileRights&) = delete;
  WithoutFileRights& operator=(const WithoutFileRights&) = delete;

  // False when the capabilities could not be dropped (then root can still open everything).
  bool ok() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace kestrune::test
