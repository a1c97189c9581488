// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The fixture scripts' manifests: one planted file a line, its fields split by a tab or a "|"
// ("state<TAB>path<TAB>size<TAB>sha256[<TAB>more…]", or the same with "|"). Every family of
// fixtures reads them through here; a family with more fields reads them from `more`.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

struct Planted {
  std::string state, path;
  uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> more;  // the fields after the fourth
};

// The fields of a line, split at any of `separators`.
inline std::vector<std::string> SplitFields(std::string_view line, std::string_view separators) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (separators.find(c) != std::string_view::npos)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The lines of a manifest file with at least the state and the path (others are skipped).
inline std::vector<Planted> ReadManifestFile(const std::filesystem::path& manifest) {
  std::vector<Planted> out;
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = SplitFields(line, "\t|");
    if (f.size() < 2) continue;
    Planted p;
    p.state = f[0];
    p.path = f[1];
    // A field that is no number (a heading, another family's layout) leaves the size 0.
    if (f.size() > 2 && !f[2].empty() && f[2].find_first_not_of("0123456789") == std::string::npos)
      p.size = std::stoull(f[2]);
    if (f.size() > 3) p.sha256 = f[3];
    p.more.assign(f.begin() + std::min<size_t>(4, f.size()), f.end());
    out.push_back(std::move(p));
  }
  return out;
}

// The manifest that a fixture script wrote beside its image (IMAGE.manifest).
inline std::vector<Planted> ReadManifest(const std::filesystem::path& image) {
  return ReadManifestFile(image.string() + ".manifest");
}

}  // namespace kestrune::test
