// SPDX-License-Identifier: GPL-3.0-or-later
// classifySector over random sectors (nothing found), one core: the cost the formatted
// sweep pays for every sector it hands to the carving engine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "carving/signature_catalogue.h"

namespace {

using namespace kestrune;

constexpr size_t kSector = 512;
constexpr size_t kPool = 64u << 20;  // 64 MiB of random sectors, walked over and over

const std::vector<uint8_t>& Pool() {
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> p(kPool);
    std::mt19937_64 rng(12345);
    for (size_t i = 0; i < p.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) p[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return p;
  }();
  return pool;
}

void BM_ClassifyRandomSectors(benchmark::State& state) {
  const auto& pool = Pool();
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(pool), pool.size() / kSector);
  CarveContext ctx;
  ClassifyRequest req;
  req.source = &reader;
  req.total = pool.size() / kSector;
  CarvedFile out;
  uint64_t found = 0;
  const size_t sectors = pool.size() / kSector;
  for (auto _ : state) {
    // 1 GiB per iteration: the pool sixteen times.
    for (int round = 0; round < 16; ++round) {
      for (size_t s = 0; s < sectors; ++s) {
        req.sectorNumber = s;
        const Bytes b(pool.data() + s * kSector, kSector);
        found += classifySector(ctx, b, req, out) == 0;
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * pool.size());
  state.counters["carved"] = static_cast<double>(found);
}
BENCHMARK(BM_ClassifyRandomSectors)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// As the sweep meets them: each 64 KiB chunk is first copied into the chunk buffer (what the
// read does, from the page cache), then its sectors are classified while they are in cache.
void BM_ClassifyChunkedSectors(benchmark::State& state) {
  const auto& pool = Pool();
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(pool), pool.size() / kSector);
  CarveContext ctx;
  ClassifyRequest req;
  req.source = &reader;
  req.total = pool.size() / kSector;
  CarvedFile out;
  uint64_t found = 0;
  std::vector<uint8_t> chunk(65536);
  const size_t perChunk = chunk.size() / kSector;
  for (auto _ : state) {
    for (int round = 0; round < 16; ++round) {
      for (size_t off = 0; off < pool.size(); off += chunk.size()) {
        std::memcpy(chunk.data(), pool.data() + off, chunk.size());
        for (size_t i = 0; i < perChunk; ++i) {
          req.sectorNumber = off / kSector + i;
          found += classifySector(ctx, Bytes(chunk.data() + i * kSector, kSector), req, out) == 0;
        }
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * pool.size());
}
BENCHMARK(BM_ClassifyChunkedSectors)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DetectTypeRandomSectors(benchmark::State& state) {
  const auto& pool = Pool();
  CarveContext ctx;
  int hits = 0;
  const size_t sectors = pool.size() / kSector;
  for (auto _ : state) {
    for (size_t s = 0; s < sectors; ++s)
      hits += detectType(ctx, Bytes(pool.data() + s * kSector, kSector)) != kNoType;
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pool.size());
}
BENCHMARK(BM_DetectTypeRandomSectors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
