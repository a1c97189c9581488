#include "cli/cli_common.h"

#include <unistd.h>

#include <cstdio>

#include "core/result_codes.h"

namespace kestrune::cli {

std::string OpenFailureText(const std::string& path, int32_t code) {
  if (code == kAccessDenied && ::geteuid() == 0)
    return "cannot open " + path +
           ": access denied even for root (the device is blocked for this process, for example "
           "by a container or a security policy)";
  if (code == kAccessDenied)
    return "cannot open " + path +
           ": needs root or membership of the \"disk\" group; start with sudo or pkexec";
  return "cannot open " + path + ": " + ResultText(code);
}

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
