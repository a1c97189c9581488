// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading devices without running as root. The desktop program runs as the user; a disk it may
// not open itself is opened by UDisks2 on its behalf (org.freedesktop.UDisks2.Block.OpenDevice,
// mode "r", polkit asks the user), and the read-only descriptor it hands out is what the
// sector source reads from. Without UDisks2 the program can start again through pkexec, or
// the "disk" group or sudo is needed. Image files never need either. Nothing here shows a
// window: a refusal is handed back, and the windows say it (ui/access_prompt.h).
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

// Why the devices a scan needs cannot be read (yet), and what can be offered instead.
struct AccessRefusal {
  enum class Kind {
    kNone,       // every device can be read (as an answer: every descriptor has come)
    kWaiting,    // UDisks2 is being asked; the answer comes later
    kBlocked,    // this process may read any file and still may not read the device (a
                 // container, a security policy): no password changes that
    kRefused,    // polkit said no, or the user dismissed its question
    kNoService,  // UDisks2 is not there or cannot open the device
  };
  Kind kind = Kind::kNone;
  QString path;             // the device concerned (kRefused, kNoService)
  QString why;              // UDisks2's own message (kRefused)
  bool canRestart = false;  // kNoService: pkexec is installed, the program can start again
                            // through it (RestartThroughPkexec); otherwise the "disk" group or
                            // sudo is needed
};

// Before a scan reads `devices` (the paths the engines open): kNone when each can be read now.
// Otherwise gets what is missing: with UDisks2 it asks for descriptors, returns kWaiting and
// calls `answered` once every device has been answered (kNone when all descriptors came, else
// the refusal). A call for devices that are all still being asked for returns kWaiting and
// starts nothing: the round already running answers. kBlocked and kNoService come at once.
AccessRefusal RequestDeviceAccess(CDeviceAccess& access, const QStringList& devices,
                                  std::function<void(const AccessRefusal&)> answered);

// Starts this program again through pkexec (argument list, no shell) and ends this copy once
// pkexec runs. False when pkexec is missing or could not be started.
bool RestartThroughPkexec();

}  // namespace kestrune
