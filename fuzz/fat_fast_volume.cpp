// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the deleted-files FAT engine on a whole (small) volume: boot sector, table
// and directories all come from the input. The walk, the depth walks, the folder records,
// the free-space map and file reads must stay bounded and inside their buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fat/fast_fat_recovery.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = (std::filesystem::temp_directory_path() /
                                     ("kestrune-fuzz-fastfat-" + std::to_string(getpid())))
                                        .string();
  std::vector<uint8_t> image(data, data + size);
  image.resize((size + 511) / 512 * 512 + 4096, 0);
  {
    CFastFatRecovery e;
    e.setLogFolder(folder);
    e.setTempFolder(folder);
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(image), image.size() / 512);
    if (e.OpenReader(std::move(r), 0, 0, 1) == 0) {
      e.Scan("fuzz-prev");  // reopening a log must not scan
      e.Scan(nullptr);
      std::vector<FoundFile> all;
      e.ListByExtensions("*.other", all);
      std::vector<uint8_t> buf(4096);
      for (size_t i = 0; i < all.size() && i < 64; ++i) {
        uint32_t n = static_cast<uint32_t>(buf.size());
        std::string temp, path;
        e.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
        e.GetRecordPath(all[i], path);
        std::vector<FileExtent> runs;  // the report's byte runs walk the chain the read walks
        e.FileExtents(all[i], runs);
      }
      e.LoadAllocationBitmap();
      uint64_t pos = 0, len = 0;
      for (int i = 0; i < 10000 && e.NextFreeExtent(pos, len) == 1 && len > 0; ++i) pos += len;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
