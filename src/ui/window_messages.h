// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The messages windows post to each other, with their old numbers, as Qt events.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace kestrune {

enum WindowMessage : int {
  kMsgScanFinished = 1025,      // scan worker → main window
  kMsgResultsCollected = 1026,  // result collection → main window
  kMsgPreviewReady = 1027,      // preview window → itself
  kMsgLanguageChanged = 1030,   // assist menu → main window
};

inline QEvent::Type EventTypeOf(WindowMessage m) {
  return static_cast<QEvent::Type>(static_cast<int>(QEvent::User) + static_cast<int>(m));
}
inline bool IsMessage(const QEvent* e, WindowMessage m) { return e->type() == EventTypeOf(m); }
inline void PostWindowMessage(QObject* to, WindowMessage m) {
  QCoreApplication::postEvent(to, new QEvent(EventTypeOf(m)));
}

}  // namespace kestrune
