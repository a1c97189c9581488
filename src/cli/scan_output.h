#pragma once
// The scan options and the listing of found files, shared by scan and recover.
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_driver.h"

namespace kestrune::cli {

constexpr int kExitCancelled = 130;  // stopped with Ctrl-C

struct ScanOptions {
  std::string target;
  bool deleted = false, formatted = false, resume = false, fresh = false, asJson = false;
  std::vector<std::string> types, exts;
  // Runs once the targets are known and before anything is scanned; an exit code ends there.
  std::function<int(std::vector<std::unique_ptr<TargetEntry>>&)> beforeScan;

  void addTo(CLI::App* cmd);
  // Resolves, scans and collects; an exit code.
  int run(std::vector<std::unique_ptr<TargetEntry>>& entries, std::vector<FoundFile>& found,
          bool* cancelled);
};

std::string FolderOf(std::vector<std::unique_ptr<TargetEntry>>& entries, const FoundFile& f);
void PrintFound(std::vector<std::unique_ptr<TargetEntry>>& entries,
                const std::vector<FoundFile>& found, bool asJson, bool cancelled);

}  // namespace kestrune::cli
