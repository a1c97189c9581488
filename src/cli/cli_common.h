// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers shared by the kestrune-cli commands.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "lang/display_text.h"
#include "scan/target_resolution.h"
#include "storage/targets.h"

namespace kestrune::cli {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the target could not be opened or read
constexpr int kExitUsage = 2;
// The scan (or recovery) finished, but parts of the target could not be read: what lies there
// is missing, and files across them were recovered with zeros in place of what was lost.
constexpr int kExitReadErrors = 3;

// A message of the command-line program in the language in use ([CliMessages] of the
// language file), used as a format with these values; the key itself when the file lacks it.
std::string CliText(const char* key, std::initializer_list<FormatArg> args = {});

// Prints "kestrune-cli: <text>" on stderr.
void PrintError(const std::string& text);

const char* TargetKindName(TargetKind kind);  // "volume", "gap", "disk"
// "sdb1" from "/dev/sdb1".
std::string BaseName(const std::string& path);

}  // namespace kestrune::cli
