// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The journal of one recovery: which found file went to which destination path, so that the
// same recovery into the same folder, run again after it was stopped or killed, goes on where
// it stopped instead of writing every file again beside itself as "name(1)".
//
// A line is written before each file is copied; since a file only ever appears under its name
// once whole (results/file_data.h), a journalled path that exists holds the whole file (or the
// damaged one, zeros where sectors could not be read). Journals live with the scan jobs, one
// per recovery: the sources, the destination folder and the way files are laid out name it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/found_file.h"
#include "core/unique_fd.h"

namespace kestrune {

class RecoveryJournal {
 public:
  // The journal file for a recovery of these sources (image paths or devices) into
  // `destination`, in the folder of the scan jobs.
  static std::string PathFor(const std::string& scanLogFolder,
                             const std::vector<std::string>& sources,
                             const std::string& destination, bool keepFolders);

  // Reads what an earlier run wrote (a missing file is an empty journal) and opens the file for
  // appending. 0 or the error; a journal that cannot be opened leaves the recovery as it was
  // before (every file written anew).
  int32_t open(const std::string& path);
  // Forgets the earlier run (a fresh start) and opens anew.
  int32_t openFresh(const std::string& path);
  bool isOpen() const { return fd_.valid(); }

  // Files an earlier run recovered that are still in place.
  size_t earlierFiles() const;
  // The path where an earlier run put this record, when the file is still there.
  bool recoveredBefore(const FoundFile& record, std::string& path) const;
  // Notes that `record` is being written to `path` (before the copy starts).
  void noteWriting(const FoundFile& record, const std::string& path);

  // What names a found file across runs: its engine, where it lies, its size and its name.
  static std::string KeyOf(const FoundFile& record);

 private:
  UniqueFd fd_;
  // Key (by its 64-bit hash: a million files' keys are not kept as text) → destination path.
  std::unordered_map<uint64_t, std::string> paths_;
};

}  // namespace kestrune
