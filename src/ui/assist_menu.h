// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The assist menu under the main window's "BtnAssist": help pages, the language submenu with
// the current language marked, and exit.
#include <QMenu>

namespace kestrune {

class CAssistMenu : public QMenu {
  Q_OBJECT
 public:
  // mainWindow receives the language-changed message after a language was chosen.
  CAssistMenu(QWidget* mainWindow, QWidget* parent = nullptr);

  // Texts from "MenuWnd" and the language submenu, built again from the language table.
  void refresh();
  QMenu* languageMenu() const { return languages_; }

 signals:
  // A help page is to be opened (the menu opens it with the desktop's browser).
  void pageRequested(const QString& url);

 private:
  void chooseLanguage(const QString& key);
  QWidget* main_;
  QMenu* languages_;
};

}  // namespace kestrune
