#include "ui/message_box.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>

#include "app/app_settings.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {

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
  if (auto* close = Control<QAbstractButton>(this, "closebtn"))
    connect(close, &QAbstractButton::clicked, this, [this] { done(kCancel); });
  retranslate();
  LocalizeControls(this, "MessageBox");
  if (form) setMinimumSize(form->minimumSize().expandedTo(QSize(width, height)));
  resize(QSize(width, height).expandedTo(sizeHint()));
  if (auto* ok = Control<QAbstractButton>(this, "okbtn")) ok->setFocus();
}

void CMessageBox::retranslate() {
  const QString title = Msg(TitleId(kind_));
  if (title_) title_->setText(title);
  setWindowTitle(title);
}

int CMessageBox::Show(int kind, QWidget* owner, const QString& message, int width, int height) {
  CMessageBox box(kind, owner, message, width, height);
  return box.exec();
}

void CMessageBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      // Escape is "no" where the box asks something (it must never confirm a stop or a
      // write onto the scanned device); in a box with only OK it is the same as OK.
      done(kind_ == kConfirm || kind_ == kQuestion ? kCancel : kOk);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter answers nothing: a key held down from the window behind must not answer.
      // The focused button still takes Space.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

}  // namespace kestrune
