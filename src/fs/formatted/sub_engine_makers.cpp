#include "fs/formatted/sub_engines.h"

// The sweep engines join here as their adapters land.
namespace kestrune {
std::unique_ptr<IFormattedFatEngine> MakeFormattedFatEngine() { return nullptr; }
std::unique_ptr<IFormattedNtfsEngine> MakeFormattedNtfsEngine() { return nullptr; }
std::unique_ptr<ICarvingEngine> MakeCarvingEngine() { return nullptr; }
}  // namespace kestrune
