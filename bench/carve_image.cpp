// SPDX-License-Identifier: GPL-3.0-or-later
// Carving throughput on an image of real files, next to plain sequential reading of the
// same (page-cached) image, as `cat IMAGE > /dev/null` does it.
//   bench_carve_image [IMAGE] [MiB]
// Without IMAGE, the carving fixture (KESTRUNE_FIXTURES or build/fixtures)/carving/image.img
// is tiled into a temporary image of MiB mebibytes (default 512).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "carving/file_type_recovery.h"
#include "core/result_codes.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// What cat does: read the file front to back, 128 KiB per call.
double CatSeconds(const std::string& path, uint64_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(128 * 1024);
  bytes = 0;
  const auto t0 = Clock::now();
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  const auto t1 = Clock::now();
  ::close(fd);
  return Seconds(t0, t1);
}

// The sweep of the formatted scan, reduced to its carving part: 64 KiB chunks, every sector
// offered to examineSector, carved files stepped over.
double CarveSeconds(const std::string& path, uint64_t& files, uint64_t& sectorsSwept) {
  const std::string logs =
      (std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid())))
          .string();
  SectorReader reader;
  if (reader.OpenImageReader(path) != kOk) return -1;
  CFileTypeRecovery engine;
  if (engine.OpenReader(std::move(reader), logs, "File_Type_0_bench", 1) != kOk) return -1;
  SectorReader& r = engine.reader();
  const uint64_t total = r.totalSectors();
  constexpr uint32_t kS = 512, kChunk = 65536 / kS;
  std::vector<uint8_t> chunk(65536);
  files = 0;
  sectorsSwept = 0;
  const auto t0 = Clock::now();
  for (uint64_t pos = 0; pos < total;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - pos));
    uint64_t got = 0;
    r.ReadSectors(want, chunk.data(), pos, kS, &got);
    if (got == 0) break;
    uint64_t i = 0;
    while (i < got) {
      uint64_t consumed = 1;
      engine.examineSector(kS, chunk.data() + i * kS, kS, pos + i, pos + i, total, -1, nullptr,
                           consumed, files);
      i += consumed;
    }
    pos += i;  // a carved file may reach beyond the chunk
  }
  const auto t1 = Clock::now();
  sectorsSwept = total;
  if (engine.log()) engine.log()->closeLog();
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  return Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string image = argc > 1 ? argv[1] : "";
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  std::string temp;
  if (image.empty()) {
    const char* fx = std::getenv("KESTRUNE_FIXTURES");
    const std::filesystem::path tile =
        std::filesystem::path(fx ? fx : "build/fixtures") / "carving" / "image.img";
    std::ifstream in(tile, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.empty()) {
      std::fprintf(stderr, "no image given and no carving fixture at %s\n", tile.c_str());
      return 2;
    }
    temp = (std::filesystem::temp_directory_path() /
            ("kestrune-carve-" + std::to_string(::getpid()) + ".img"))
               .string();
    std::ofstream out(temp, std::ios::binary);
    for (uint64_t written = 0; written < (mib << 20); written += bytes.size())
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    image = temp;
  }
  uint64_t bytes = 0, files = 0, sectors = 0;
  CatSeconds(image, bytes);  // warm the page cache
  const double cat = CatSeconds(image, bytes);
  const double carve = CarveSeconds(image, files, sectors);
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("image %s: %.1f MB\n", image.c_str(), gb * 1000);
  std::printf("cat   : %.3f s  %.2f GB/s\n", cat, gb / cat);
  std::printf("carve : %.3f s  %.2f GB/s  (%llu files carved, %.1f%% of cat's speed)\n", carve,
              gb / carve, static_cast<unsigned long long>(files), 100.0 * cat / carve);
  if (!temp.empty()) std::filesystem::remove(temp);
  return 0;
}
