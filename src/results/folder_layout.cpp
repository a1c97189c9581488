// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/folder_layout.h"

#include <unordered_map>

namespace kestrune {

// Sorts each found row into one node of a folder tree, in a single pass over the result set. A row
// starts at its volume's node, moves to the loose node if it was carved, or else walks down the
// path its engine gives. Maps hold node indices rather than pointers, because growing the vector
// moves the nodes.
std::vector<FolderNode> LayOutFolders(const ResultSet& found,
                                      const std::function<bool(size_t, size_t)>& goOn,
                                      bool* complete) {
  constexpr size_t kAskEvery = 4096;
  std::vector<FolderNode> nodes;
  if (complete) *complete = true;
  auto add = [&](int32_t parent, FolderNode::Kind kind, uint16_t letter, std::string name) {
    FolderNode n;
    n.parent = parent;
    n.kind = kind;
    n.driveLetter = letter;
    n.name = std::move(name);
    nodes.push_back(std::move(n));
    return static_cast<int32_t>(nodes.size() - 1);
  };
  std::unordered_map<uint16_t, int32_t> volumes, loose;
  // A folder by its volume and the path up to it ("A/B/"), as two letter bytes and the path.
  std::unordered_map<std::string, int32_t> folders;
  FoundFile f;
  std::string path, key;
  for (size_t i = 0; i < found.size(); ++i) {
    // Asked at row 0 too, so a caller can stop before any record is read; the nodes built so far
    // are still returned.
    if (goOn && i % kAskEvery == 0 && !goOn(i, found.size())) {
      if (complete) *complete = false;
      break;
    }
    const uint16_t letter = found.driveLetter(i);
    auto [v, newVolume] = volumes.try_emplace(letter, 0);
    if (newVolume) v->second = add(-1, FolderNode::kVolume, letter, {});
    int32_t at = v->second;
    path.clear();
    const bool read = found.record(i, f) == kOk;
    if (read && f.sourceKind == kSourceCarving) {
      auto [l, newLoose] = loose.try_emplace(letter, 0);
      if (newLoose) l->second = add(at, FolderNode::kLoose, letter, {});
      at = l->second;
    } else if (read) {
      if (IFileRecoveryParse* e = found.engine(i)) e->GetRecordPath(f, path);
      // The key grows with the walk: "A/B/" looks up the letter bytes plus "A/", then plus "A/B/",
      // so a B under another parent or volume gets its own node.
      key.assign(reinterpret_cast<const char*>(&letter), sizeof letter);
      size_t begin = 0;
      while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) {
          key.append(path, begin, end - begin).push_back('/');
          auto [it, fresh] = folders.try_emplace(key, 0);
          if (fresh) it->second = add(at, FolderNode::kFolder, letter, path.substr(begin, end - begin));
          at = it->second;
        } else {
          key.push_back('/');
        }
        begin = end + 1;
      }
    }
    // An unreadable record or an empty path leaves the row on the volume node, so no visited row
    // is lost.
    nodes[static_cast<size_t>(at)].rows.push_back(static_cast<uint32_t>(i));
  }
  return nodes;
}

}  // namespace kestrune
