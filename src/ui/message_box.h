#pragma once
// The program's message box: five kinds, each with its own skin and title, the caller's text,
// and the answer as a close code (1 = OK, 2 = cancel or closed).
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

  CMessageBox(int kind, QWidget* owner, const QString& message, int width, int height);

  // The kind a value stands for: every value outside 1 … 4 is an Error box.
  static Kind KindOf(int value);
  static QString SkinName(Kind kind);
  static const char* TitleId(Kind kind);

  // Rewrites the title from the language in use.
  void retranslate();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // The window manager's close button is "closebtn": cancel.
  void reject() override { done(kCancel); }

 private:
  Kind kind_;
  QLabel* title_ = nullptr;
};

}  // namespace kestrune
