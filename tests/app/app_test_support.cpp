// SPDX-License-Identifier: GPL-3.0-or-later
#include "app_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTextStream>
#include <cstdlib>
#include <memory>

#include "ui/message_box.h"

namespace kestrune::test {
namespace {

// Keeps tests away from the real user and machine: environment variables point at temporary
// folders, a directory tree imitates sysfs with image files as disks, and a timer clicks buttons
// in message boxes. The temporary folder lives in a function-local static, so it lasts until the
// program ends. UsePrivateFolders() has to run before PrivateFolder(), which dereferences that
// pointer.
std::unique_ptr<QTemporaryDir>& Private() {
  static std::unique_ptr<QTemporaryDir> dir;
  return dir;
}

void WriteText(const QString& path, const QString& text) {
  // Creating the parent folders here lets addDisk() write files such as queue/logical_block_size
  // without preparing each directory.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) QTextStream(&f) << text << "\n";
}

}  // namespace

QString FixturePath(const QString& name) {
  const QString dir = qEnvironmentVariable("KESTRUNE_FIXTURES");
  if (dir.isEmpty()) return {};
  const QString path = QDir(dir).filePath(name);
  return QFile::exists(path) ? path : QString();
}

void UsePrivateFolders() {
  Private() = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/kestrune-app-test-XXXXXX");
  for (const char* which : {"config", "data", "runtime"}) QDir().mkpath(PrivateFolder(which));
  // The XDG runtime directory is expected to be accessible to its owner alone.
  QFile::setPermissions(PrivateFolder("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_CONFIG_HOME", PrivateFolder("config").toUtf8());
  qputenv("XDG_DATA_HOME", PrivateFolder("data").toUtf8());
  qputenv("XDG_RUNTIME_DIR", PrivateFolder("runtime").toUtf8());
  // A platform chosen by the caller wins; otherwise the tests run without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

QString PrivateFolder(const QString& which) { return Private()->path() + "/" + which; }

FixtureSystem::FixtureSystem() {
  // Each instance reserves four major numbers, 200 to 203 and then 204 to 207, so up to four disks
  // per instance never share a device number with another instance.
  static unsigned majors = 200;
  nextMajor_ = majors;
  majors += 4;
  roots_.sysfs = (dir_.path() + "/sys").toStdString();
  roots_.dev = (dir_.path() + "/dev").toStdString();
  roots_.mountinfo = (dir_.path() + "/mountinfo").toStdString();
  QDir().mkpath(dir_.path() + "/sys/block");
  QDir().mkpath(dir_.path() + "/dev");
  WriteText(dir_.path() + "/mountinfo", "22 28 0:21 / /proc rw,relatime - proc proc rw");
}

void FixtureSystem::addDisk(const QString& name, const QString& image, bool removable,
                            const std::vector<std::pair<uint64_t, uint64_t>>& partitions,
                            qint64 bytes) {
  const unsigned major = nextMajor_++;
  // A removable card sits behind a USB reader; a fixed disk on a plain host adapter.
  const QString where = removable ? "platform/usb1/1-1/block/" : "platform/host0/block/";
  const QString real = dir_.path() + "/sys/devices/" + where + name;
  QDir().mkpath(real);
  // The relative target is resolved from sys/block, so it leads to sys/devices inside the same
  // temporary tree.
  QFile::link("../devices/" + where + name, dir_.path() + "/sys/block/" + name);
  QFile::link(QFileInfo(image).absoluteFilePath(), dir_.path() + "/dev/" + name);
  // Sizes are counted in 512-byte sectors: an image of 1048576 bytes gives 2048. A negative
  // `bytes` means the file's own size is used.
  const qint64 size512 = (bytes >= 0 ? bytes : QFileInfo(image).size()) / 512;
  WriteText(real + "/dev", QString("%1:0").arg(major));
  WriteText(real + "/size", QString::number(size512));
  WriteText(real + "/removable", removable ? "1" : "0");
  WriteText(real + "/queue/logical_block_size", "512");
  WriteText(real + "/device/vendor", "Kestrune");
  WriteText(real + "/device/model", "Test Card");
  int n = 1;
  for (const auto& [start, size] : partitions) {
    const QString part = real + "/" + name + QString::number(n);
    WriteText(part + "/partition", QString::number(n));
    WriteText(part + "/start", QString::number(start));
    WriteText(part + "/size", QString::number(size));
    WriteText(part + "/dev", QString("%1:%2").arg(major).arg(n));
    ++n;
  }
}

void FixtureSystem::removeDisk(const QString& name) {
  // Only the sys/block link goes; the device directory and the dev link stay.
  QFile::remove(dir_.path() + "/sys/block/" + name);
}

BoxAnswerer::BoxAnswerer(QString fallback) : fallback_(std::move(fallback)) {
  connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
  timer_.start(10);
}

void BoxAnswerer::poll() {
  auto* box = qobject_cast<CMessageBox*>(QApplication::activeModalWidget());
  // `last_` stops the same box from being answered on each 10 ms poll. As a QPointer it turns null
  // when the box is destroyed, so a later box at the same address still counts as new.
  if (!box || box == last_ || !box->isVisible()) return;
  last_ = box;
  const QLabel* m = box->findChild<QLabel*>("message");
  if (m) texts << m->text();
  if (auto* t = box->findChild<QLabel*>("title")) titles << t->text();
  QString button = fallback_;
  // An answer tied to the message text comes first and leaves the queue untouched for the next
  // box.
  if (m && byText_.count(m->text())) {
    button = byText_[m->text()];
  } else if (!answers_.empty()) {
    button = answers_.front();
    answers_.pop_front();
  }
  // Answer from the event loop, as a click would come.
  QTimer::singleShot(30, box, [box, button] {
    // The box is the timer's context object, so the click is dropped if the box is destroyed
    // within the 30 ms. With no button of that name nothing is clicked.
    if (auto* b = box->findChild<QAbstractButton*>(button)) b->click();
  });
}

}  // namespace kestrune::test
