// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a complete formatted scan of a small image file. The input is written as the
// image (in /dev/shm where the machine has it), the factory picks the engine from its first
// sectors, and CProfessionalRecovery runs its whole course with the real sub-engines: the
// deleted-files pass of whatever file system the boot sector claims, then the sweep that
// classifies every sector as an NTFS record, a FAT directory sector or carving material.
// Listing, paths and a few recoveries into a scratch folder follow.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "scan/engine_factory.h"
#include "core/recovery_engine.h"
#include "core/found_file.h"
#include "results/scan_job_store.h"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One processor: the coverage counters that every thread of an instrumented build writes
  // make a search on many threads tens of times slower than on one, for the same work (the
  // threads' findings are the same; ThreadSanitizer checks them).
  setenv("KESTRUNE_PROCESSORS", "1", 1);
  // Image, scan logs and recovered files live in memory where the machine offers it: the
  // fuzzer writes all three for every input.
  MakeHome("formatted", "out");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string image = Home() + "/image.img";
  const std::string out = Home() + "/out";
  {
    // Whole sectors, and at least the 16 KiB the factory looks at.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize(std::max<size_t>(16384, (size + 511) / 512 * 512), 0);
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) return 0;
  }
  {
    std::unique_ptr<IFileRecoveryParse> engine =
        CreateEngineForImage(image, 1, kModeFormatted, ScanJobStore::Instance());
    if (engine) {
      engine->Scan(nullptr);
      std::vector<FoundFile> root;
      engine->ListChildren(nullptr, 0, root);
      uint32_t count = 0;
      engine->CountFiles(nullptr, 0, count);
      engine->RecordCount();
      std::vector<FoundFile> all;
      engine->ListByExtensions("*.*|*.other", all);
      std::vector<uint8_t> buf(4096);
      for (size_t i = 0; i < all.size() && i < 16; ++i) {
        std::string path;
        engine->GetRecordPath(all[i], path);
        std::vector<FileExtent> runs;  // the report's byte runs, whichever engine found it
        engine->FileExtents(all[i], runs);
        if (i < 4 && all[i].fileSize <= (4u << 20)) {
          engine->Recover(all[i], out, 0);
          uint32_t n = static_cast<uint32_t>(buf.size());
          std::string temp;
          FoundFile f = all[i];
          f.name[0] = 'x';
          f.name[1] = 0;  // no extension: the data goes into the buffer
          engine->ReadFileData(&f, temp, buf.data(), n, nullptr, nullptr);
        }
      }
      for (size_t i = 0; i < root.size() && i < 8; ++i) {
        if (!root[i].isFolder) continue;
        std::vector<FoundFile> sub;
        engine->ListChildren(&root[i], 1, sub);
      }
    }
  }
  // Each input starts from an empty job store and an empty destination.
  ScanJobStore& store = ScanJobStore::Instance();
  std::error_code ec;
  // Names from the image never lead a recovered file out of the destination.
  for (const auto& entry : std::filesystem::directory_iterator(Home(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "image.img" && name != "out" && name != "Kestrune") {
      fprintf(stderr, "file written outside the destination: %s\n", name.c_str());
      abort();
    }
  }
  std::filesystem::remove_all(store.scanLogFolder(), ec);
  std::filesystem::remove_all(out, ec);
  std::filesystem::create_directories(out, ec);
  store.reload();
  return 0;
}
