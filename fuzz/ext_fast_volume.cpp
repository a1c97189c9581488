// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the deleted-files ext engine on a whole (small) volume: superblock, descriptors,
// bitmaps, inode tables, extent trees, indirect blocks, directories and the journal all come
// from the input. The walks, the journal's copies, file reads and the free-space map must stay
// bounded and inside their buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/ext/fast_ext_recovery.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = (std::filesystem::temp_directory_path() /
                                     ("kestrune-fuzz-fastext-" + std::to_string(getpid())))
                                        .string();
  std::vector<uint8_t> image(data, data + size);
  image.resize((size + 511) / 512 * 512 + 4096, 0);
  {
    CFastExtRecovery e;
    e.setLogFolder(folder);
    e.setTempFolder(folder);
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(image), image.size() / 512);
    if (e.OpenReader(std::move(r), 0, 0, 1) == 0) {
      e.Scan(nullptr);
      std::vector<FoundFile> all;
      e.ListByExtensions("*.other", all);
      std::vector<uint8_t> buf(4096);
      for (size_t i = 0; i < all.size() && i < 64; ++i) {
        uint32_t n = static_cast<uint32_t>(buf.size());
        std::string temp, path;
        e.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
        e.GetRecordPath(all[i], path);
        std::vector<FileExtent> runs;
        e.FileExtents(all[i], runs);
        for (const FileExtent& x : runs)
          if (x.kind == FileExtent::kPlaced && x.imageOffset + x.length > image.size())
            __builtin_trap();  // a run outside the volume
      }
      uint64_t pos = 0, len = 0;
      for (int i = 0; i < 10000 && e.NextFreeExtent(pos, len) == 1 && len > 0; ++i) pos += len;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
