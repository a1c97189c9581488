// SPDX-License-Identifier: GPL-3.0-or-later
// Detectors and the content check over arbitrary bytes: the first two input bytes choose
// how many bytes are offered as the sector, the rest is the sector and the disk behind it.
// The leading-byte dispatch must answer as the plain row walk does.
#include <cstdlib>
#include <vector>

#include "carving/signature_catalogue.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t offered = (static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8)) %
                         4097;
  std::vector<uint8_t> disk(data + 2, data + size);
  // The sector in a buffer of exactly the offered size, so that reading past it is caught.
  const size_t n = std::min(offered, disk.size());
  std::vector<uint8_t> sector(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(n));

  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(disk), disk.size() / 512);
  CarveContext ctx;
  ctx.source = &reader;
  ctx.currentSector = ctx.startSector = 0;
  ctx.tsFollowUp = (size & 1) != 0;
  const Bytes b(sector.data(), sector.size());
  if (detectType(ctx, b) != detectTypeByRows(ctx, b)) std::abort();
  for (const SignatureEntry& row : Catalogue().first(kCatalogueRows)) {
    row.detect(ctx, b);
    checkExtension(sector.data(), sector.size(), row.extension, reader, 512, 0);
  }
  return 0;
}
