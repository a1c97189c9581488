// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The found files arranged by the folders their engines name, for a folder view: a node per
// scanned volume, per folder under it, and per volume one for the files found by their
// contents (they have no folder). It reads every record and asks its engine for the path, which
// for a million files takes seconds: a window works it out on a worker thread and only makes
// the rows of the nodes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "results/result_set.h"

namespace kestrune {

struct FolderNode {
  enum Kind : uint8_t { kVolume, kFolder, kLoose };
  int32_t parent = -1;  // the parent node's index (always lower); -1 for a volume
  Kind kind = kVolume;
  uint16_t driveLetter = 0;
  std::string name;            // a folder's own name; volumes and loose nodes are named by the view
  std::vector<uint32_t> rows;  // the rows of the files right in it
};

// Nodes in the order they are first met, parents before their children. goOn(done, total) is
// asked every few thousand files; when it answers false the work stops and `complete` (when
// given) is false.
std::vector<FolderNode> LayOutFolders(const ResultSet& found,
                                      const std::function<bool(size_t, size_t)>& goOn = {},
                                      bool* complete = nullptr);

}  // namespace kestrune
