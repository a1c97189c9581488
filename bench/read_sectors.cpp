// SPDX-License-Identifier: GPL-3.0-or-later
// ReadSectors throughput over a page-cached 1 GiB image file: the cost of the sector source
// itself (64 KiB calls, short-read handling, bound checks), without a device in the way.
// The image is $KESTRUNE_BENCH_IMAGE, or /tmp/kestrune-bench-1g.img (made on first run).
// Compare with: time cat IMAGE > /dev/null
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "storage/sector_reader.h"

namespace {

constexpr uint64_t kImageBytes = uint64_t{1} << 30;

std::string ImagePath() {
  if (const char* p = std::getenv("KESTRUNE_BENCH_IMAGE")) return p;
  return "/tmp/kestrune-bench-1g.img";
}

// Makes the image (non-sparse, so every page is real) and reads it once into the page cache.
bool PrepareImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
  if (fd >= 0) ::close(fd);
  if (size != static_cast<off_t>(kImageBytes)) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t x = 12345;
    for (auto& b : chunk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (uint64_t done = 0; done < kImageBytes; done += chunk.size()) {
      chunk[0] = static_cast<uint8_t>(done >> 20);
      if (::write(out, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ::close(out);
        return false;
      }
    }
    ::close(out);
  }
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return true;
}

// One pass over the whole image, `chunkSectors` sectors per ReadSectors call, with reads of
// at most `maxCall` bytes each.
void BM_ReadSectors(benchmark::State& state) {
  static const bool ready = PrepareImage(ImagePath());
  if (!ready) {
    state.SkipWithError("cannot create the 1 GiB image");
    return;
  }
  const auto chunkSectors = static_cast<uint32_t>(state.range(0));
  kestrune::SectorReader reader;
  if (reader.OpenImageReader(ImagePath()) != kestrune::kOk) {
    state.SkipWithError("cannot open the image");
    return;
  }
  reader.setMaxCallBytes(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> buf(size_t{chunkSectors} * 512);
  for (auto _ : state) {
    for (uint64_t s = 0; s + chunkSectors <= reader.totalSectors(); s += chunkSectors) {
      uint64_t got = 0;
      if (reader.ReadSectors(chunkSectors, buf.data(), s, 512, &got) != kestrune::kOk) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// {sectors per ReadSectors, bytes per read call}: the 16 KiB probe size, the sweep's 64 KiB
// chunks with the default 64 KiB calls, and 16 MiB runs with 64 KiB and 1 MiB calls.
BENCHMARK(BM_ReadSectors)
    ->Args({32, 65536})
    ->Args({128, 65536})
    ->Args({32768, 65536})
    ->Args({32768, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
