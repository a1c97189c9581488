// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Device arrival and removal: a libudev monitor of kernel uevents ("kernel" source, so no udev
// daemon is needed) on the "block" subsystem, read on the user-interface thread.
#include <QObject>
#include <QString>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace kestrune {

class CDeviceMonitor : public QObject {
  Q_OBJECT
 public:
  enum class Change { kArrival, kRemoval, kChanged, kNone };

  explicit CDeviceMonitor(QObject* parent = nullptr);
  ~CDeviceMonitor() override;

  // Opens the netlink monitor; false (and the list then only changes at the next start) when
  // the kernel does not let it be opened.
  bool start();
  bool running() const { return monitor_ != nullptr; }
  // Stops listening to the kernel; deliver() still works (tests that feed their own events stop
  // it, so a loop device set up elsewhere on the machine cannot reach them).
  void stop();

  // What a uevent of the block subsystem with this action means for the disk list.
  static Change ChangeOf(const QString& action);

  // Handles one uevent as if the kernel had sent it (tests feed fixture events here).
  void deliver(const QString& action, const QString& deviceName = {});

 signals:
  void deviceArrived(const QString& deviceName);
  void deviceRemoved(const QString& deviceName);
  // A disk's medium changed (a card put into or taken out of a reader, a loop device set up).
  void deviceChanged(const QString& deviceName);

 private:
  void readEvents();

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestrune
