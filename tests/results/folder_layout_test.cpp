// SPDX-License-Identifier: GPL-3.0-or-later
// The found files arranged by folder: a node per volume, per folder of the paths the engines
// give (each once, whatever the path's spelling), one for the carved files of each volume, the
// rows in the nodes they lie in; and stopping part way says so.
#include <gtest/gtest.h>

#include <map>

#include "core/result_codes.h"
#include "core/text.h"
#include "results/folder_layout.h"
#include "support/null_engine.h"

namespace kestrune {
namespace {

// Records kept by the set itself; the folder path of a record comes from its name.
class PathEngine final : public test::NullEngine {
 public:
  std::map<std::string, std::string> paths;
  int32_t GetRecordPath(const FoundFile& r, std::string& path) override {
    path = paths[std::string(RecordName(r))];
    return 0;
  }
};

FoundFile File(const char* name, uint32_t kind, uint16_t letter) {
  FoundFile f{};
  CopyNameField(f.name, sizeof f.name, name);
  f.sourceKind = kind;
  f.driveLetter = letter;
  return f;
}

// "C: DCIM/100/" for a folder node, with its rows' names.
std::map<std::string, std::vector<std::string>> Shape(const std::vector<FolderNode>& nodes,
                                                      const ResultSet& set) {
  std::map<std::string, std::vector<std::string>> out;
  for (const FolderNode& n : nodes) {
    std::string key;
    for (const FolderNode* at = &n; at; at = at->parent >= 0 ? &nodes[size_t(at->parent)] : nullptr) {
      EXPECT_LT(at->parent, &n - nodes.data() + 1);  // parents come first
      const std::string part = at->kind == FolderNode::kVolume ? std::to_string(at->driveLetter) + ":"
                               : at->kind == FolderNode::kLoose ? std::string("(carved)/")
                                                                 : at->name + "/";
      key = part + key;
    }
    EXPECT_FALSE(out.count(key)) << key << " twice";
    for (uint32_t row : n.rows) out[key].emplace_back(set.name(row));
    out[key];
  }
  return out;
}

TEST(FolderLayout, VolumesFoldersAndCarvedFilesEachOnce) {
  PathEngine a, b;
  a.paths = {{"one.jpg", "DCIM/100/"}, {"two.jpg", "DCIM/100"}, {"three.jpg", "DCIM/"},
             {"root.txt", ""}, {"odd.bin", "x//y/"}};
  ResultSet set;
  const uint16_t sa = set.addSource(&a, 3), sb = set.addSource(&b, 4);
  set.add(sa, File("one.jpg", kSourceFastFat, 3));
  set.add(sb, File("9.png", kSourceCarving, 4));
  set.add(sa, File("two.jpg", kSourceFormattedFat, 3));
  set.add(sa, File("77.jpg", kSourceCarving, 3));
  set.add(sa, File("three.jpg", kSourceFastFat, 3));
  set.add(sa, File("root.txt", kSourceFastFat, 3));
  set.add(sa, File("odd.bin", kSourceFastFat, 3));
  bool complete = false;
  const std::vector<FolderNode> nodes = LayOutFolders(set, {}, &complete);
  EXPECT_TRUE(complete);
  const std::map<std::string, std::vector<std::string>> want = {
      {"3:", {"root.txt"}},
      {"3:DCIM/", {"three.jpg"}},
      {"3:DCIM/100/", {"one.jpg", "two.jpg"}},
      {"3:(carved)/", {"77.jpg"}},
      {"3:x/", {}},
      {"3:x/y/", {"odd.bin"}},
      {"4:", {}},
      {"4:(carved)/", {"9.png"}},
  };
  EXPECT_EQ(Shape(nodes, set), want);
}

TEST(FolderLayout, StoppingPartWaySaysSo) {
  PathEngine a;
  ResultSet set;
  const uint16_t s = set.addSource(&a, 3);
  for (int i = 0; i < 10000; ++i) set.add(s, File("f.bin", kSourceFastFat, 3));
  size_t asked = 0;
  bool complete = true;
  const auto nodes = LayOutFolders(set, [&](size_t done, size_t total) {
    EXPECT_EQ(total, 10000u);
    ++asked;
    return done == 0;  // goes on once, then stops
  }, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(asked, 2u);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_LT(nodes[0].rows.size(), 10000u);
}

}  // namespace
}  // namespace kestrune
