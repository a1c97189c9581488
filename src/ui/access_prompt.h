// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the windows say when a device cannot be read: the refusals the device access hands back
// (app/device_access.h), as message boxes, and the restart through pkexec offered where it
// may help.
#include <QStringList>
#include <functional>

#include "app/device_access.h"

class QWidget;

namespace kestrune {

// Before a scan reads `devices` (the paths the engines open): true when each can be read now.
// Otherwise gets what is missing and returns false: with UDisks2 it asks for descriptors and
// calls `retry` once all have come (a refusal is shown instead, and nothing at all once the
// owner has gone); without it, it offers to start the program again through pkexec, or says
// that the "disk" group or sudo is needed.
bool EnsureDeviceAccess(CDeviceAccess& access, QWidget* owner, const QStringList& devices,
                        std::function<void()> retry);

// Says why access failed and offers what can be offered; nothing for kNone and kWaiting.
void ShowAccessRefusal(QWidget* owner, const AccessRefusal& refusal);

}  // namespace kestrune
