// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the exFAT structure parsers on outside bytes: the boot region choice with its
// checksums and backup, entry sets at every entry of the input, the up-case table and the
// allocation bitmap. Each must stay inside its buffer and give consistent answers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/exfat/allocation_bitmap.h"
#include "fs/exfat/boot_sector.h"
#include "fs/exfat/entry_set.h"
#include "fs/exfat/file_name.h"
#include "fs/exfat/upcase_table.h"

using namespace kestrune;
using namespace kestrune::exfat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes in(data, size);
  BootSector b;
  bool ok = false;
  if (ChooseBootSector(in, b, &ok) != BootSource::kNone) {
    if (b.sectorsPerCluster == 0 || b.bytesPerSector < 512 || b.bytesPerSector > 4096) __builtin_trap();
    (void)b.activeFatStart();
    (void)b.clusterSector(b.rootCluster);
  }
  for (size_t off = 0; off + kEntryBytes <= size; off += kEntryBytes) {
    EntrySet s;
    const SetStatus st = ParseEntrySet(in.subspan(off), s);
    if (st == SetStatus::kOk || st == SetStatus::kBadChecksum) {
      if (s.bytes() > size - off || s.name.size() != s.nameLength) __builtin_trap();
      const std::string name = FitName(NameToUtf8(s.name), 259);
      if (name.size() > 259) __builtin_trap();
    }
    (void)LabelOf(in.subspan(off));
  }
  UpcaseTable t;
  t.Load(in);
  const uint16_t hash = NameHash(u"IMG_0001.JPG", t);
  (void)hash;
  (void)UpcaseTableChecksum(in);
  AllocationBitmap m;
  const uint32_t clusters = static_cast<uint32_t>(size * 8 + (size % 7));
  m.Assign(in, clusters);
  for (uint64_t c = 0; c < uint64_t{clusters} + 4 && c < 4096; c += 3) {
    const uint64_t next = m.NextFree(c);
    if (next < uint64_t{clusters} + 2 && m.InUse(next)) __builtin_trap();
    const uint64_t run = m.FreeRun(c);
    if (run > 0 && m.InUse(c)) __builtin_trap();
  }
  return 0;
}
