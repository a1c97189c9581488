#include "carving/signature_catalogue.h"

// Placeholder until the catalogue lands: every extension is accepted.
namespace kestrune {
int checkExtension(const uint8_t*, size_t, std::string_view, SectorReader&, uint32_t, uint64_t) {
  return 1;
}
}  // namespace kestrune
