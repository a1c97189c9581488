// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: resuming a formatted scan from what a cancelled run left on disk. A scan of
// the image is cancelled after its first sweep chunk, which keeps the job, the sweep state
// and the sweep journal; then the journal is replaced by fuzzed bytes and the state's
// carving-record count and journal length by fuzzed values (a damaged or foreign job
// folder), and the next scan resumes from them.
// Input: 8 bytes carving records, 8 bytes journal length, 4 bytes image length (all little
// endian), the image (at most 1 MiB), the journal.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "fs/formatted/sweep_journal.h"
#include "scan/engine_factory.h"
#include "scan/scan_driver.h"
#include "core/recovery_engine.h"
#include "core/result_codes.h"
#include "core/found_file.h"
#include "results/scan_job_store.h"

using namespace kestrune;

namespace {


uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int32_t CancelInSweep(void*, int32_t, int32_t weight, int32_t, uint64_t, uint64_t, uint64_t,
                      uint32_t) {
  return weight == 90 ? kCancelled : 0;  // the sweep reports with weight 90
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One processor: the coverage counters that every thread of an instrumented build writes
  // make a search on many threads tens of times slower than on one, for the same work (the
  // threads' findings are the same; ThreadSanitizer checks them).
  setenv("KESTRUNE_PROCESSORS", "1", 1);
  MakeHome("resume");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 20) return 0;
  const uint64_t carvingRecords = Le64(data), journalBytes = Le64(data + 8);
  size_t imageLen = data[16] | (data[17] << 8) | (data[18] << 16) | (size_t{data[19]} << 24);
  imageLen = std::min({imageLen, size - 20, size_t{1} << 20});
  const uint8_t* journal = data + 20 + imageLen;
  const size_t journalLen = size - 20 - imageLen;

  const std::string image = Home() + "/image.img";
  {
    std::vector<uint8_t> bytes(data + 20, data + 20 + imageLen);
    // Enough sectors for several sweep chunks, so that the cancel leaves work to resume.
    bytes.resize(std::max<size_t>(256 * 1024, (imageLen + 511) / 512 * 512), 0);
    WriteFile(image, bytes.data(), bytes.size());
  }
  ScanJobStore& store = ScanJobStore::Instance();
  {
    std::unique_ptr<IFileRecoveryParse> first =
        CreateEngineForImage(image, 1, kModeFormatted, ScanJobStore::Instance());
    if (first) {
      first->SetCallbacks(CancelInSweep, nullptr, nullptr, 100);
      first->Scan(nullptr);
    }
  }
  store.reload();
  ScanJob job{};
  if (store.findJobForImage(image, job)) {
    const std::string folder = store.currentJobFolder();
    SweepState state;
    if (ReadSweepState(folder, state)) {
      state.carvingRecords = carvingRecords;
      state.journalBytes = journalBytes;
      WriteSweepState(folder, state);
    }
    WriteFile(folder + kSweepJournalName, journal, journalLen);
    store.reload();
    std::unique_ptr<IFileRecoveryParse> second =
        CreateEngineForImage(image, 1, kModeFormatted, ScanJobStore::Instance());
    if (second) {
      second->Scan(nullptr);
      std::vector<FoundFile> all;
      second->ListByExtensions("*.*|*.other", all);
      for (size_t i = 0; i < all.size() && i < 16; ++i) {
        std::string path;
        second->GetRecordPath(all[i], path);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(store.scanLogFolder(), ec);
  store.reload();
  return 0;
}
