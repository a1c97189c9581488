// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The crash reporter: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an
// unhandled C++ exception, a text report with a backtrace and the memory map is written to
// "D-Error/<y>-<m>-<d>&<h>-<min>-<s>.dmp" under the current directory, then the signal is
// raised again so that the process ends as it would have.
#include <string>

namespace kestrune {

// Installs the handlers (idempotent). Call first thing in main().
void InstallCrashReporter(const char* programName);

// The file name a crash at this local time gets ("2015-3-7&14-5-9.dmp").
std::string CrashFileName(int year, int month, int day, int hour, int minute, int second);

}  // namespace kestrune
