// Deleted-file scan of a FAT32 card (made by bench/fat_scan.sh: 10,000 files in 100 folders,
// every second file deleted). The image path comes from KESTRUNE_FAT_BENCH_IMAGE.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fs/fat/fast_fat_recovery.h"

namespace {

void BM_FastFatScan(benchmark::State& state) {
  const char* image = std::getenv("KESTRUNE_FAT_BENCH_IMAGE");
  if (!image || !std::filesystem::exists(image)) {
    state.SkipWithError("set KESTRUNE_FAT_BENCH_IMAGE to the image made by bench/fat_scan.sh");
    return;
  }
  const auto logs = std::filesystem::temp_directory_path() /
                    ("kestrune-bench-fat-" + std::to_string(getpid()));
  uint64_t records = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(logs);
    kestrune::CFastFatRecovery engine;
    engine.setLogFolder(logs.string());
    if (engine.OpenImage(image, 1) != 0) {
      state.SkipWithError("image does not open as FAT");
      break;
    }
    if (engine.Scan(nullptr) != 0) {
      state.SkipWithError("scan failed");
      break;
    }
    records = engine.RecordCount();
  }
  std::filesystem::remove_all(logs);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_FastFatScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
