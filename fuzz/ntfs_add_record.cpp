// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the formatted NTFS engine's AddFileRecord and folder pass on a small disk: every
// sector that starts with "FILE" goes in as a record of that sector, as the whole-disk sweep
// hands them over, and parents are looked up on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "results/scan_job_store.h"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Scan logs in memory where the machine offers it: the fuzzer writes one per input.
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  static std::string home = base + "/kestrune-fuzz-add-" + std::to_string(::getpid());
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1024 || size > (256u << 10)) return 0;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  {
    CProfessionalNtfsRecovery pro;
    pro.setJobStore(&ScanJobStore::Instance());  // its logs go to the fuzzer's own data folder
    pro.reader().Attach(std::make_unique<MemoryByteSource>(bytes), size / 512);
    pro.OpenAttached(0, size / 512, 2);
    pro.BeginNtfsSweep(nullptr);
    for (size_t off = 0; off + 1024 <= size; off += 512)
      if (ntfs::IsFileRecord(Bytes(data + off, 4))) pro.AddFileRecord(data + off, 1024, off / 512);
    pro.EndNtfsSweep();
    std::vector<FoundFile> all;
    pro.ListByExtensions("*.*|*.other", all);
    std::vector<uint8_t> buf(2048);
    for (size_t i = 0; i < all.size() && i < 4; ++i) {
      uint32_t n = static_cast<uint32_t>(buf.size());
      std::string temp;
      all[i].name[0] = 0;  // into the buffer, never a temp file
      pro.ReadFileData(&all[i], temp, buf.data(), n, nullptr, nullptr);
    }
  }
  ScanJobStore::Instance().removeJob(ScanJobStore::Instance().currentJobFolder());
  return 0;
}
