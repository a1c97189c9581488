// SPDX-License-Identifier: GPL-3.0-or-later
// Deleted-file scan of an NTFS volume with about 50,000 MFT records. The image is made by
// bench/make_ntfs_bench_image.sh and named by KESTRUNE_NTFS_BENCH_IMAGE; without it the
// benchmark reports that it was skipped. bench/ntfs_scan_compare.sh times the same image with
// The Sleuth Kit's `fls -rd` and ntfs-3g's `ntfsundelete --scan`.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "fs/ntfs/fast_ntfs_recovery.h"
#include "results/scan_job_store.h"

#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

namespace {

void BM_FastNtfsScan(benchmark::State& state) {
  const char* image = std::getenv("KESTRUNE_NTFS_BENCH_IMAGE");
  if (!image || !std::filesystem::exists(image)) {
    state.SkipWithError("set KESTRUNE_NTFS_BENCH_IMAGE (bench/make_ntfs_bench_image.sh makes it)");
    return;
  }
  uint64_t records = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kestrune::ScanJobStore::Instance().beginNewJob();
    kestrune::CFastNtfsRecovery engine;
    engine.setJobStore(&kestrune::ScanJobStore::Instance());
    engine.OpenImage(image, 1);
    state.ResumeTiming();
    engine.Scan(nullptr);
    records = engine.RecordCount();
    reads = engine.recordReads();
    state.PauseTiming();
    kestrune::ScanJobStore::Instance().removeJob(
        kestrune::ScanJobStore::Instance().currentJobFolder());
    state.ResumeTiming();
  }
  state.counters["found"] = static_cast<double>(records);
  state.counters["single_record_reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_FastNtfsScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Scan logs of the benchmark go to a scratch data folder, not the user's.
  const std::string home = "/tmp/kestrune-bench-" + std::to_string(::getpid());
  ::setenv("XDG_DATA_HOME", home.c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
#else
#include <cstdio>
int main() {
  std::puts("Google Benchmark not installed: bench_ntfs_scan not built");
  return 0;
}
#endif
