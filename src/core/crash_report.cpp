// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/file_time.h"

namespace kestrune {
namespace {

// Everything the handler needs is prepared here, at install time: the handler itself only
// makes system calls and formats into its own stack buffers.
char gFolder[4096];
char gProgram[256];
// Local time conversion may take locks, so the handler just adds this offset to UTC. A later
// change to or from summer time is not followed.
long gUtcOffset = 0;  // seconds east of UTC when the reporter was installed
std::atomic<bool> gInstalled{false};
// Set by the first report and not reset, so a process writes at most one.
std::atomic<bool> gReporting{false};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A bounded text writer over a caller's buffer. Text that does not fit is cut off silently, and no
// NUL is added.
struct Out {
  char* p;
  char* end;
  void put(const char* s) {
    while (*s && p < end) *p++ = *s++;
  }
  // Digits come out lowest first, so they are stored in tmp and copied backwards. The loop body
  // runs once even for 0, and 24 places hold the 20 digits of the largest 64-bit value.
  void num(unsigned long long v, unsigned base = 10) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n && p < end) *p++ = tmp[--n];
  }
};

void WriteAll(int fd, const char* data, size_t len) {
  while (len) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "fatal signal";
  }
}

void WriteReport(const char* reason, const siginfo_t* info) {
  if (gReporting.exchange(true)) return;  // a fault inside the report: give up quietly
  ::mkdir(gFolder, 0755);
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  CivilTime t = FileTimeToCivil(UnixToFileTime(ts.tv_sec + gUtcOffset));
  char path[4400];
  // One byte is held back for the NUL written after the name, since Out does not add it.
  Out o{path, path + sizeof path - 1};
  o.put(gFolder);
  o.put("/");
  o.num(static_cast<unsigned>(t.year)); o.put("-");
  o.num(static_cast<unsigned>(t.month)); o.put("-");
  o.num(static_cast<unsigned>(t.day)); o.put("&");
  o.num(static_cast<unsigned>(t.hour)); o.put("-");
  o.num(static_cast<unsigned>(t.minute)); o.put("-");
  o.num(static_cast<unsigned>(t.second)); o.put(".dmp");
  *o.p = 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char head[1024];
  Out h{head, head + sizeof head};
  h.put(gProgram);
  h.put(" crashed: ");
  h.put(reason);
  if (info && (info->si_signo == SIGSEGV || info->si_signo == SIGBUS)) {
    h.put(" at address 0x");
    h.num(reinterpret_cast<unsigned long long>(info->si_addr), 16);
  }
  h.put("\npid ");
  h.num(static_cast<unsigned>(::getpid()));
  h.put("\n\nBacktrace:\n");
  WriteAll(fd, head, static_cast<size_t>(h.p - head));
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  // The memory map turns the addresses above into places in the program.
  const char mapsHead[] = "\nMemory map:\n";
  WriteAll(fd, mapsHead, sizeof mapsHead - 1);
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    ssize_t r;
    while ((r = ::read(maps, buf, sizeof buf)) > 0) WriteAll(fd, buf, static_cast<size_t>(r));
    ::close(maps);
  }
  ::close(fd);
  const char note[] = "A crash report was written to the D-Error folder.\n";
  WriteAll(STDERR_FILENO, note, sizeof note - 1);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  WriteReport(SignalName(sig), info);
  // End as the signal would have ended the process.
  struct sigaction dfl {};
  // The signal is blocked while its own handler runs, so the one raised below stays pending and
  // ends the process when this function returns.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void OnTerminate() {
  WriteReport("unhandled C++ exception (std::terminate)", nullptr);
  // With the default action restored, abort ends the process directly instead of entering
  // OnSignal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
  std::abort();
}

}  // namespace

// WriteReport builds the same name by hand, because std::string may allocate. Change both
// together.
std::string CrashFileName(int year, int month, int day, int hour, int minute, int second) {
  return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + "&" +
         std::to_string(hour) + "-" + std::to_string(minute) + "-" + std::to_string(second) +
         ".dmp";
}

void InstallCrashReporter(const char* programName) {
  if (gInstalled.exchange(true)) return;
  std::snprintf(gProgram, sizeof gProgram, "%s", programName ? programName : "kestrune");
  // Smaller than gFolder, which leaves room for the folder name; the path buffer in WriteReport is
  // larger again, for the file name.
  char cwd[4000];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, ".");
  // The folder is fixed now, so a later change of directory does not move the reports.
  std::snprintf(gFolder, sizeof gFolder, "%s/D-Error", cwd);
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  gUtcOffset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use, which allocates: do that now, not in a crash.
  void* warm[4];
  ::backtrace(warm, 4);
  // An alternate stack, so that a stack overflow can still be reported.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  // Without this an uncaught exception would be reported merely as SIGABRT.
  std::set_terminate(OnTerminate);
}

}  // namespace kestrune
