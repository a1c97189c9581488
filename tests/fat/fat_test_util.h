#pragma once
// Helpers of the FAT engine tests: the fixture manifests, the found tree as paths, byte
// comparison with the planted originals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "core/text.h"
#include "support/test_support.h"

namespace kestrune::test {

struct Planted {
  std::string state, path;
  uint64_t size = 0;
  std::string sha256;
};

inline std::vector<Planted> ReadManifest(const std::filesystem::path& image) {
  std::vector<Planted> out;
  std::ifstream in(image.string() + ".manifest");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Planted p;
    std::string size;
    std::getline(s, p.state, '\t');
    std::getline(s, p.path, '\t');
    std::getline(s, size, '\t');
    std::getline(s, p.sha256, '\t');
    p.size = std::stoull(size);
    out.push_back(p);
  }
  return out;
}

inline std::vector<uint8_t> Original(const std::filesystem::path& image, const std::string& path) {
  return ReadWholeFile(image.string() + ".files/" + path);
}

// How the engine names a file or folder of the fixture: a name that fits 8.3 upper case is a
// short name (lowered, "!" for the deleted first letter), any other keeps its long name.
inline std::string FoundName(const std::string& component, bool deleted) {
  bool shortName = true;
  size_t dot = component.find('.');
  std::string base = component.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : component.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
    shortName = false;
  for (char c : component)
    if ((c >= 'a' && c <= 'z') || c == ' ') shortName = false;
  if (!shortName) return component;
  std::string s = ToLowerAscii(component);
  if (deleted) s[0] = '!';
  return s;
}

struct FoundEntry {
  FoundFile record;
  uint32_t depth;  // of its parent
};

// Every record below the root by its path ("dcim/100canon/!mg_0002.jpg").
inline void CollectTree(IFileRecoveryParse& engine, const FoundFile* folder, uint32_t depth,
                        const std::string& prefix, std::map<std::string, FoundEntry>& out,
                        int guard = 0) {
  std::vector<FoundFile> children;
  ASSERT_EQ(engine.ListChildren(folder, depth, children), 0);
  ASSERT_LT(guard, 64);
  for (const FoundFile& c : children) {
    std::string path = prefix + c.name;
    out[path] = {c, depth};
    if (c.isFolder) CollectTree(engine, &c, depth + 1, path + "/", out, guard + 1);
  }
}

// XDG_DATA_HOME of the test process, set once before the job store is first used.
inline void UseScratchDataHome() {
  static ScratchDir home("fat-xdg");
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
}

}  // namespace kestrune::test
