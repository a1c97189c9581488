#include "cli/cli_common.h"

#include <unistd.h>

#include <cstdio>

#include "core/result_codes.h"

namespace kestrune::cli {

void PrintError(const std::string& text) {
  std::fprintf(stderr, "kestrune-cli: %s\n", text.c_str());
}

const char* TargetKindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kVolume:
      return "volume";
    case TargetKind::kGap:
      return "gap";
    case TargetKind::kWholeDisk:
      return "disk";
  }
  return "volume";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrune::cli
