// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/log_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/result_codes.h"
#include "core/unique_fd.h"

namespace kestrune {
namespace {

std::mutex gFaultMu;
std::optional<LogFolderFault> gFault;
std::atomic<bool> gFaulted{false};

// The bytes a complete scan logs per 64 KiB of the target: one 346-byte record with about 30
// bytes of relations (a card full of small files and carved text); cards of photos take far
// less. The deleted-files scan logs only what the file system still lists.
constexpr uint64_t kCompleteBytesPer64KiB = 384;
constexpr uint64_t kDeletedBytesPer64KiB = 8;

}  // namespace

uint64_t FreeBytesAt(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) p = folder;
  while (!p.empty()) {
    struct statvfs vs {};
    if (::statvfs(p.c_str(), &vs) == 0) return static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (errno != ENOENT && errno != ENOTDIR) break;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return UINT64_MAX;
}

uint64_t EstimatedLogBytes(bool completeScan, uint64_t targetBytes) {
  const uint64_t per = completeScan ? kCompleteBytesPer64KiB : kDeletedBytesPer64KiB;
  const uint64_t stretches = targetBytes / (64 * 1024) + 1;
  // A large disk of few files logs far less than its size would say: what is asked for before
  // the scan stops at a few GiB, and the check before every write does the rest.
  constexpr uint64_t kMostAskedBefore = 2ull << 30;
  return kLogReserveBytes +
         (stretches > kMostAskedBefore / per ? kMostAskedBefore : stretches * per);
}

std::optional<LogFolderFault> CheckLogFolder(const std::string& folder, uint64_t needed) {
  LogFolderFault fault;
  fault.folder = folder;
  fault.needed = needed;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) {
    fault.error = FromErrno(ec.value());
    return fault;
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    fault.error = kPathNotFound;
    return fault;
  }
  // Creating a file proves what access(2) cannot (read-only mounts, a full file system).
  const std::string probe = folder + "/.kestrune-log-test-" + std::to_string(::getpid());
  UniqueFd fd = UniqueFd::Open(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    fault.error = FromErrno(errno);
    if (fault.error == kDiskFull) fault.available = FreeBytesAt(folder);
    return fault;
  }
  fd.reset();
  ::unlink(probe.c_str());
  fault.available = FreeBytesAt(folder);
  if (fault.available != UINT64_MAX && fault.available < needed) {
    fault.error = kDiskFull;
    return fault;
  }
  return std::nullopt;
}

void NoteLogWriteFault(const LogFolderFault& fault) {
  std::lock_guard hold(gFaultMu);
  if (!gFault) gFault = fault;
  gFaulted = true;
}

bool LogWriteFaulted() { return gFaulted.load(std::memory_order_relaxed); }

std::optional<LogFolderFault> LogWriteFault() {
  std::lock_guard hold(gFaultMu);
  return gFault;
}

void ResetLogWriteFault() {
  std::lock_guard hold(gFaultMu);
  gFault.reset();
  gFaulted = false;
}

}  // namespace kestrune
