/*
 * Asks Qt which image formats it can read, and keeps a mutex-guarded set of player process ids
 * that is signalled and then emptied, next to the path and removal of the preview video.
 */
#include "app/shutdown.h"

#include <signal.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QStandardPaths>
#include <mutex>
#include <set>

namespace kestrune {
namespace {

std::mutex g_lock;
std::set<pid_t>& Players() {
  static std::set<pid_t> players;
  return players;
}

}  // namespace

QStringList MissingPictureFormats() {
  const QList<QByteArray> have = QImageReader::supportedImageFormats();
  QStringList missing;
  for (const char* f : {"png", "jpeg", "gif", "bmp", "svg"})
    if (!have.contains(f)) missing << f;
  return missing;
}

void RememberPlayer(pid_t pid) {
  std::lock_guard hold(g_lock);
  // Zero or a negative number would make kill() signal a whole process group instead of one
  // player.
  if (pid > 0) Players().insert(pid);
}

// Once a player has ended, the system may give its id to an unrelated process, which must not get
// the SIGTERM.
void ForgetPlayer(pid_t pid) {
  std::lock_guard hold(g_lock);
  Players().erase(pid);
}

int StopStartedPlayers() {
  std::lock_guard hold(g_lock);
  int n = 0;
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
