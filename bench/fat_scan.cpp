// SPDX-License-Identifier: GPL-3.0-or-later
// Deleted-file scan of a FAT32 card (made by bench/fat_scan.sh: 10,000 files in 100 folders,
// every second file deleted). The image path comes from KESTRUNE_FAT_BENCH_IMAGE.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <random>
#include <vector>

#include "fs/common/fat_directory_tests.h"
#include "fs/fat/fast_fat_recovery.h"

namespace {

void BM_FastFatScan(benchmark::State& state) {
  const char* image = std::getenv("KESTRUNE_FAT_BENCH_IMAGE");
  if (!image || !std::filesystem::exists(image)) {
    state.SkipWithError("set KESTRUNE_FAT_BENCH_IMAGE to the image made by bench/fat_scan.sh");
    return;
  }
  const auto logs =
      std::filesystem::temp_directory_path() / ("kestrune-bench-fat-" + std::to_string(getpid()));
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

// The two FAT tests the formatted sweep applies to every sector it reads, on data that is
// not a directory (random bytes, as compressed photos and videos look) and on directory
// sectors: the cost per byte must stay far below what reading the byte costs.
void BM_FatSectorTests(benchmark::State& state) {
  std::vector<uint8_t> data(32u << 20);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  if (state.range(0) == 1) {
    // A directory sector of short entries, repeated.
    for (size_t off = 0; off < data.size(); off += 32) {
      uint8_t* e = &data[off];
      std::memcpy(e, "IMG_0001JPG", 11);
      e[11] = 0x20;
      for (int i = 12; i < 32; ++i) e[i] = static_cast<uint8_t>(0x21 + (off / 32 + i) % 7);
      e[17] = 0x48;  // a 2016 date
      e[19] = 0x48;
      e[25] = 0x48;
    }
  }
  size_t passed = 0;
  for (auto _ : state) {
    for (size_t off = 0; off + 512 <= data.size(); off += 512) {
      kestrune::Bytes s(data.data() + off, 512);
      passed += kestrune::PassesSubfolderStartTest(s) || kestrune::IsFatDirectorySector(s);
    }
  }
  benchmark::DoNotOptimize(passed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FatSectorTests)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
