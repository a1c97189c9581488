// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for UDisks2 on a test's private bus: org.freedesktop.UDisks2.Manager
// ResolveDevice and one org.freedesktop.UDisks2.Block object per device given, whose
// OpenDevice hands out a descriptor of the file it opened at start (so that the file may be
// made unreadable afterwards). Like UDisks2 it refuses a mode other than "r" for a reader, and
// a call that does not allow polkit to ask. Prints "ready" once its name is on the bus.
//
//   fake_udisks ADDRESS PATH[:refuse]...
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QList>
#include <QVariantMap>
#include <cstdio>
#include <map>

class FakeBlock : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UDisks2.Block")
 public:
  FakeBlock(int fd, bool refuse) : fd_(fd), refuse_(refuse) {}
  ~FakeBlock() override { ::close(fd_); }

 public slots:
  QDBusUnixFileDescriptor OpenDevice(const QString& mode, const QVariantMap& options) {
    Q_UNUSED(options);
    std::printf("OpenDevice %s\n", qPrintable(mode));
    std::fflush(stdout);
    if (!message().isInteractiveAuthorizationAllowed()) {
      sendErrorReply("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
                     "Not authorized to perform operation");
      return {};
    }
    if (refuse_) {
      sendErrorReply("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                     "The authentication dialog was dismissed");
      return {};
    }
    if (mode != "r") {
      sendErrorReply("org.freedesktop.UDisks2.Error.Failed", "Only read-only here");
      return {};
    }
    return QDBusUnixFileDescriptor(fd_);  // the message takes its own copy
  }

 private:
  int fd_;
  bool refuse_;
};

class FakeManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UDisks2.Manager")
 public:
  std::map<QString, QString> objects;  // device path → object path

 public slots:
  QList<QDBusObjectPath> ResolveDevice(const QVariantMap& devspec, const QVariantMap& options) {
    Q_UNUSED(options);
    QList<QDBusObjectPath> out;
    auto it = objects.find(devspec.value("path").toString());
    if (it != objects.end()) out << QDBusObjectPath(it->second);
    return out;
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_udisks ADDRESS PATH[:refuse]...\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "fake");
  if (!bus.isConnected()) {
    std::fprintf(stderr, "fake_udisks: no bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  FakeManager manager;
  bus.registerObject("/org/freedesktop/UDisks2/Manager", &manager, QDBusConnection::ExportAllSlots);
  QList<FakeBlock*> blocks;
  for (int i = 2; i < argc; ++i) {
    QString arg = QString::fromLocal8Bit(argv[i]);
    const bool refuse = arg.endsWith(":refuse");
    if (refuse) arg.chop(7);
    const int fd = ::open(arg.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "fake_udisks: cannot open %s\n", qPrintable(arg));
      return 1;
    }
    const QString object = QString("/org/freedesktop/UDisks2/block_devices/fake%1").arg(i - 1);
    auto* block = new FakeBlock(fd, refuse);
    blocks << block;
    bus.registerObject(object, block, QDBusConnection::ExportAllSlots);
    manager.objects[QFileInfo(arg).canonicalFilePath()] = object;
  }
  if (!bus.registerService("org.freedesktop.UDisks2")) {
    std::fprintf(stderr, "fake_udisks: name taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const int rc = QCoreApplication::exec();
  qDeleteAll(blocks);
  return rc;
}

#include "fake_udisks.moc"
