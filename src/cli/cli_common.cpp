// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_common.h"

#include <unistd.h>

#include <cstdio>

#include "core/result_codes.h"
#include "lang/language_manager.h"

namespace kestrune::cli {

// An empty lookup result counts as a missing message: the caller gets the bare key back, and args
// go unused because FormatText is not run.
std::string CliText(const char* key, std::initializer_list<FormatArg> args) {
  const std::string& text = CLanguageManager::Instance().text("CliMessages", key);
  return text.empty() ? std::string(key) : FormatText(text, args);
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
  // Reached only by a value outside the listed kinds.
  return "volume";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without a slash the whole path comes back; a path that ends in one, such as "/dev/", gives an
  // empty string.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrune::cli
