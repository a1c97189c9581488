// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers of the exFAT tests: the fixture manifests (with the planted files' times and the
// names their originals are stored under), the found tree as paths, engines on images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/recovery_engine.h"
#include "fs/exfat/fast_exfat_recovery.h"
#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune::test {

struct ExFatPlanted {
  std::string state, path;
  uint64_t size = 0;
  std::string sha256;
  int64_t mtime = 0;
  std::string stored;
};

// The exFAT manifests add the planted file's modification time and the name its original is
// stored under.
inline std::vector<ExFatPlanted> ReadExFatManifest(const std::filesystem::path& image) {
  std::vector<ExFatPlanted> out;
  for (const Planted& p : ReadManifest(image)) {
    ExFatPlanted e{p.state, p.path, p.size, p.sha256, 0, {}};
    if (!p.more.empty()) e.mtime = std::stoll(p.more[0]);
    if (p.more.size() > 1) e.stored = p.more[1];
    out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<uint8_t> ExFatOriginal(const std::filesystem::path& image,
                                          const ExFatPlanted& p) {
  return ReadWholeFile(image.string() + ".files/" + p.stored);
}

struct ExFatFound {
  FoundFile record;
  uint32_t depth;  // of its parent
};

// Every record below the root by its path.
inline void CollectExFatTree(IFileRecoveryParse& engine, const FoundFile* folder, uint32_t depth,
                             const std::string& prefix, std::map<std::string, ExFatFound>& out,
                             int guard = 0) {
  std::vector<FoundFile> children;
  ASSERT_EQ(engine.ListChildren(folder, depth, children), 0);
  ASSERT_LT(guard, 64);
  for (const FoundFile& c : children) {
    std::string path = prefix + c.name;
    out[path] = {c, depth};
    if (c.isFolder) CollectExFatTree(engine, &c, depth + 1, path + "/", out, guard + 1);
  }
}

// XDG_DATA_HOME of the test process, set once before the job store is first used.
inline void UseExFatDataHome() {
  static ScratchDir home("exfat-xdg");
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
}

// The deleted-files engine on bytes in memory (a fixture, perhaps changed by the test).
inline std::unique_ptr<CFastExFatRecovery> ExFatOnBytes(std::vector<uint8_t> bytes,
                                                        const ScratchDir& logs,
                                                        int32_t* openResult = nullptr) {
  auto e = std::make_unique<CFastExFatRecovery>();
  e->setLogFolder(logs.path().string());
  e->setTempFolder((logs.path() / "tmp").string());
  SectorReader r;
  const uint64_t sectors = bytes.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(std::move(bytes)), sectors);
  const int32_t opened = e->OpenReader(std::move(r), 0, 0, 9);
  if (openResult) *openResult = opened;
  return e;
}

}  // namespace kestrune::test
