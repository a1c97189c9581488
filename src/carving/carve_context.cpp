// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/carve_context.h"

#include "core/result_codes.h"

namespace kestrune {

bool CarveContext::readScratch(uint64_t first, uint32_t count, size_t frontSpare) {
  if (!source || sectorSize == 0 || count == 0) return false;
  const size_t bytes = static_cast<size_t>(count) * sectorSize;
  const size_t need = frontSpare + bytes;
  // Growing keeps the bytes already in front, so the frontSpare bytes DetectOoxml carries over
  // survive, but it may move the buffer and end spans taken from scratchBytes.
  if (scratch.size() < need) scratch.resize(need);
  // What the sweep holds is copied from there; the source is asked for the rest only.
  const uint32_t held =
      window ? static_cast<uint32_t>(window->copyAt(first * sectorSize, scratch.data() + frontSpare, bytes) / sectorSize)
             : 0;
  if (held == count) return true;
  // Even a partly held range counts as a miss here; missed stays set until other code clears it.
  if (ahead) {
    missed = true;
    return false;
  }
  uint64_t got = 0;
  // held was rounded down to whole sectors: with 1000 bytes copied at 512 a sector it is 1, and
  // the half-copied second sector is read again in full.
  int32_t rc = source->ReadSectors(count - held, scratch.data() + frontSpare + size_t{held} * sectorSize,
                                   first + held, sectorSize, &got);
  return rc == kOk && got == count - held;
}

bool CarveContext::readScratchBytes(uint64_t offset, size_t len) {
  if (!source || len == 0) return false;
  if (scratch.size() < len) scratch.resize(len);
  const size_t held = window ? window->copyAt(offset, scratch.data(), len) : 0;
  if (held == len) return true;
  if (ahead) {
    missed = true;
    return false;
  }
  size_t got = 0;
  // No rounding here: the read resumes at the exact byte where the window's copy ended.
  int32_t rc = source->ReadBytes(scratch.data() + held, len - held, offset + held, &got);
  return rc == kOk && got == len - held;
}

}  // namespace kestrune
