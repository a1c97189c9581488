// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's message box: five kinds, each with its own skin and title, the caller's text,
// and the answer as a close code (1 = OK, 2 = cancel or closed). A question names its two
// actions on its buttons ("Stop scanning" / "Keep scanning"); Escape and the window's close
// button always take the harmless one, Enter the focused button, which is the harmless one
// until the user moves on.
#include <QDialog>
#include <QString>

class QLabel;

namespace kestrune {

class CMessageBox : public QDialog {
  Q_OBJECT
 public:
  enum Kind { kError = 0, kConfirm = 1, kInformation = 2, kWarning = 3, kQuestion = 4 };
  enum Code { kOk = 1, kCancel = 2 };

  // Shows a box of this kind owned by owner (may be null) and waits for the answer.
  static int Show(int kind, QWidget* owner, const QString& message, int width = 400,
                  int height = 160);

  // Asks the question `id` of "Messages": its buttons are the texts `id`+"Yes" (okbtn, answer
  // kOk) and `id`+"No" (cancelbtn, answer kCancel) of the section "MessageBox". `harmless` is
  // what Escape and closing answer and where the focus starts. `message` replaces the text of
  // `id` when given (a question that quotes a path).
  static int Ask(int kind, QWidget* owner, const char* id, Code harmless = kCancel,
                 const QString& message = {}, int width = 420, int height = 170);

  CMessageBox(int kind, QWidget* owner, const QString& message, int width, int height);

  // The buttons' texts and which answer is harmless (see Ask).
  void setChoices(const QString& yes, const QString& no, Code harmless);
  Code harmless() const { return harmless_; }

  // The kind a value stands for: every value outside 1 … 4 is an Error box.
  static Kind KindOf(int value);
  static QString SkinName(Kind kind);
  static const char* TitleId(Kind kind);

  // Rewrites the title from the language in use.
  void retranslate();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // The window manager's close button is "closebtn": cancel.
  void reject() override { done(kind_ == kConfirm || kind_ == kQuestion ? harmless_ : kCancel); }

 private:
  Kind kind_;
  Code harmless_ = kCancel;
  QLabel* title_ = nullptr;
};

}  // namespace kestrune
