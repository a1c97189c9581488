// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kestrune::test {

// Each manifest line reads state|path|size|sha256. A missing manifest gives an empty list, while a
// line whose size is not a number makes std::stoull throw.
std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& image) {
  std::vector<ManifestEntry> out;
  std::ifstream in(image.string() + ".manifest");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    ManifestEntry e;
    std::string size;
    std::getline(ss, e.state, '|');
    std::getline(ss, e.path, '|');
    std::getline(ss, size, '|');
    std::getline(ss, e.sha256, '|');
    e.size = std::stoull(size);
    out.push_back(e);
  }
  return out;
}

// Walks depth first; a null folder stands for the root. Two records with the same path share one
// map key, so the later one replaces the earlier.
static void Collect(IFileRecoveryParse& engine, const FoundFile* folder, uint32_t depth,
                    const std::string& prefix, std::map<std::string, FoundFile>& out, int level) {
  // Damaged records can name each other as parent, so the recursion needs a bound of its own to
  // end.
  if (level > 32) return;
  std::vector<FoundFile> children;
  engine.ListChildren(folder, depth, children);
  for (const FoundFile& c : children) {
    const std::string path = prefix + c.name;
    out[path] = c;
    if (c.isFolder) Collect(engine, &c, depth + 1, path + "/", out, level + 1);
  }
}

std::map<std::string, FoundFile> CollectTree(IFileRecoveryParse& engine) {
  std::map<std::string, FoundFile> out;
  Collect(engine, nullptr, 0, "", out, 0);
  return out;
}

std::string Sha256Of(const std::filesystem::path& file) {
  const std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  // sha256sum prints the digest first and the file name after it; 64 hex digits are the whole
  // digest. If the command prints nothing, the result is an empty string.
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

void UseScratchDataHome() {
  // One folder per test program, removed when it ends.
  struct Home {
    std::filesystem::path dir;
    Home() {
      dir = std::filesystem::temp_directory_path() /
            ("kestrune-ntfs-test-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~Home() {
      // The error_code overload keeps a failed removal from throwing out of a destructor at
      // program exit.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  // Built on the first call only, so later calls keep the same folder and leave the variable
  // alone.
  static Home home;
}

}  // namespace kestrune::test
