// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/access_prompt.h"

#include <QPointer>
#include <QWidget>

#include "lang/display_text.h"
#include "lang/language_manager.h"
#include "ui/message_box.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

// Turns refused device access into message boxes and tells the caller whether it may go on at
// once. EnsureDeviceAccess requests the devices and shows an immediate refusal itself; a later
// answer reaches its callback, which runs retry or shows the new refusal. ShowAccessRefusal picks
// the box by kind and passes kNoService on to OfferRestart.
QString DeviceText(const char* key, const QString& path, const QString& why = {}) {
  const std::string& text = CLanguageManager::Instance().text("DeviceAccess", key);
  return Qs(FormatText(text, {path.toStdString(), why.toStdString()}));
}

void OfferRestart(QWidget* owner, const AccessRefusal& refusal) {
  if (refusal.canRestart) {
    if (CMessageBox::Ask(CMessageBox::kQuestion, owner, "DeviceRestart", CMessageBox::kCancel,
                         DeviceText("Restart", refusal.path), 460, 200) != CMessageBox::kOk)
      return;
    if (RestartThroughPkexec()) return;
  }
  // Reached when no restart is possible and also when RestartThroughPkexec returned false. A user
  // who declines the question has already left above without this second box.
  CMessageBox::Show(CMessageBox::kWarning, owner, DeviceText("NoPkexec", refusal.path), 460, 200);
}

}  // namespace

void ShowAccessRefusal(QWidget* owner, const AccessRefusal& refusal) {
  switch (refusal.kind) {
    case AccessRefusal::Kind::kBlocked:
      CMessageBox::Show(CMessageBox::kWarning, owner, Msg("MSG0504"));
      break;
    case AccessRefusal::Kind::kRefused:
      CMessageBox::Show(CMessageBox::kWarning, owner,
                        DeviceText("Refused", refusal.path, refusal.why), 460, 200);
      break;
    case AccessRefusal::Kind::kNoService: OfferRestart(owner, refusal); break;
    case AccessRefusal::Kind::kNone:
    case AccessRefusal::Kind::kWaiting: break;
  }
}

bool EnsureDeviceAccess(CDeviceAccess& access, QWidget* owner, const QStringList& devices,
                        std::function<void()> retry) {
  // The answer may come long after this call: a window gone meanwhile takes its retry with it.
  const AccessRefusal now =
      RequestDeviceAccess(access, devices,
                          [owner = QPointer<QWidget>(owner), hadOwner = owner != nullptr,
                           retry = std::move(retry)](const AccessRefusal& answer) {
                            // The captured QPointer turns null when the window is destroyed, which
                            // looks the same as a call made without an owner. hadOwner tells the
                            // two apart, so a call without one still gets its answer.
                            if (hadOwner && !owner) return;
                            if (answer.kind == AccessRefusal::Kind::kNone) {
                              if (retry) retry();
                            } else {
                              ShowAccessRefusal(owner, answer);
                            }
                          });
  if (now.kind == AccessRefusal::Kind::kNone) return true;
  // Shows nothing for kWaiting: the callback brings the outcome later.
  ShowAccessRefusal(owner, now);
  return false;
}

}  // namespace kestrune
