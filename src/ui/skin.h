// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window skins: one Qt Designer form per window, embedded in the resource under ":/skin/", or
// taken from an outside skin folder that a setting names. Controls are found by object name.
#include <QIcon>
#include <QString>
#include <QWidget>

#include "lang/language_manager.h"

namespace kestrune {

// Builds the form `name` ("MainWnd", "ScanProcessWnd", ...) as a child of parent, laid out to
// fill it. "DiskList" and "FileTree" elements become CDiskListUI and CFileTreeUI. Returns the
// form's root, or nullptr when neither the outside folder nor the resource holds the form.
QWidget* LoadSkin(const QString& name, QWidget* parent, const QString& outsideFolder = {});

// The path the form is read from (outside folder first, then the resource); empty if none.
QString SkinPath(const QString& name, const QString& outsideFolder);

// An icon of the embedded set ("scan" → :/skin/icons/scan.svg).
QIcon SkinIcon(const QString& name);
// An SVG icon of the resource by path (":/skin/FileIcon/photo.svg"), drawn as SkinIcon draws:
// in the highlighted-text colour on a selected row.
QIcon SkinFileIcon(const QString& path);
// The program's logo at this size for a window of this palette: on a dark window its blue is
// drawn lighter and fuller, so that it does not fade into the background.
QPixmap SkinLogo(int size, bool dark, qreal devicePixelRatio);

// Sets the texts of window's controls from a language section: every key that names a control
// (or an action, or a row of a file tree) gives it the key's text; keys without a control are
// ignored, and an empty text empties the control. Controls without a visible text take the
// text as their accessible name. The main window's variant also reaches disabled controls
// and tree rows (Qt sets texts of disabled controls anyway, so both variants are one).
void LocalizeControls(QWidget* window, const CLanguageManager::Section& section);
void LocalizeControls(QWidget* window, const char* sectionName);

// The control of that name under window, or nullptr.
template <typename T = QWidget>
T* Control(QWidget* window, const char* name) {
  return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace kestrune
