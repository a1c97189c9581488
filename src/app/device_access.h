#pragma once
// Reading devices without running as root. The desktop program runs as the user; a disk it may
// not open itself is opened by UDisks2 on its behalf (org.freedesktop.UDisks2.Block.OpenDevice,
// mode "r", polkit asks the user), and the read-only descriptor it hands out is what the
// sector source reads from. Without UDisks2 the program offers to start again through pkexec,
// or says that the "disk" group or sudo is needed. Image files never need either.
#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/unique_fd.h"

class QWidget;

namespace kestrune {

class CDeviceAccess : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.UDisks2";

  // Over the system bus: the process-wide one the desktop program installs at start-up.
  static CDeviceAccess& Instance();
  // Over any bus (tests run a private one).
  explicit CDeviceAccess(QDBusConnection bus, QObject* parent = nullptr);
  ~CDeviceAccess() override;

  // Makes the sector source take the descriptors held here for devices it may not open.
  void install();

  // Whether UDisks2 runs on the bus (or can be started by it).
  bool serviceAvailable() const;
  // Whether this process may open the path itself or holds a descriptor for it. Looks at the
  // rights only (no open, no I/O).
  bool readable(const QString& path) const;
  bool holds(const QString& path) const;
  bool pending(const QString& path) const { return pending_.contains(path); }

  // Asks UDisks2 for a read-only descriptor of the device; polkit may ask the user for a
  // password meanwhile, so this returns at once and one of the signals follows.
  void request(const QString& path);
  // A copy of the descriptor held for the path (its own, to be closed by the caller), or an
  // invalid one. Any thread.
  UniqueFd descriptor(const std::string& path) const;
  // Lets go of a device's descriptor (the device went away).
  void forget(const QString& path);

 signals:
  void opened(const QString& path);
  // `refused`: polkit said no or the user dismissed its question; otherwise UDisks2 could not
  // do it (it does not know the device, or is not there). `why` is UDisks2's own message.
  void failed(const QString& path, const QString& why, bool refused);

 private:
  void openBlock(const QString& path, const QString& objectPath);
  void finish(const QString& path, UniqueFd fd, const QString& why, bool refused);

  QDBusConnection bus_;
  bool installed_ = false;
  QSet<QString> pending_;
  mutable std::mutex lock_;
  std::map<std::string, UniqueFd> held_;  // by the path asked for and by its real path
};

// The UDisks2 object path of a block device by its name ("/dev/sdb" →
// "/org/freedesktop/UDisks2/block_devices/sdb"), for a UDisks2 without ResolveDevice.
QString BlockObjectPath(const QString& devicePath);

// Before a scan reads `devices` (the paths the engines open): true when each can be read now.
// Otherwise gets what is missing and returns false: with UDisks2 it asks for descriptors and
// calls `retry` once all have come (a refusal is shown instead); without it, it offers to start
// the program again through pkexec, or says that the "disk" group or sudo is needed.
bool EnsureDeviceAccess(CDeviceAccess& access, QWidget* owner, const QStringList& devices,
                        std::function<void()> retry);

// Starts this program again through pkexec (argument list, no shell) and ends this copy once
// pkexec runs. False when pkexec is missing or could not be started.
bool RestartThroughPkexec();

}  // namespace kestrune
