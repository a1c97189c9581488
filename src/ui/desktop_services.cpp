// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/desktop_services.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QSettings>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include "lang/language_manager.h"
#include "ui/message_box.h"
#include "ui/texts.h"

#ifndef KESTRUNE_VERSION
// Connects the program to the desktop: it opens pages and folders, sends notifications, remembers
// dialog folders in an INI file, checks for a usable font and shows the About box. Opening and
// font lookup go through two replaceable functions held in static variables, so a replacement
// applies to every later call. Where opening fails or a font is lacking, the user is told in a
// message box.
#define KESTRUNE_VERSION "unknown"
#endif

namespace kestrune {
namespace {

UrlOpener& Opener() {
  static UrlOpener opener = [](const QString& url) {
    return QDesktopServices::openUrl(
        QUrl::fromUserInput(url, QDir::currentPath(), QUrl::AssumeLocalFile));
  };
  return opener;
}

// Beside the user's config.ini: the folders the dialogs last took, one key per purpose.
QString FolderSettingsPath() {
  const QString settings = Qs(CLanguageManager::Instance().userSettingsPath());
  // With settings at /a/b/config.ini this yields /a/b, hence /a/b/folders.ini; the home folder is
  // used only when no settings path is known.
  const QString folder = settings.isEmpty() ? QDir::homePath() + "/.config/Kestrune"
                                            : QFileInfo(settings).absolutePath();
  return folder + "/folders.ini";
}

// The scripts whose letters most fonts lack: a language file written in one of them needs a
// font of its own.
QFontDatabase::WritingSystem ScriptOf(const QString& text) {
  // The first character inside one of the ranges decides. A text containing U+4E2D before any kana
  // or Hangul gives SimplifiedChinese, whatever follows; a text with none of them gives Any.
  for (const QChar c : text) {
    const ushort u = c.unicode();
    if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF))
      return QFontDatabase::SimplifiedChinese;
    if (u >= 0x3040 && u <= 0x30FF) return QFontDatabase::Japanese;
    if (u >= 0xAC00 && u <= 0xD7AF) return QFontDatabase::Korean;
  }
  return QFontDatabase::Any;
}

FontFamilies& Families() {
  static FontFamilies families = [](int script) {
    return QFontDatabase::families(static_cast<QFontDatabase::WritingSystem>(script));
  };
  return families;
}

}  // namespace

void SetUrlOpener(UrlOpener opener) { Opener() = std::move(opener); }
void SetFontFamilies(FontFamilies families) { Families() = std::move(families); }

bool OpenPageOrSay(QWidget* owner, const QString& url) {
  if (Opener()(url)) return true;
  CMessageBox::Show(CMessageBox::kInformation, owner, MsgFormat("MSG1230", {url.toStdString()}),
                    460, 180);
  return false;
}

bool OpenFolderOrSay(QWidget* owner, const QString& folder) {
  // The path becomes a file URL before it reaches the opener, while the box below shows the plain
  // path.
  if (Opener()(QUrl::fromLocalFile(folder).toString())) return true;
  CMessageBox::Show(CMessageBox::kInformation, owner, MsgFormat("MSG1231", {folder.toStdString()}),
                    460, 180);
  return false;
}

bool NotifyIfAway(QWidget* window, qint64 elapsedMs, const QString& summary, const QString& body) {
  // Tested here as well as in the overload, so short work never asks for the session bus: 9999 ms
  // stops here, 10000 ms goes on.
  if (!window || elapsedMs < kNotifyAfterMs) return false;
  return NotifyIfAway(window, elapsedMs, summary, body, QDBusConnection::sessionBus());
}

bool NotifyIfAway(QWidget* window, qint64 elapsedMs, const QString& summary, const QString& body,
                  QDBusConnection bus) {
  if (!window || elapsedMs < kNotifyAfterMs) return false;
  // In front means any window of the program has the focus (the progress window is the
  // active one while it runs).
  if (QApplication::activeWindow() && !window->window()->isMinimized()) return false;
  if (!bus.isConnected()) return false;
  // Sent without waiting: a notification service that hangs must not hang the window.
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  QVariantMap hints;
  hints.insert("desktop-entry", QStringLiteral("kestrune"));
  // Order and types must match the Notify signature, or the service rejects the call. The unsigned
  // 0 replaces no earlier notification, the empty list offers no actions, and -1 leaves the
  // display time to the service.
  call << QStringLiteral("Kestrune") << 0u << QStringLiteral("kestrune") << summary << body
       << QStringList() << hints << -1;
  // True means the message was queued for sending, not that a notification was shown.
  return bus.send(call);
}

QString LastFolder(const QString& purpose) {
  QSettings settings(FolderSettingsPath(), QSettings::IniFormat);
  const QString folder = settings.value("Folders/" + purpose).toString();
  // A folder that has gone since (a card taken out) is not offered.
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void RememberFolder(const QString& purpose, const QString& chosen) {
  if (chosen.isEmpty()) return;
  const QFileInfo info(chosen);
  // A file about to be saved need not exist yet: it is then no directory, and /home/u/new.img is
  // remembered as /home/u.
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  QSettings settings(FolderSettingsPath(), QSettings::IniFormat);
  settings.setValue("Folders/" + purpose, folder);
}

bool LanguageFontInstalled() {
  // Several messages are joined as a sample, so the script is still found when one of them holds
  // no character from the ranges.
  const QFontDatabase::WritingSystem script =
      ScriptOf(Msg("MSG1209") + Msg("MSG1219") + Msg("MSG0501"));
  if (script == QFontDatabase::Any) return true;
  return !Families()(script).isEmpty();
}

void WarnWhenNoLanguageFont(QWidget* owner) {
  if (LanguageFontInstalled()) return;
  // The language file says it in English too: without the font its own words are boxes.
  CMessageBox::Show(CMessageBox::kWarning, owner, Msg("MSG1232") + "\n\n" + Msg("MSG0966"), 460,
                    200);
}

QString AboutText() {
  const QString libraries =
      QStringList{QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion())),
                  "poppler",
                  "libarchive",
                  "libblkid",
                  "libudev",
                  "LibRaw",
                  "pugixml",
                  "iconv"}
          .join(", ");
  return MsgFormat("MSG1233", {std::string(KESTRUNE_VERSION)}) + "\n\n" + Msg("MSG1234") + "\n\n" +
         MsgFormat("MSG1235", {libraries.toStdString()});
}

void ShowAboutBox(QWidget* owner) {
  CMessageBox box(CMessageBox::kInformation, owner, AboutText(), 460, 220);
  box.setObjectName("UIAboutBox");
  box.setWindowTitle(Msg("MSG1236"));
  // The title goes into the window title and also into the child label named "title", if the box
  // has one.
  if (auto* title = box.findChild<QLabel*>("title")) title->setText(Msg("MSG1236"));
  box.exec();
}

}  // namespace kestrune
