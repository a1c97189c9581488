// SPDX-License-Identifier: GPL-3.0-or-later
// Appends a million found-file records (in 1,000 folders) to a scan log, flushes, reopens and
// counts them. Findings live on disk, so the resident memory must stay far below 64 MB:
//   /usr/bin/time -v build/bench/bench_scan_log_memory [records] [folders]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/result_codes.h"
#include "results/scan_log.h"

using namespace kestrune;

namespace {

// The kernel keeps the highest value reached, in KiB on Linux, so the last reading covers both
// writing and reopening.
long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records =
      argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 1000000;
  const uint32_t folders = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 1000;
  // strtoul gives 0 for text that is no number, which ends here too. Folders count among the
  // records, so at least one must be left over to be a file.
  if (records == 0 || folders == 0 || folders >= records) {
    fprintf(stderr, "usage: %s [records > folders] [folders > 0]\n", argv[0]);
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR is treated as unset. mkdtemp writes the final name over the six X's, so it
  // needs this string's own buffer.
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-bench-XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const RelationKey root = MakeRelationKey(5, 0);
  int rc = 0;
  {
    ScanLog log;
    if (log.openLogIn(dir, "Fast_0_bench") != kOk) {
      fprintf(stderr, "cannot open the log in %s\n", dir.c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    // The folders first (under the root), then the files spread over them.
    for (uint32_t i = 0; i < folders; ++i) {
      FoundFile* f = log.appendRecord();
      f->isFolder = 1;
      // This number is the folder's half of the link: files name their parent by the same 100 + i,
      // so both places must change together.
      f->firstUnit = 100 + i;
      f->signatureOk = 1;
      snprintf(f->name, sizeof f->name, "DIR%04u", i);
      log.addRelation(root, f->recordId, f->firstUnit, f->name);
    }
    // Starts at the folder count, so that folders and files together make exactly the requested
    // records.
    for (uint32_t i = folders; i < records; ++i) {
      FoundFile* f = log.appendRecord();
      f->signatureOk = 1;
      f->fileSize = i;
      f->firstUnit = 100000 + i;
      snprintf(f->name, sizeof f->name, "IMG_%07u.JPG", i);
      // With 1,000 folders, file 2345 goes under key 445, which is folder DIR0345.
      log.addRelation(MakeRelationKey(100 + i % folders, 1), f->recordId, 0, nullptr);
    }
    // From here on a failure is only noted in rc, so that the run still reaches the removal of its
    // directory.
    if (log.flush() != kOk) rc = 1;
    printf("appended %llu records in %.2f s (max RSS so far %ld KiB)\n",
           static_cast<unsigned long long>(log.recordCount()), Seconds(start), MaxRssKiB());
    log.closeLog();

    start = std::chrono::steady_clock::now();
    // The same directory and name as before, so the count comes from what was written to disk.
    if (log.openLogIn(dir, "Fast_0_bench") != kOk) rc = 1;
    uint32_t count = 0;
    if (log.countFiles(0, count) != kOk) rc = 1;
    printf("reopened and counted %u files in %.2f s (max RSS %ld KiB)\n", count, Seconds(start),
           MaxRssKiB());
    // Folders are not counted: the defaults must give 999,000.
    if (count != records - folders) rc = 1;
  }
  std::error_code ec;
  // With an error code given, a failed removal does not throw, and the result ignores it.
  std::filesystem::remove_all(dir, ec);
  const long rss = MaxRssKiB();
  printf("max RSS %ld KiB (%.1f MB) - limit 64 MB: %s\n", rss, rss / 1024.0,
         rss < 64 * 1024 ? "ok" : "OVER");
  // Exits with 1 when a step failed or the peak reached 64 MB, otherwise with 0.
  return rc != 0 || rss >= 64 * 1024;
}
