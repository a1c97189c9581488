// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the job index ("config") of the ScanLog folder. A fuzzed index is read, jobs
// are looked up, saved and removed. Whatever folders the index names, nothing outside the
// ScanLog folder is ever deleted: a sentinel folder next to it must survive every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "core/text.h"
#include "results/scan_job_store.h"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeHome("jobindex", "Kestrune/ScanLog");
  std::filesystem::create_directories(Home() + "/Kestrune/sentinel");
  std::ofstream(Home() + "/Kestrune/sentinel/keep") << "keep";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string folder = Home() + "/Kestrune/ScanLog";
  const std::string sentinel = Home() + "/Kestrune/sentinel";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  {
    // A job folder that starts with "$H" names this run's data folder: the fuzzer cannot
    // know the process id, but paths such as "$H/Kestrune/ScanLog/../sentinel" must be
    // within its reach.
    std::vector<uint8_t> index(data, data + size);
    const std::u16string home = Utf8ToUtf16(Home());
    for (size_t rec = 8; rec + sizeof(ScanJob) <= index.size(); rec += sizeof(ScanJob)) {
      char16_t* field = reinterpret_cast<ScanJob*>(index.data() + rec)->jobFolder;
      if (field[0] != u'$' || field[1] != u'H') continue;
      std::u16string path = home + std::u16string(field + 2, 258);
      path.resize(259);
      memcpy(field, path.data(), 259 * sizeof(char16_t));
      field[259] = u'\0';
    }
    std::ofstream f(folder + "/config", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(index.data()),
            static_cast<std::streamsize>(index.size()));
  }
  // Job folders the index may name, so that removals have something to act on, and a link
  // to the sentinel: removing it must drop the link, never what it points at.
  std::filesystem::create_directories(folder + "/1", ec);
  std::filesystem::create_directories(folder + "/2", ec);
  std::filesystem::create_directory_symlink(sentinel, folder + "/3", ec);
  {
    ScanJobStore store(folder);
    std::vector<ScanJob> jobs = store.jobs();
    ScanJob found{};
    for (size_t i = 0; i < jobs.size() && i < 8; ++i) {
      const ScanJob& j = jobs[i];
      const std::string image = Utf16ToUtf8(j.imagePath, 260);
      if (j.diskNumber == kImageDiskNumber)
        store.findJobForImage(image, found);
      else
        store.findJobForPartition(j.diskNumber, j.firstSector, j.sectorCount, 0, found);
      store.currentJobFolder();
      store.clearResumed();
    }
    store.beginNewJob();
    ScanJob values{};
    values.diskNumber = kImageDiskNumber;
    values.sectorCount = 2048;
    values.regionLength = 100;
    store.saveJob(values, store.currentJobFolder(), Home() + "/image.img");
    for (size_t i = 0; i < jobs.size() && i < 8; ++i)
      store.removeJob(Utf16ToUtf8(jobs[i].jobFolder, 260));
    store.takeBackNewJob();
    store.findLogByPrefix("Fat", folder + "/1/");
    store.reload();
  }
  if (!std::filesystem::exists(sentinel + "/keep")) {
    fprintf(stderr, "a job removal deleted a folder outside the ScanLog folder\n");
    abort();
  }
  std::filesystem::remove_all(folder, ec);
  return 0;
}
