// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/device_monitor.h"

#include <libudev.h>

#include <QSocketNotifier>

namespace kestrune {

// Listens for kernel events about block devices and passes them on as Qt signals. start opens a
// udev monitor and has a socket notifier watch its descriptor; when that becomes readable,
// readEvents drains the queue and deliver picks the signal from the action text. stop releases
// everything and also runs from the destructor.
CDeviceMonitor::CDeviceMonitor(QObject* parent) : QObject(parent) {}

CDeviceMonitor::~CDeviceMonitor() { stop(); }

void CDeviceMonitor::stop() {
  // The notifier goes first because it watches the descriptor that releasing the monitor closes.
  // Each pointer is cleared, so calling stop twice is harmless.
  delete notifier_;
  notifier_ = nullptr;
  if (monitor_) udev_monitor_unref(monitor_);
  monitor_ = nullptr;
  if (udev_) udev_unref(udev_);
  udev_ = nullptr;
}

bool CDeviceMonitor::start() {
  if (monitor_) return true;
  udev_ = udev_new();
  if (!udev_) return false;
  // The "kernel" source delivers events before udev has processed its rules.
  monitor_ = udev_monitor_new_from_netlink(udev_, "kernel");
  if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    return false;
  }
  notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CDeviceMonitor::readEvents);
  return true;
}

CDeviceMonitor::Change CDeviceMonitor::ChangeOf(const QString& action) {
  if (action == QLatin1String("add")) return Change::kArrival;
  if (action == QLatin1String("remove")) return Change::kRemoval;
  if (action == QLatin1String("change")) return Change::kChanged;
  return Change::kNone;
}

void CDeviceMonitor::deliver(const QString& action, const QString& deviceName) {
  switch (ChangeOf(action)) {
    case Change::kArrival: emit deviceArrived(deviceName); break;
    case Change::kRemoval: emit deviceRemoved(deviceName); break;
    case Change::kChanged: emit deviceChanged(deviceName); break;
    case Change::kNone: break;
  }
}

void CDeviceMonitor::readEvents() {
  // The socket is non-blocking: take every queued event.
  while (udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    const char* name = udev_device_get_sysname(device);
    // Both strings may be null; a missing action becomes empty text, which maps to kNone and emits
    // nothing.
    deliver(QString::fromUtf8(action ? action : ""), QString::fromUtf8(name ? name : ""));
    udev_device_unref(device);
  }
}

}  // namespace kestrune
