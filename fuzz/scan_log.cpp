// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the scan log readers over fuzzed log files. The input holds the three files
// of one log: a header of two little-endian 32-bit lengths (main file, "_Relation" file),
// then the main file's bytes, the relation text, and the rest as the "_DirInfo" file.
// Opening, listing, counting, folder chains and extension lists must stay bounded whatever
// the relation map says (cycles, ids past the end, keys of folders that do not exist).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "core/found_file.h"
#include "results/scan_log.h"

using namespace kestrune;

namespace {


void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeHome("scanlog", "log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (4u << 20)) return 0;
  size_t mainLen = Le32(data), relLen = Le32(data + 4);
  const uint8_t* p = data + 8;
  size_t left = size - 8;
  if (mainLen > left) mainLen = left;
  left -= mainLen;
  if (relLen > left) relLen = left;
  left -= relLen;
  const std::string folder = Home() + "/log";
  const std::string main = folder + "/fuzz_log";
  WriteFile(main, p, mainLen);
  WriteFile(main + "_Relation", p + mainLen, relLen);
  WriteFile(main + "_DirInfo", p + mainLen + relLen, left);

  {
    ScanLog log;
    if (log.openLogIn(folder, "fuzz_log") == 0 || log.isOpen()) {
      std::vector<FoundFile> children;
      uint32_t count = 0;
      // The root and every key the relation file names, folders included.
      log.listChildren(0, children);
      log.countFiles(0, count);
      size_t keys = 0;
      for (const auto& [key, ids] : log.relations()) {
        if (++keys > 64) break;
        std::vector<FoundFile> list;
        log.listChildren(key, list);
        log.countFiles(key, count);
        for (size_t i = 0; i < list.size() && i < 16; ++i) {
          std::vector<FoundFile> chain;
          log.folderChain(list[i], chain);
        }
      }
      for (const FoundFile& f : children) {
        std::vector<FoundFile> chain;
        log.folderChain(f, chain);
      }
      std::vector<FoundFile> byExt;
      log.listByExtensions("*.jpg|*.txt|*.other", byExt);
      ScanLog::SortForListing(byExt);
      FoundFile rec{};
      log.readRecord(1, rec);
      log.readRecord(static_cast<uint32_t>(log.recordCount() + 1), rec);
      // Appending after a damaged log keeps ids consistent.
      if (FoundFile* slot = log.appendRecord()) {
        slot->isFolder = 1;
        log.addRelation(0, slot->recordId, 7, "added");
      }
      log.flush();
      log.closeLog();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  return 0;
}
