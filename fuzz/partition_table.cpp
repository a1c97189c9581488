// SPDX-License-Identifier: GPL-3.0-or-later
// MBR/GPT partition tables (with extended-partition chains) read from an arbitrary disk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  // The input is the first sectors; the disk claims to be larger, as a truncated image would.
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(std::vector<uint8_t>(data, data + size)),
                size / 512 + 4096);
  PartitionTable table;
  if (ReadPartitionTable(reader, 512, &table) == 0) {
    std::vector<Extent> used;
    for (const PartitionEntry& p : table.partitions) used.push_back({p.start, p.length});
    (void)UnallocatedGaps(used, reader.totalSectors());
  }
  return 0;
}
