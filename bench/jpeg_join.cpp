// SPDX-License-Identifier: GPL-3.0-or-later
// The continuity check of JpegScan at a join, over JPEGs that share every table (as a
// camera's photos do; tests/fixtures/make_join_jpegs.sh OUT --bench makes a set): each file is
// cut at cluster boundaries inside its entropy-coded data and a snapshot there, marked as a
// join, is fed
//   (a) the file's own next bytes: the verdict must be plausible (a reject loses the file);
//   (b) another of the files' data from one of its clusters (the decoys of a card);
//   (c) the file's own data a few clusters on (a cluster of the file left out);
//   (d) random bytes.
// For each, how the join ended: broken by the codes, implausible, plausible, or undecided when
// the bytes ran out, and how many bytes the verdict took. Then the cost of a snapshot's copy.
//
// usage: bench_jpeg_join [--cuts N] [--dump FILE] FILE.jpg...
//   --cuts N   cuts per file and cluster size (default 40)
//   --dump F   every trial's measure as TSV, for calibration
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "carving/jpeg_scan.h"

namespace {

using kestrune::carving::JpegScan;
using Status = JpegScan::Status;
using Continuity = JpegScan::Continuity;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint64_t ScanStart(const std::vector<uint8_t>& f) {
  JpegScan s;
  for (size_t i = 0; i < f.size(); ++i) {
    if (s.feed(&f[i], 1) != Status::kMore) return 0;
    if (s.scanStarted()) return i + 1;
  }
  return 0;
}

enum Outcome { kBrokenByCodes, kImplausible, kPlausible, kUndecided, kOutcomes };
const char* const kOutcomeNames[] = {"broken", "implausible", "plausible", "undecided"};

struct Tally {
  uint64_t n[kOutcomes] = {};
  std::vector<uint64_t> decidedAfter;  // bytes fed past the join when decided
  void add(Outcome o, uint64_t bytes) {
    ++n[o];
    if (o == kImplausible || o == kPlausible) decidedAfter.push_back(bytes);
  }
  void print(const char* what) const {
    uint64_t total = 0;
    for (uint64_t v : n) total += v;
    std::printf("  %-28s %6llu", what, static_cast<unsigned long long>(total));
    for (int o = 0; o < kOutcomes; ++o)
      std::printf("  %s %5.1f%%", kOutcomeNames[o], total ? 100.0 * n[o] / total : 0.0);
    if (!decidedAfter.empty()) {
      std::vector<uint64_t> s = decidedAfter;
      std::sort(s.begin(), s.end());
      std::printf("  decided after: median %llu, p95 %llu B",
                  static_cast<unsigned long long>(s[s.size() / 2]),
                  static_cast<unsigned long long>(s[s.size() * 95 / 100]));
    }
    std::printf("\n");
  }
};

// Feeds `data` to the marked snapshot in 4 KiB pieces until the join is decided or the scan
// stops; at most `limit` bytes.
Outcome Follow(JpegScan s, const uint8_t* data, size_t n, size_t limit, uint64_t& fed,
               JpegScan::JoinMeasure& m) {
  fed = 0;
  n = std::min(n, limit);
  while (fed < n && s.status() == Status::kMore && s.joinContinuity() == Continuity::kUndecided) {
    const size_t len = std::min<size_t>(4096, n - fed);
    s.feed(data + fed, len);
    fed += len;
  }
  m = s.joinMeasure();
  if (s.joinContinuity() == Continuity::kImplausible) return kImplausible;
  if (s.status() == Status::kBroken) return kBrokenByCodes;
  if (s.joinContinuity() == Continuity::kPlausible) return kPlausible;
  return kUndecided;
}

}  // namespace

