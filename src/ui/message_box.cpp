// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/message_box.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>

#include "app/app_settings.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {

// Builds and runs the modal message box. A caller's number becomes a kind, which picks the skin,
// the title and the harmless answer; the constructor then wires the skin's buttons to close codes.
// Show and Ask each run such a box on the stack and block in exec() until a button, a key or a
// close request ends it through done(). Ask also calls setChoices before exec(), replacing the
// constructor's harmless answer and button texts.
CMessageBox::Kind CMessageBox::KindOf(int value) {
  return value >= 1 && value <= 4 ? static_cast<Kind>(value) : kError;
}

QString CMessageBox::SkinName(Kind kind) {
  switch (kind) {
    case kConfirm: return "MessageBox_Confirm";
    case kInformation: return "MessageBox_Information";
    case kWarning: return "MessageBox_Warning";
    case kQuestion: return "MessageBox_Question";
    case kError: break;
  }
  return "MessageBox_Error";
}

// The ids don't follow the order of the kinds: kWarning (3) takes MSG0405 and kQuestion (4)
// MSG0404, so an id can't be computed from the number.
const char* CMessageBox::TitleId(Kind kind) {
  switch (kind) {
    case kConfirm: return "MSG0402";
    case kInformation: return "MSG0403";
    case kWarning: return "MSG0405";
    case kQuestion: return "MSG0404";
    case kError: break;
  }
  return "MSG0401";
}

CMessageBox::CMessageBox(int kind, QWidget* owner, const QString& message, int width, int height)
    : QDialog(owner), kind_(KindOf(kind)) {
  setObjectName("UIMessageBox");
  setModal(true);
  QWidget* form = LoadSkin(SkinName(kind_), this, DesktopSettings::Instance().skinFolder);
  title_ = Control<QLabel>(this, "title");
  if (auto* text = Control<QLabel>(this, "message")) {
    text->setTextFormat(Qt::PlainText);  // messages may quote device paths and names
    text->setText(message);
  }
  if (auto* ok = Control<QAbstractButton>(this, "okbtn"))
    connect(ok, &QAbstractButton::clicked, this, [this] { done(kOk); });
  if (auto* cancel = Control<QAbstractButton>(this, "cancelbtn"))
    connect(cancel, &QAbstractButton::clicked, this, [this] { done(kCancel); });
  // Goes through the overridden reject(), so this button and the window manager's close give the
  // same answer.
  if (auto* close = Control<QAbstractButton>(this, "closebtn"))
    connect(close, &QAbstractButton::clicked, this, [this] { reject(); });
  // A question's "no" is its harmless answer until it says otherwise.
  harmless_ = kind_ == kConfirm || kind_ == kQuestion ? kCancel : kOk;
  retranslate();
  LocalizeControls(this, "MessageBox");
  // The requested size can only raise the skin's own minimum, never lower it.
  if (form) setMinimumSize(form->minimumSize().expandedTo(QSize(width, height)));
  resize(QSize(width, height).expandedTo(sizeHint()));
  // Falls back to "okbtn" when the skin lacks the harmless button.
  if (auto* b = Control<QAbstractButton>(this, harmless_ == kOk ? "okbtn" : "cancelbtn"))
    b->setFocus();
  else if (auto* ok = Control<QAbstractButton>(this, "okbtn"))
    ok->setFocus();
}

// An empty text leaves that button's present caption. The box only grows to fit new captions: at
// 420 × 170 with a size hint of 460 × 150 it becomes 460 × 170.
void CMessageBox::setChoices(const QString& yes, const QString& no, Code harmless) {
  harmless_ = harmless;
  auto* ok = Control<QAbstractButton>(this, "okbtn");
  auto* cancel = Control<QAbstractButton>(this, "cancelbtn");
  if (ok && !yes.isEmpty()) ok->setText(yes);
  if (cancel && !no.isEmpty()) cancel->setText(no);
  if (QAbstractButton* start = harmless == kOk ? ok : cancel) start->setFocus();
  resize(size().expandedTo(sizeHint()));
}

int CMessageBox::Ask(int kind, QWidget* owner, const char* id, Code harmless,
                     const QString& message, int width, int height) {
  CMessageBox box(kind, owner, message.isEmpty() ? Msg(id) : message, width, height);
  // For "MSG0805" the button texts are looked up as "MSG0805Yes" and "MSG0805No".
  const std::string key(id);
  box.setChoices(SectionText("MessageBox", (key + "Yes").c_str()),
                 SectionText("MessageBox", (key + "No").c_str()), harmless);
  return box.exec();
}

void CMessageBox::retranslate() {
  const QString title = Msg(TitleId(kind_));
  // A skin may have no title label; the window title is set regardless.
  if (title_) title_->setText(title);
  setWindowTitle(title);
}

int CMessageBox::Show(int kind, QWidget* owner, const QString& message, int width, int height) {
  CMessageBox box(kind, owner, message, width, height);
  return box.exec();
}

void CMessageBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    // Handled here because QDialog would turn Escape into reject(), which answers kCancel in a box
    // that asks nothing.
    case Qt::Key_Escape:
      // Escape is the harmless answer (it must never confirm a stop, a fresh start or a
      // write onto the scanned device); in a box with only OK it is the same as OK.
      done(kind_ == kConfirm || kind_ == kQuestion ? harmless_ : kOk);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // Enter presses the focused button (the harmless one until the user moves on); a key
      // held down from the window behind must not answer.
      event->accept();
      if (event->isAutoRepeat()) return;
      auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
      if (!focused || !focused->isVisible())
        focused = Control<QAbstractButton>(this, harmless_ == kOk ? "okbtn" : "cancelbtn");
      if (!focused) focused = Control<QAbstractButton>(this, "okbtn");
      // click() runs the handlers connected in the constructor; with no button found, the harmless
      // code still closes the box.
      if (focused)
        focused->click();
      else
        done(harmless_);
      return;
    }
    default:
      QDialog::keyPressEvent(event);
  }
}

}  // namespace kestrune
