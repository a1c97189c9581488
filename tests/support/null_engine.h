// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An engine that does nothing and answers 0 to everything: the tests' fakes derive from it and
// override only what they are about. `Base` is the engine interface or one of its extensions
// (the sweep's parts).
#include <string>
#include <vector>

#include "core/recovery_engine.h"

namespace kestrune::test {

template <class Base = IFileRecoveryParse>
class NullEngineOf : public Base {
 public:
  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(uint32_t, uint64_t, uint64_t, uint16_t) override { return 0; }
  int32_t SetCallbacks(ProgressCallback, FileProgressCallback, void*, uint32_t) override {
    return 0;
  }
  int32_t Scan(const char*) override { return 0; }
  int32_t ListChildren(const FoundFile*, uint32_t, std::vector<FoundFile>&) override { return 0; }
  int32_t CountFiles(const FoundFile*, uint32_t, uint32_t& count) override {
    count = 0;
    return 0;
  }
  uint64_t RecordCount() override { return 0; }
  int32_t GetRecordPath(const FoundFile&, std::string&) override { return 0; }
  int32_t Recover(const FoundFile&, const std::string&, uint32_t) override { return 0; }
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t SetLogCallback(LogProgressCallback, void*) override { return 0; }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }
  int32_t ReadFileData(const FoundFile*, std::string&, uint8_t*, uint32_t&, DataProgressCallback,
                       void*) override {
    return 0;
  }
};

using NullEngine = NullEngineOf<>;

}  // namespace kestrune::test
