// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/assist_menu.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "app/app_settings.h"
#include "lang/language_manager.h"
#include "ui/desktop_services.h"
#include "ui/skin.h"
#include "ui/texts.h"
#include "ui/window_messages.h"

namespace kestrune {

CAssistMenu::CAssistMenu(QWidget* mainWindow, QWidget* parent) : QMenu(parent), main_(mainWindow) {
  setObjectName("menu_assist");
  const DesktopSettings& settings = DesktopSettings::Instance();
  // Without a browser the box says so and gives the address.
  auto page = [this](const char* name, const QString& url) {
    QAction* a = addAction(QString());
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, [this, url] {
      emit pageRequested(url);
      OpenPageOrSay(main_, url);
    });
  };
  page("item_help", settings.helpPage);
  languages_ = addMenu(QString());
  languages_->setObjectName("item_language_menu");
  languages_->menuAction()->setObjectName("item_language");
  page("item_faq", settings.faqPage);
  addSeparator();
  // About is the program's own box: version, licence, libraries; no browser needed.
  QAction* about = addAction(QString());
  about->setObjectName("item_about");
  connect(about, &QAction::triggered, this, [this] { ShowAboutBox(main_); });
  page("item_support", settings.supportPage);
  addSeparator();
  QAction* exit = addAction(QString());
  exit->setObjectName("item_exit");
  exit->setIcon(SkinIcon("close"));
  connect(exit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
  refresh();
}

void CAssistMenu::refresh() {
  LocalizeControls(this, "MenuWnd");
  // Deletes the entries of the previous call, so repeated refreshes do not pile up languages.
  languages_->clear();
  CLanguageManager& lang = CLanguageManager::Instance();
  for (const auto& [key, name] : lang.GetLanguages()) {
    QAction* a = languages_->addAction(Qs(name));
    a->setObjectName(Qs(key));
    a->setCheckable(true);
    a->setChecked(key == lang.GetCurrentLanguage());
    if (a->isChecked()) a->setIcon(SkinIcon("point"));
    // A copy for the lambda, since key is only a reference into the loop's element.
    const QString k = Qs(key);
    connect(a, &QAction::triggered, this, [this, k] { chooseLanguage(k); });
  }
}

void CAssistMenu::chooseLanguage(const QString& key) {
  // Choosing the current language again still writes the setting and re-texts every window.
  CLanguageManager::Instance().SetLanguage(key.toStdString());
  if (main_) PostWindowMessage(main_, kMsgLanguageChanged);
  // Chinese without a CJK font is boxes: the user is told which package gives one.
  QPointer<QWidget> owner(main_);
  QTimer::singleShot(0, this, [owner] { WarnWhenNoLanguageFont(owner); });
}

}  // namespace kestrune
