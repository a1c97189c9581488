// SPDX-License-Identifier: GPL-3.0-or-later
// classifySector and every length rule over an arbitrary disk held in memory: each sector
// is classified in turn as the sweep would offer it, stepping over what was carved.
#include <vector>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"

using namespace kestrune;

namespace {

int32_t Progress(void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  // Now and then the user cancels.
  auto* calls = static_cast<uint32_t*>(user);
  return ++*calls % 97 == 0 ? kCancelled : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kSizes[] = {512, 1024, 2048, 4096, 520, 188};
  const uint32_t ss = kSizes[data[0] % 6];
  std::vector<uint8_t> disk(data + 1, data + size);
  const uint64_t sectors = disk.size() / ss;
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(disk), disk.size() / 512);
  CarveContext ctx;
  uint32_t calls = 0;
  ctx.progress = Progress;
  ctx.progressUser = &calls;
  ClassifyRequest req;
  req.sectorSize = ss;
  req.source = &reader;
  req.total = sectors;
  for (uint64_t s = 0; s < sectors;) {
    req.sectorNumber = s;
    // Each sector in its own exact-size buffer.
    std::vector<uint8_t> sector(disk.begin() + static_cast<std::ptrdiff_t>(s * ss),
                                disk.begin() + static_cast<std::ptrdiff_t>((s + 1) * ss));
    CarvedFile out;
    const int32_t rc = classifySector(ctx, Bytes(sector.data(), sector.size()), req, out);
    uint64_t step = 1;
    if (rc == kOk && out.length > 0) step = std::max<uint64_t>(1, out.length / ss);
    s += step;
  }
  return 0;
}
