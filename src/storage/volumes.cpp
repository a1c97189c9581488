#include "storage/volumes.h"

// Placeholder until target enumeration lands: no volume is known.
namespace kestrune {
uint64_t FreeBytesOfVolume(uint16_t) { return 0; }
std::string DevicePathOfVolume(uint16_t) { return {}; }
void FlushVolume(uint16_t) {}
}  // namespace kestrune
