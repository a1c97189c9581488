// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the desktop program's tests share: a private set of XDG folders per test program, a
// fixture sysfs tree whose disks are real-tool images, and a helper that answers message boxes
// as they open.
#include <QDir>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <map>
#include <string>

#include "storage/targets.h"

namespace kestrune::test {

// The folder the fixture images are made in ($KESTRUNE_FIXTURES); empty path when unset.
QString FixturePath(const QString& name);

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at fresh folders, so that the
// tests never read or write the user's settings, scan jobs or lock. Call before QApplication.
void UsePrivateFolders();
QString PrivateFolder(const QString& which);  // "config", "data", "runtime"

// A sysfs tree with disks whose /dev nodes are image files (links). Device numbers are made
// up per disk.
class FixtureSystem {
 public:
  FixtureSystem();
  // Adds /sys/block/NAME (removable) with one partition per (start, size) in sectors. `image`
  // may be a block device (a loop device), whose size is then given in `bytes`.
  void addDisk(const QString& name, const QString& image, bool removable,
               const std::vector<std::pair<uint64_t, uint64_t>>& partitions, qint64 bytes = -1);
  void removeDisk(const QString& name);
  const SystemRoots& roots() const { return roots_; }

 private:
  QTemporaryDir dir_;
  SystemRoots roots_;
  unsigned nextMajor_;
};

// Answers each message box that opens (by button name: "okbtn", "cancelbtn") in the order
// given, then with the fallback. Remembers the text of every box it answered.
class BoxAnswerer : public QObject {
  Q_OBJECT
 public:
  explicit BoxAnswerer(QString fallback = "okbtn");
  void queue(const QString& button) { answers_.push_back(button); }
  // A box with this message text is always answered with this button.
  void answerFor(const QString& message, const QString& button) { byText_[message] = button; }
  void stop() { timer_.stop(); }
  QStringList texts;  // messages of the boxes answered, in order
  QStringList titles;

 private:
  void poll();
  QTimer timer_;
  QString fallback_;
  std::deque<QString> answers_;
  std::map<QString, QString> byText_;
  QPointer<QWidget> last_;
};

// The child of `w` named `name` (nullptr, and a warning that names it, when there is none).
template <typename T = QWidget>
T* Find(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  if (!c) qWarning("no control %s", name);
  return c;
}

}  // namespace kestrune::test

// main() of a test program: private folders, then the QtTest run of the class.
#define KESTRUNE_QTEST_MAIN(TestClass)                         \
  int main(int argc, char** argv) {                            \
    kestrune::test::UsePrivateFolders();                       \
    QApplication app(argc, argv);                              \
    TestClass tc;                                              \
    return QTest::qExec(&tc, argc, argv);                      \
  }
