// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes both NTFS engines on a small volume in memory: the deleted-file scan (MFT sweep,
// parent chains, folder pass, attribute lists, $Bitmap) and the formatted engine's
// AddFileRecord / EndNtfsSweep with every record-looking sector of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fs/ntfs/fast_ntfs_recovery.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "results/scan_job_store.h"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Scan logs in memory where the machine offers it: the fuzzer writes one per input.
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  static std::string home = base + "/kestrune-fuzz-" + std::to_string(::getpid());
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4096 || size > (1u << 20)) return 0;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const uint64_t sectors = size / 512;
  {
    CFastNtfsRecovery fast;
    fast.setJobStore(&ScanJobStore::Instance());  // its logs go to the fuzzer's own data folder
    fast.reader().Attach(std::make_unique<MemoryByteSource>(bytes), sectors);
    if (fast.OpenAttached(0, sectors, 1) == 0) {
      fast.Scan(nullptr);
      fast.LoadAllocationBitmap();
      uint64_t pos = 0, len = 0;
      for (int i = 0; i < 64; ++i) {
        fast.NextFreeExtent(pos, len);
        if (len == 0) break;
        pos += len;
      }
      std::vector<FoundFile> all;
      fast.ListByExtensions("*.*|*.other", all);
      std::vector<uint8_t> buf(4096);
      for (size_t i = 0; i < all.size() && i < 8; ++i) {
        uint32_t n = static_cast<uint32_t>(buf.size());
        std::string temp;
        all[i].name[0] = 'x';
        all[i].name[1] = 0;  // no extension: read into the buffer
        fast.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
        std::vector<FileExtent> runs;  // the report's byte runs: the data runs the read takes
        fast.FileExtents(all[i], runs);
      }
    }
  }
  {
    CProfessionalNtfsRecovery pro;
    pro.setJobStore(&ScanJobStore::Instance());  // its logs go to the fuzzer's own data folder
    pro.reader().Attach(std::make_unique<MemoryByteSource>(bytes), sectors);
    pro.OpenAttached(0, sectors, 2);
    pro.BeginNtfsSweep(nullptr);
    for (size_t off = 0; off + 1024 <= size; off += 512) {
      const Bytes s(data + off, 1024);
      if (ntfs::IsFileRecord(s) && !ntfs::IsDirectoryRecord(s))
        pro.AddFileRecord(data + off, 1024, off / 512);
    }
    pro.EndNtfsSweep();
  }
  // Each input starts from empty logs: the job folder of this run is dropped.
  ScanJobStore::Instance().removeJob(ScanJobStore::Instance().currentJobFolder());
  return 0;
}
