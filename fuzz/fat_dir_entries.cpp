// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the FAT directory-entry rules (entry test, subfolder-start test, directory-
// sector test, short names, time stamps, long-name gathering) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fs/common/fat_dir_entry.h"
#include "fs/common/fat_directory_tests.h"
#include "fs/fat/long_name.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes all(data, size);
  volatile bool sink = IsFatDirectorySector(all);
  sink = PassesSubfolderStartTest(all);
  fat::LongNameGatherer lfn;
  for (size_t off = 0; off + fat::kEntryBytes <= size; off += fat::kEntryBytes) {
    Bytes e = all.subspan(off, fat::kEntryBytes);
    Bytes next =
        off + 2 * fat::kEntryBytes <= size ? all.subspan(off + fat::kEntryBytes, 32) : Bytes();
    sink = PassesEntryTest(e, next);
    volatile uint64_t t = fat::TimesOf(e).created;
    (void)t;
    volatile size_t n = fat::ShortNameOf(e).size();
    (void)n;
    if (fat::IsLongNameEntry(e)) {
      if (!lfn.Add(e)) lfn.Reset();
    } else {
      n = lfn.Name().size();
      lfn.Reset();
    }
  }
  (void)sink;
  return 0;
}
