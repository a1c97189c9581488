// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs the built kestrune-cli for the hardening tests: its own data folder and working folder,
// every run bounded by a timeout so that a hang fails the test instead of stalling it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace kestrune::test {

struct CliResult {
  int exitCode = -1;  // 137 when the timeout killed it
  std::string out, err;
};

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Quote(const std::filesystem::path& p) {
  std::string s = "'";
  for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// `work` is the working folder and holds the data folder and the captured output; `prefix` goes
// before the program (strace …).
inline CliResult RunCliIn(const std::filesystem::path& work, const std::string& args,
                          int timeoutSeconds = 120, const std::string& prefix = "") {
  std::filesystem::create_directories(work / "data");
  const auto out = work / "cli.out", err = work / "cli.err";
  const std::string cmd = "cd " + Quote(work) + " && XDG_DATA_HOME=" + Quote(work / "data") +
                          " timeout -s KILL " + std::to_string(timeoutSeconds) + " " + prefix +
                          " '" KESTRUNE_CLI "' " + args + " </dev/null >" + Quote(out) + " 2>" +
                          Quote(err);
  CliResult r;
  const int status = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  // Under -DKESTRUNE_SANITIZE=ON a fault in the program shows here, not as a crash.
  if (r.err.find("ERROR: AddressSanitizer") != std::string::npos ||
      r.err.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "kestrune-cli " << args << ":\n" << r.err;
  return r;
}

inline std::string Sha256(const std::filesystem::path& p) {
  ScratchDir tmp("sha");
  const auto out = tmp.path() / "sum";
  const std::string cmd = "sha256sum " + Quote(p) + " >" + Quote(out);
  if (std::system(cmd.c_str()) != 0) return "";
  return ReadText(out).substr(0, 64);
}

}  // namespace kestrune::test
