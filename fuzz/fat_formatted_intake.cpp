// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the formatted FAT engine's sector intake. The input is a small volume: every
// sector is classified as the formatted sweep does and handed to the engine, which then
// writes its folders, and every record found is read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/common/fat_directory_tests.h"
#include "fs/fat/professional_fat_recovery.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = (std::filesystem::temp_directory_path() /
                                     ("kestrune-fuzz-profat-" + std::to_string(getpid())))
                                        .string();
  std::vector<uint8_t> image(data, data + size);
  image.resize((size + 511) / 512 * 512 + 4096, 0);
  {
    CProfessionalFatRecovery e;
    e.setLogFolder(folder);
    e.setTempFolder(folder);
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(image), image.size() / 512);
    e.OpenReader(std::move(r), 0, 0, 1);
    e.BeginFatSweep("fuzz");
    e.AddBootSector();
    for (size_t off = 0; off + 512 <= image.size(); off += 512) {
      Bytes s(image.data() + off, 512);
      if (PassesSubfolderStartTest(s))
        e.AddSubfolderStart(s, off / 512);
      else if (IsFatDirectorySector(s))
        e.AddDirectorySector(s, off / 512);
    }
    e.EndFatSweep();
    std::vector<FoundFile> all;
    e.ListByExtensions("*.other", all);
    std::vector<uint8_t> buf(4096);
    for (size_t i = 0; i < all.size() && i < 64; ++i) {
      uint32_t n = static_cast<uint32_t>(buf.size());
      std::string temp, path;
      e.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
      e.GetRecordPath(all[i], path);
    }
    std::vector<FoundFile> root;
    e.ListChildren(nullptr, 0, root);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
