// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the formatted exFAT engine fed a (small) volume as the complete scan's sweep
// feeds it, 64 KiB at a time, then its end-of-sweep pass: layouts learnt or guessed from the
// input, folders placed, files written and read back.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/exfat/professional_exfat_recovery.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = (std::filesystem::temp_directory_path() /
                                     ("kestrune-fuzz-exfatsweep-" + std::to_string(getpid())))
                                        .string();
  std::vector<uint8_t> image(data, data + size);
  image.resize((size + 511) / 512 * 512 + 4096, 0);
  const uint64_t sectors = image.size() / 512;
  {
    CProfessionalExFatRecovery e;
    e.setLogFolder(folder);
    e.setTempFolder(folder);
    SectorReader r;
    r.Attach(std::make_unique<MemoryByteSource>(image), sectors);
    e.OpenReader(std::move(r), 0, 0, 1);
    e.BeginExFatSweep(nullptr);
    e.AddBootSector();
    for (uint64_t s = 0; s < sectors; s += 128) {
      const size_t end = static_cast<size_t>(std::min<uint64_t>(s + 128, sectors) * 512);
      for (uint64_t k = s; k * 512 < end; ++k)
        e.AddEntrySector(Bytes(image.data() + k * 512, end - k * 512), 512, k);
    }
    e.EndExFatSweep();
    std::vector<FoundFile> all;
    e.ListByExtensions("*.other", all);
    std::vector<uint8_t> buf(4096);
    for (size_t i = 0; i < all.size() && i < 64; ++i) {
      uint32_t n = static_cast<uint32_t>(buf.size());
      std::string temp, path;
      e.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
      e.GetRecordPath(all[i], path);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
