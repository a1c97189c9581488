// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/formatted/sweep_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/le.h"
#include "core/result_codes.h"
#include "core/unique_fd.h"

namespace kestrune {
namespace {

constexpr uint32_t kStateMagic = 0x5057534B;  // "KSWP"
constexpr size_t kStateBytes = 4 + 8 * 5;
constexpr size_t kStretchBytes = 24;

}  // namespace

bool ReadSweepState(const std::string& jobFolder, SweepState& out) {
  const size_t most = kStateBytes + 4 + kStretchBytes * kMaxSkippedStretches;
  // One byte more than the largest valid state (44 + 4 + 24 * 4096 = 98352), so that an oversized
  // file shows up as a wrong size instead of being cut to a valid one.
  std::vector<uint8_t> b(most + 1);
  UniqueFd fd = UniqueFd::Open(jobFolder + kSweepStateName, O_RDONLY);
  if (!fd) return false;
  size_t n = 0;
  for (ssize_t got; n < b.size() && (got = ::read(fd.get(), b.data() + n, b.size() - n)) > 0;)
    n += static_cast<size_t>(got);
  if (n < kStateBytes || le32(b, 0) != kStateMagic) return false;
  uint64_t stretches = 0;
  // A bare 44-byte state has no list. Otherwise the size must match the count exactly: two
  // stretches need 44 + 4 + 48 = 96 bytes.
  if (n != kStateBytes) {
    if (n < kStateBytes + 4) return false;
    stretches = le32(b, kStateBytes);
    if (stretches > kMaxSkippedStretches || n != kStateBytes + 4 + kStretchBytes * stretches)
      return false;
  }
  // `out` is filled only after every check, so a rejected file leaves it as it was.
  out.regionStart = le64(b, 4);
  out.regionLength = le64(b, 12);
  out.done = le64(b, 20);
  out.carvingRecords = le64(b, 28);
  out.journalBytes = le64(b, 36);
  out.skipped.clear();
  for (size_t i = 0; i < stretches; ++i) {
    const size_t at = kStateBytes + 4 + i * kStretchBytes;
    out.skipped.push_back({le64(b, at), le64(b, at + 8), le64(b, at + 16)});
  }
  return true;
}

bool WriteSweepState(const std::string& jobFolder, const SweepState& s) {
  // ReadSweepState rejects longer lists, so refusing here keeps the previous state readable.
  if (s.skipped.size() > kMaxSkippedStretches) return false;
  std::vector<uint8_t> bytes(kStateBytes +
                             (s.skipped.empty() ? 0 : 4 + kStretchBytes * s.skipped.size()));
  uint8_t* state = bytes.data();
  put32(state, kStateMagic);
  put64(state + 4, s.regionStart);
  put64(state + 12, s.regionLength);
  put64(state + 20, s.done);
  put64(state + 28, s.carvingRecords);
  put64(state + 36, s.journalBytes);
  if (!s.skipped.empty()) {
    put32(state + kStateBytes, static_cast<uint32_t>(s.skipped.size()));
    for (size_t i = 0; i < s.skipped.size(); ++i) {
      uint8_t* at = state + kStateBytes + 4 + i * kStretchBytes;
      put64(at, s.skipped[i].start);
      put64(at + 8, s.skipped[i].length);
      put64(at + 16, s.skipped[i].coveredUntil);
    }
  }
  const std::string path = jobFolder + kSweepStateName;
  const std::string temp = path + ".tmp";
  UniqueFd fd = UniqueFd::Open(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return false;
  bool ok = ::write(fd.get(), state, bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close() stands first so that it runs even after a failed write; it can also report a write
  // error of its own.
  ok = fd.close() && ok;
  // The rename comes only after a complete write, so a failure up to here leaves the old state in
  // place.
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

void AppendJournalEntry(std::vector<uint8_t>& pending, JournalEntry entry) {
  // Packed by hand, as the struct itself would carry padding after the kind byte.
  uint8_t e[kJournalEntryBytes];
  e[0] = entry.kind;
  put64(e + 1, entry.absoluteSector);
  pending.insert(pending.end(), e, e + sizeof e);
}

int32_t WriteJournalAt(const std::string& jobFolder, const std::vector<uint8_t>& pending,
                       uint64_t soundBytes) {
  if (pending.empty()) return kOk;
  // Opened without truncation, since the entries before `soundBytes` must survive.
  UniqueFd fd = UniqueFd::Open(jobFolder + kSweepJournalName, O_WRONLY | O_CREAT);
  if (!fd) return FromErrno(errno);
  const ssize_t n =
      ::pwrite(fd.get(), pending.data(), pending.size(), static_cast<off_t>(soundBytes));
  // The buffer is not cleared here: the caller drops it and advances its sound length after
  // success.
  if (n != static_cast<ssize_t>(pending.size())) return kDiskFull;
  return kOk;
}

std::vector<JournalEntry> ReadJournal(const std::string& jobFolder, uint64_t claimedBytes) {
  std::vector<JournalEntry> out;
  UniqueFd fd = UniqueFd::Open(jobFolder + kSweepJournalName, O_RDONLY);
  if (!fd) return out;
  struct stat st {};
  const uint64_t have =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Clamped before allocating, so a huge claim costs no memory.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(claimedBytes, have)));
  const ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
  // A partial last entry is dropped: 25 bytes give 2 entries. A failed read gives none.
  const size_t whole = n > 0 ? static_cast<size_t>(n) / kJournalEntryBytes : 0;
  out.reserve(whole);
  for (size_t i = 0; i < whole; ++i)
    out.push_back({bytes[i * kJournalEntryBytes], le64(bytes, i * kJournalEntryBytes + 1)});
  return out;
}

void RemoveSweepFiles(const std::string& jobFolder) {
  // With an error code, remove() does not throw, and a file that is already absent is no error.
  std::error_code ec;
  std::filesystem::remove(jobFolder + kSweepJournalName, ec);
  std::filesystem::remove(jobFolder + kSweepStateName, ec);
}

}  // namespace kestrune
