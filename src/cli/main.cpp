// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli: lists what can be scanned and tells what a scan of it would use. It only ever
// reads devices and images.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/cli_language.h"
#include "cli/command.h"
#include "core/crash_report.h"
#include "scan/scan_session.h"

namespace kestrune::cli {
namespace {

struct Entry {
  int order;
  CommandSetup setup;
};

std::vector<Entry>& Commands() {
  static std::vector<Entry> commands;
  return commands;
}

}  // namespace

bool RegisterCommand(int order, CommandSetup setup) {
  Commands().push_back({order, setup});
  return true;
}

}  // namespace kestrune::cli

int main(int argc, char** argv) {
  // First, so that a fault anywhere later still leaves a report in D-Error.
  kestrune::InstallCrashReporter("kestrune-cli");
  using namespace kestrune::cli;
  // Before the commands run: their messages come in the language of the user's locale.
  UseLocaleLanguage();
  CLI::App app{"Kestrune: recover lost files from memory cards, USB sticks, disks and images",
               "kestrune-cli"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kestrune-cli ") + KESTRUNE_VERSION,
                       "Print the version and exit");
  app.footer(
      "Exit status: 0 done; 1 the target could not be opened or read, or files could not be "
      "recovered; 2 wrong use; 3 finished with read errors (parts of the target could not be "
      "read: what lies there is missing, and damaged files have zeros in place of what was "
      "lost); 130 stopped with Ctrl-C.");
  // The scan logs' folder: the setting, unless --log-folder (taken before any command runs)
  // names another.
  kestrune::ChooseScanLogFolder("");
  app.add_option_function<std::string>(
         "--log-folder", [](const std::string& folder) { kestrune::ChooseScanLogFolder(folder); },
         "keep the scan logs in this folder (default: the setting LogFolder in [Scan] of "
         "~/.config/Kestrune/config.ini, else ~/.local/share/Kestrune/ScanLog)")
      ->type_name("DIR");
  // Options of the program as a whole may also follow the command's name.
  app.fallthrough();
  int exitCode = kExitOk;
  auto commands = Commands();
  std::stable_sort(commands.begin(), commands.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (const Entry& c : commands) c.setup(app, &exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  return exitCode;
}
