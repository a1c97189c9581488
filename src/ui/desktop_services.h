// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the desktop around the program offers, and what the program says when it is missing:
// pages and folders opened in the user's browser and file manager, notifications when long
// work ends while the window is behind others, the folders file dialogs last took, a font for
// the language's script, and the local About box.
#include <QDBusConnection>
#include <QString>
#include <functional>

class QWidget;

namespace kestrune {

// Opens a web page (or a local folder) with the desktop's handler; when there is none, says so
// in a box that gives the address, so that it can be copied. False when nothing opened it.
bool OpenPageOrSay(QWidget* owner, const QString& url);
bool OpenFolderOrSay(QWidget* owner, const QString& folder);
// How pages and folders are opened (tests replace it); answers whether something opened it.
using UrlOpener = std::function<bool(const QString& url)>;
void SetUrlOpener(UrlOpener opener);

// Work that took at least this long and ended while no window of the program was in front
// (or the main window was minimised) is told through a desktop notification
// (org.freedesktop.Notifications over the session bus).
inline constexpr qint64 kNotifyAfterMs = 10000;
// Sends the notification when the conditions hold, without waiting for the answer; true when
// one was sent. `bus`: the session bus, or the one tests give.
bool NotifyIfAway(QWidget* window, qint64 elapsedMs, const QString& summary, const QString& body);
bool NotifyIfAway(QWidget* window, qint64 elapsedMs, const QString& summary, const QString& body,
                  QDBusConnection bus);

// The folder a file dialog for this purpose ("open-image", "save-image", "recovery") last
// took, or the home folder; and remembering a choice (a file's folder, or a folder itself).
QString LastFolder(const QString& purpose);
void RememberFolder(const QString& purpose, const QString& chosen);

// True when a font that can draw the language's texts is installed (always true for scripts
// any font draws). The language's texts are looked at, not its name.
bool LanguageFontInstalled();
// Where the installed fonts of a script are asked (tests replace it): the font families that
// draw QFontDatabase::WritingSystem `script`.
using FontFamilies = std::function<QStringList(int script)>;
void SetFontFamilies(FontFamilies families);
// Says in a box which packages give such a font, when none is installed.
void WarnWhenNoLanguageFont(QWidget* owner);

// The About box: version, licence and the libraries the program is built on.
void ShowAboutBox(QWidget* owner);
QString AboutText();

}  // namespace kestrune
