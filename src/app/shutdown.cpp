// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <cerrno>
#include <mutex>
#include <set>

namespace kestrune {
namespace {

// Turns ending signals into a callback on the event loop, and keeps the set of player processes to
// stop at exit. The signal handler only writes a byte to a pipe; a socket notifier reads it and
// runs the callback as ordinary code. The player set is shared, so its users take the mutex first.
std::mutex g_lock;
std::set<pid_t>& Players() {
  static std::set<pid_t> players;
  return players;
}

int g_signalPipe[2] = {-1, -1};
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnEndingSignal(int sig) {
  // The handler may interrupt code that is about to read errno, so its value is put back at the
  // end.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  // The next one is not waited for: the default action ends the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kEndingSignals) sigaction(s, &dfl, nullptr);
  errno = saved;
}

}  // namespace

void WatchTerminationSignals(QObject* owner, std::function<void()> onSignal) {
  // Non-blocking at both ends: a full pipe cannot stall the handler, and the draining loop below
  // ends once the pipe is empty. The pipe must exist before the handlers are installed.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner,
                   [notifier, onSignal = std::move(onSignal)] {
                     char buf[16];
                     while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
                     }
                     // The callback runs once per watch.
                     notifier->setEnabled(false);
                     onSignal();
                   });
  struct sigaction sa {};
  sa.sa_handler = OnEndingSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kEndingSignals) sigaction(s, &sa, nullptr);
}

QStringList MissingPictureFormats() {
  const QList<QByteArray> have = QImageReader::supportedImageFormats();
  QStringList missing;
  for (const char* f : {"png", "jpeg", "gif", "bmp", "svg"})
    if (!have.contains(f)) missing << f;
  return missing;
}

void RememberPlayer(pid_t pid) {
  std::lock_guard hold(g_lock);
  // kill() takes zero or a negative number as a process group, so such values must never enter the
  // set.
  if (pid > 0) Players().insert(pid);
}

void ForgetPlayer(pid_t pid) {
  std::lock_guard hold(g_lock);
  Players().erase(pid);
}

int StopStartedPlayers() {
  std::lock_guard hold(g_lock);
  int n = 0;
  // A pid that no longer exists makes kill() fail and is not counted.
  for (pid_t pid : Players())
    if (::kill(pid, SIGTERM) == 0) ++n;
  Players().clear();
  return n;
}

QString PreviewVideoPath() {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty()) data = QDir::homePath() + "/.local/share";
  return data + "/Kestrune/ScanLog/tmp.avi";
}

void RemovePreviewVideo() { QFile::remove(PreviewVideoPath()); }

}  // namespace kestrune
