// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Room for the scan logs. A complete scan of a card of a million files writes some hundreds of
// megabytes of logs; a folder that cannot hold them must stop the scan with a reason, never
// end it with an empty list that looks like "nothing found". The scan layer checks the folder
// before a scan; the scan logs check the space left before every write and note the first
// write that could not be made, which the scan layer then reports and stops at.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// Free space a log write leaves untouched: the job index, the companion files (rewritten
// aside, then renamed) and the last buffers still have to fit once the records stop.
constexpr uint64_t kLogReserveBytes = 4ull << 20;

struct LogFolderFault {
  int32_t error = 0;       // kDiskFull when the space ran short, else why it cannot be written
  std::string folder;      // the ScanLog folder (or the job folder) that failed
  uint64_t needed = 0;     // bytes the scan's logs need there (an estimate; 0 = unknown)
  uint64_t available = 0;  // bytes free there when it was found
};

// Bytes free for this user on the file system holding `folder` (its nearest existing parent);
// UINT64_MAX when it cannot be told.
uint64_t FreeBytesAt(const std::string& folder);

// What the logs of a scan of `targetBytes` take at most in the usual case: a record (with its
// share of the relation and folder files) for every 64 KiB of a complete scan, far fewer for
// the deleted-files scan, plus the reserve; at most 2 GiB and the reserve.
uint64_t EstimatedLogBytes(bool completeScan, uint64_t targetBytes);

// Creates the folder when missing and proves a file can be made in it, then compares its free
// space with `needed`. No fault: nullopt.
std::optional<LogFolderFault> CheckLogFolder(const std::string& folder, uint64_t needed);

// The first log write of this process that failed (until reset); noted by the scan logs.
void NoteLogWriteFault(const LogFolderFault& fault);
std::optional<LogFolderFault> LogWriteFault();
// Whether a fault is noted (cheap: asked at every progress report).
bool LogWriteFaulted();
void ResetLogWriteFault();

}  // namespace kestrune
