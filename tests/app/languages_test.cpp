// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped languages: offered in the assist menu by their own names, and each one, once
// chosen, texts the main window from its own file.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QtTest>

#include "app_test_support.h"
#include "lang/language_manager.h"
#include "ui/assist_menu.h"
#include "ui/main_wnd.h"
#include "ui/texts.h"

using namespace kestrune;

// Switches one live window through the three languages by triggering their menu actions, as a user
// would. After each switch, the window's and menu's texts are compared with those that a second
// language manager, separate from the process-wide one, loads for the same key.
class LanguagesTest : public QObject {
  Q_OBJECT

 private slots:
  void shippedLanguagesAreOfferedAndTextTheWindow() {
    CLanguageManager& lang = CLanguageManager::Instance();
    // What each file says, read apart from the table the program uses.
    CLanguageManager shipped(lang.dataFolder(), test::PrivateFolder("config").toStdString() +
                                                    "/none.ini");
    test::FixtureSystem sys;
    CMainWnd w(sys.roots());
    w.show();
    CAssistMenu* menu = w.assistMenu();
    menu->refresh();
    QMenu* languages = menu->languageMenu();
    QStringList offered;
    for (QAction* a : languages->actions()) offered << a->objectName() + "=" + a->text();
    // Order counts here, and each entry joins the action's object name to its visible text, as in
    // "German=Deutsch".
    QCOMPARE(offered, (QStringList{"English=English", "German=Deutsch", "Chinese=简体中文"}));

    // English comes last so that the process-wide manager ends on it and the literal heading after
    // the loop holds.
    for (const char* key : {"German", "Chinese", "English"}) {
      QVERIFY(shipped.loadLanguage(key));
      auto text = [&](const char* section, const char* id) {
        return Qs(shipped.text(section, id));
      };
      // Without this, an empty expected heading would match an empty label.
      QVERIFY(!text("MainWnd", "StartHeading").isEmpty());
      languages->findChild<QAction*>(key)->trigger();
      // Retries while events run, so the window may take up the language after the trigger
      // returns; the plain comparisons below rely on this wait.
      QTRY_COMPARE(w.findChild<QLabel*>("StartHeading")->text(), text("MainWnd", "StartHeading"));
      QCOMPARE(w.findChild<QLabel*>("LblProductName")->text(), text("Messages", "MSG1209"));
      QCOMPARE(w.findChild<QAbstractButton*>("BtnStart")->text(), text("MainWnd", "BtnStart"));
      QCOMPARE(menu->findChild<QAction*>("item_exit")->text(), text("MenuWnd", "item_exit"));
      QVERIFY(languages->findChild<QAction*>(key)->isChecked());
      QCOMPARE(lang.GetCurrentLanguage(), std::string(key));
    }
    QCOMPARE(w.findChild<QLabel*>("StartHeading")->text(), QString("What kind of files did you lose?"));
  }
};

KESTRUNE_QTEST_MAIN(LanguagesTest)
#include "languages_test.moc"