int main(int argc, char** argv) {
  int cuts = 40;
  const char* dumpPath = nullptr;
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cuts") == 0 && i + 1 < argc) {
      cuts = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dumpPath = argv[++i];
    } else {
      files.push_back(ReadFile(argv[i]));
      names.push_back(argv[i]);
    }
  }
  if (files.size() < 2) {
    std::fprintf(stderr, "usage: bench_jpeg_join [--cuts N] [--dump FILE] A.jpg B.jpg...\n");
    return 2;
  }
  FILE* dump = dumpPath ? std::fopen(dumpPath, "w") : nullptr;
  if (dump)
    std::fprintf(dump,
                 "case\tcluster\tfile\tcut\toutcome\tacross\tacrossN\tbefore\tbeforeN\t"
                 "after\tafterN\tpeak\n");
  std::vector<uint64_t> starts;
  for (const auto& f : files) starts.push_back(ScanStart(f));
  std::mt19937_64 rng(2024);
  const char* const kCases[] = {"own next bytes", "another photo's cluster",
                                "own data, clusters left out", "random bytes"};
  constexpr size_t kLimit = 512 * 1024;
  std::vector<uint8_t> noise(kLimit);
  for (const uint32_t cluster : {512u, 2048u, 4096u}) {
    Tally tally[4];
    for (size_t fi = 0; fi < files.size(); ++fi) {
      const auto& f = files[fi];
      const uint64_t first = (starts[fi] + cluster - 1) / cluster, last = (f.size() - 2) / cluster;
      if (!starts[fi] || last <= first + 1) continue;
      for (int c = 1; c <= cuts; ++c) {
        const uint64_t cut = cluster * (first + (last - first) * c / (cuts + 1));
        JpegScan scan;
        size_t at = 0;
        while (at < cut && scan.status() == Status::kMore) {
          const size_t len = static_cast<size_t>(std::min<uint64_t>(65536, cut - at));
          scan.feed(f.data() + at, len);
          at += len;
        }
        if (scan.status() != Status::kMore) continue;
        scan.markJoin();
        for (int k = 0; k < 4; ++k) {
          const uint8_t* data = nullptr;
          size_t n = 0;
          if (k == 0) {
            data = f.data() + cut;
            n = f.size() - cut;
          } else if (k == 1) {
            size_t other = rng() % (files.size() - 1);
            if (other >= fi) ++other;
            const auto& g = files[other];
            const uint64_t gFirst = (starts[other] + cluster - 1) / cluster;
            const uint64_t gLast = (g.size() - 2) / cluster;
            if (!starts[other] || gLast <= gFirst) continue;
            const uint64_t from = cluster * (gFirst + rng() % (gLast - gFirst));
            data = g.data() + from;
            n = g.size() - from;
          } else if (k == 2) {
            const uint64_t skip = cluster * (1 + rng() % 4);
            if (cut + skip >= f.size()) continue;
            data = f.data() + cut + skip;
            n = f.size() - cut - skip;
          } else {
            for (auto& b : noise) b = static_cast<uint8_t>(rng());
            data = noise.data();
            n = noise.size();
          }
          uint64_t fed = 0;
          JpegScan::JoinMeasure m;
          const Outcome o = Follow(scan, data, n, kLimit, fed, m);
          tally[k].add(o, fed);
          if (dump)
            std::fprintf(dump, "%d\t%u\t%zu\t%llu\t%s\t%llu\t%u\t%llu\t%u\t%llu\t%u\t%.2f\n", k,
                         cluster, fi, static_cast<unsigned long long>(cut), kOutcomeNames[o],
                         static_cast<unsigned long long>(m.across), m.acrossN,
                         static_cast<unsigned long long>(m.before), m.beforeN,
                         static_cast<unsigned long long>(m.after), m.afterN, m.peak);
        }
      }
    }
    std::printf("clusters of %u bytes:\n", cluster);
    for (int k = 0; k < 4; ++k) tally[k].print(kCases[k]);
  }
  if (dump) std::fclose(dump);

  // A snapshot's cost: the copy of a scan in the middle of the largest file's data.
  size_t big = 0;
  for (size_t i = 1; i < files.size(); ++i)
    if (files[i].size() > files[big].size()) big = i;
  JpegScan mid;
  mid.feed(files[big].data(), files[big].size() / 2);
  constexpr int kCopies = 200000;
  uint64_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCopies; ++i) {
    JpegScan copy = mid;
    sink += copy.offset();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCopies;
  // And the speed of the decode itself, whole files in 64 KiB pieces.
  uint64_t bytes = 0;
  const auto t1 = Clock::now();
  for (int rep = 0; rep < 3; ++rep) {
    for (const auto& f : files) {
      JpegScan s;
      for (size_t at = 0; at < f.size() && s.status() == Status::kMore; at += 65536)
        s.feed(f.data() + at, std::min<size_t>(65536, f.size() - at));
      bytes += f.size();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("snapshot copy (%s, middle): %.0f ns; decode: %.0f MB/s (%llu)\n", names[big].c_str(),
              ns, bytes / secs / 1e6, static_cast<unsigned long long>(sink % 2));
  return 0;
}
