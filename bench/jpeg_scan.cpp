// SPDX-License-Identifier: GPL-3.0-or-later
// JpegScan over the JPEG files named on the command line, one core: the speed of the check
// (MB/s of whole files fed in 64 KiB pieces, as FileBytes hands them out) and how soon it
// tells foreign data: each file cut at sector boundaries inside its entropy-coded data and
// continued by random bytes, or by the entropy-coded data of another of the files.
//
// usage: bench_jpeg_scan [--cuts N] FILE.jpg...
// With JPEG_SCAN_DEBUG set, each cut told late (past 4 KiB) or not at all is listed.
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
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Status FeedAll(JpegScan& s, const uint8_t* p, size_t n, size_t piece) {
  Status st = s.status();
  for (size_t at = 0; at < n && st == Status::kMore; at += piece)
    st = s.feed(p + at, std::min(piece, n - at));
  return st;
}

// File offset where the first scan's entropy-coded data begins (0 when none).
uint64_t ScanStart(const std::vector<uint8_t>& f) {
  JpegScan s;
  for (size_t i = 0; i < f.size(); ++i) {
    if (s.feed(&f[i], 1) != Status::kMore) return 0;
    if (s.scanStarted()) return i + 1;
  }
  return 0;
}

struct Delays {
  std::vector<uint64_t> v;
  uint64_t missed = 0;
  void print(const char* what) const {
    if (v.empty()) {
      std::printf("%-34s no cuts\n", what);
      return;
    }
    std::vector<uint64_t> s = v;
    std::sort(s.begin(), s.end());
    auto at = [&](double q) {
      return s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))];
    };
    std::printf(
        "%-34s %6zu cuts  median %6llu  p90 %6llu  p99 %6llu  max %7llu bytes  missed %llu\n", what,
        s.size(), static_cast<unsigned long long>(at(0.5)),
        static_cast<unsigned long long>(at(0.9)), static_cast<unsigned long long>(at(0.99)),
        static_cast<unsigned long long>(s.back()), static_cast<unsigned long long>(missed));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int cuts = 40;
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cuts") == 0 && i + 1 < argc) {
      cuts = std::atoi(argv[++i]);
      continue;
    }
    files.push_back(ReadFile(argv[i]));
    names.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_jpeg_scan [--cuts N] FILE.jpg...\n");
    return 2;
  }

  // Speed: each file fed whole, again and again for at least 0.3 s.
  constexpr size_t kPiece = 64 * 1024;
  double totalBytes = 0, totalSeconds = 0;
  std::vector<uint64_t> scanStart(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    JpegScan probe;
    const Status st = FeedAll(probe, f.data(), f.size(), kPiece);
    scanStart[i] = ScanStart(f);
    const char* word = st == Status::kEnd           ? "end"
                       : st == Status::kBroken      ? "BROKEN"
                       : st == Status::kUnsupported ? "unsupported"
                                                    : "more";
    uint64_t rounds = 0;
    const auto t0 = Clock::now();
    double secs = 0;
    do {
      JpegScan s;
      FeedAll(s, f.data(), f.size(), kPiece);
      ++rounds;
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (secs < 0.3);
    const double bytes = static_cast<double>(f.size()) * static_cast<double>(rounds);
    if (st == Status::kEnd) {  // a file not checked to its end says nothing of the speed
      totalBytes += bytes;
      totalSeconds += secs;
    }
    std::printf("%-48s %9zu bytes  %-11s at %9llu  %8.1f MB/s\n", names[i].c_str(), f.size(), word,
                static_cast<unsigned long long>(st == Status::kBroken ? probe.brokenOffset()
                                                                      : probe.offset()),
                bytes / secs / 1e6);
  }
  std::printf("files checked to their end: %.1f MB/s\n\n", totalBytes / totalSeconds / 1e6);

  // Break delays: cuts on 512-byte boundaries inside the entropy-coded data.
  std::mt19937_64 rng(2024);
  Delays random, foreign;
  std::vector<uint8_t> tail(256 * 1024);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (scanStart[i] == 0) continue;
    JpegScan whole;
    if (FeedAll(whole, f.data(), f.size(), kPiece) != Status::kEnd) continue;
    const uint64_t first = (scanStart[i] + 511) / 512, last = (f.size() - 2) / 512;
    if (last <= first) continue;
    for (int c = 0; c < cuts; ++c) {
      const uint64_t cut = 512 * (first + rng() % (last - first));
      JpegScan at;
      FeedAll(at, f.data(), cut, kPiece);
      if (at.status() != Status::kMore) continue;
      // Random bytes.
      for (auto& b : tail) b = static_cast<uint8_t>(rng());
      JpegScan r = at;
      if (FeedAll(r, tail.data(), tail.size(), kPiece) == Status::kBroken)
        random.v.push_back(r.brokenOffset() - std::min(r.brokenOffset(), cut));
      else
        ++random.missed;
      if (std::getenv("JPEG_SCAN_DEBUG") &&
          (r.status() != Status::kBroken || r.brokenOffset() > cut + 4096))
        std::printf("random %s cut %llu status %d at %llu scans %u\n", names[i].c_str(),
                    (unsigned long long)cut, (int)r.status(), (unsigned long long)r.brokenOffset(),
                    at.scans());
      // Another file's entropy-coded data, from one of its sector boundaries on.
      const size_t j = (i + 1 + rng() % (files.size() > 1 ? files.size() - 1 : 1)) % files.size();
      const auto& g = files[j];
      if (scanStart[j] == 0 || j == i) continue;
      const uint64_t from = 512 * ((scanStart[j] + 511) / 512 + rng() % 8);
      if (from >= g.size()) continue;
      JpegScan o = at;
      if (FeedAll(o, g.data() + from, g.size() - from, kPiece) == Status::kBroken)
        foreign.v.push_back(o.brokenOffset() - std::min(o.brokenOffset(), cut));
      else
        ++foreign.missed;
      if (std::getenv("JPEG_SCAN_DEBUG") &&
          (o.status() != Status::kBroken || o.brokenOffset() > cut + 4096))
        std::printf("foreign %s cut %llu + %s from %llu status %d at %llu scans %u\n",
                    names[i].c_str(), (unsigned long long)cut, names[j].c_str(),
                    (unsigned long long)from, (int)o.status(), (unsigned long long)o.brokenOffset(),
                    at.scans());
    }
  }
  std::printf("break delay (bytes past the cut until kBroken):\n");
  random.print("  random bytes after the cut");
  foreign.print("  another JPEG's data after the cut");
  return 0;
}
