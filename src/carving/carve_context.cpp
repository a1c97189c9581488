#include "carving/carve_context.h"

#include "core/result_codes.h"

namespace kestrune {

bool CarveContext::readScratch(uint64_t first, uint32_t count, size_t frontSpare) {
  if (!source || sectorSize == 0 || count == 0) return false;
  const size_t need = frontSpare + static_cast<size_t>(count) * sectorSize;
  if (scratch.size() < need) scratch.resize(need);
  uint64_t got = 0;
  int32_t rc = source->ReadSectors(count, scratch.data() + frontSpare, first, sectorSize, &got);
  return rc == kOk && got == count;
}

bool CarveContext::readScratchBytes(uint64_t offset, size_t len) {
  if (!source || len == 0) return false;
  if (scratch.size() < len) scratch.resize(len);
  size_t got = 0;
  int32_t rc = source->ReadBytes(scratch.data(), len, offset, &got);
  return rc == kOk && got == len;
}

}  // namespace kestrune
