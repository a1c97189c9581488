// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers of the NTFS tests: the fixture manifests, the tree of a finished scan, file hashes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/recovery_engine.h"

namespace kestrune::test {

struct ManifestEntry {
  std::string state, path;
  uint64_t size = 0;
  std::string sha256;
};
std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& image);

// Every record reachable from the root, by its path ("Docs/Inner/deep.bin").
std::map<std::string, FoundFile> CollectTree(IFileRecoveryParse& engine);

std::string Sha256Of(const std::filesystem::path& file);

// Makes the ScanLog folder of this test program a scratch folder (set before first use).
void UseScratchDataHome();

}  // namespace kestrune::test
