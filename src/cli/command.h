// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Subcommands of kestrune-cli register themselves here, one source file each, so that a new
// command is one new file.
#include <CLI/CLI.hpp>

namespace kestrune::cli {

// Adds a subcommand to `app`; its callback stores the process exit code in *exitCode.
using CommandSetup = void (*)(CLI::App& app, int* exitCode);

// Commands appear in --help by `order`. Returns true so it can initialise a static.
bool RegisterCommand(int order, CommandSetup setup);

}  // namespace kestrune::cli

#define KESTRUNE_CLI_COMMAND(order, setup)                 \
  [[maybe_unused]] static const bool kRegistered_##setup = \
      ::kestrune::cli::RegisterCommand(order, setup)
