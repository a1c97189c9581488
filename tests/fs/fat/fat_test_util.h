// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune::test {

inline std::vector<uint8_t> Original(const std::filesystem::path& image, const std::string& path) {
  return ReadWholeFile(image.string() + ".files/" + path);
}

// How the engine names a file or folder of the fixture: a name that fits 8.3 upper case is a
// short name (upper case as stored, "!" for the deleted first letter), any other keeps its
// long name (or its short name lowered by the case flags, which reads the same).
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
  std::string s = component;
  if (deleted) s[0] = '!';
  return s;
}

struct FoundEntry {
  FoundFile record;
  uint32_t depth;  // of its parent
};

// Every record below the root by its path ("DCIM/100CANON/!MG_0002.JPG").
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

#include <cstring>

#include "core/le.h"
#include "fs/common/fat_dir_entry.h"

namespace kestrune::test {

// Hand-made entries for the cases no real tool makes (damaged or cut directories).
constexpr uint16_t kFixtureDate = ((2016 - 1980) << 9) | (3 << 5) | 14;
constexpr uint16_t kFixtureTime = (9 << 11) | (26 << 5) | 26;

inline std::vector<uint8_t> ShortEntry(const char* name11, uint8_t attr, uint32_t cluster,
                                       uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[fat::kEntryAttr] = attr;
  put16(&e[fat::kEntryCreateTime], kFixtureTime);
  put16(&e[fat::kEntryCreateDate], kFixtureDate);
  put16(&e[fat::kEntryAccessDate], kFixtureDate);
  put16(&e[fat::kEntryClusterHigh], static_cast<uint16_t>(cluster >> 16));
  put16(&e[fat::kEntryWriteTime], kFixtureTime);
  put16(&e[fat::kEntryWriteDate], kFixtureDate);
  put16(&e[fat::kEntryClusterLow], static_cast<uint16_t>(cluster));
  put32(&e[fat::kEntrySize], size);
  return e;
}

// The long-name entries of `name` for the short entry `shortEntry`, in stored order.
inline std::vector<std::vector<uint8_t>> LongEntries(const std::u16string& name,
                                                     const std::vector<uint8_t>& shortEntry) {
  static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const uint8_t sum = fat::ShortNameChecksum(shortEntry);
  const size_t parts = (name.size() + 1 + 12) / 13;
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = parts; k-- > 0;) {
    std::vector<uint8_t> e(32, 0);
    e[0] = static_cast<uint8_t>((k + 1) | (k + 1 == parts ? 0x40 : 0));
    e[fat::kEntryAttr] = fat::kAttrLongName;
    e[fat::kLongNameChecksum] = sum;
    for (size_t i = 0; i < 13; ++i) {
      size_t at = k * 13 + i;
      char16_t u = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
      put16(&e[offs[i]], u);
    }
    out.push_back(e);
  }
  return out;
}

inline void PutEntries(std::vector<uint8_t>& image, uint64_t sector, size_t slot,
                       const std::vector<std::vector<uint8_t>>& entries) {
  for (const auto& e : entries) std::memcpy(&image[sector * 512 + 32 * slot++], e.data(), 32);
}

}  // namespace kestrune::test
