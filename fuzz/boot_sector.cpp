// SPDX-License-Identifier: GPL-3.0-or-later
// Boot-sector tests and classification on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "storage/boot_sector.h"

// Passes the raw input, whatever its length, to five separate checks and ignores their answers, so
// only crashes or sanitizer reports matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::Bytes b(data, size);
  (void)kestrune::ClassifyVolume(b);
  (void)kestrune::IsBitLocker(b);
  (void)kestrune::IsNtfsBoot(b);
  (void)kestrune::IsFatBoot(b);
  (void)kestrune::IsExtSuperblock(b);
  return 0;
}
