// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The scan options and the listing of found files, shared by scan and recover.
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_session.h"

namespace kestrune::cli {

constexpr int kExitCancelled = 130;  // stopped with Ctrl-C

struct ScanOptions {
  std::string target;
  bool deleted = false, formatted = false, resume = false, fresh = false, asJson = false;
  bool quick = false;  // the quick pass over bad regions
  std::vector<std::string> types, exts;
  // Runs once the targets are known and before anything is scanned; an exit code ends there.
  std::function<int(ScanSession&)> beforeScan;

  void addTo(CLI::App* cmd);
  // Resolves, scans and collects; an exit code.
  int run(ScanSession& session, ResultSet& found, bool* cancelled);
};

std::string FolderOf(const ScanSession& session, const FoundFile& f);
void PrintFound(const ScanSession& session, const ResultSet& found, bool asJson,
                bool cancelled);

}  // namespace kestrune::cli
