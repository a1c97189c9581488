// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's start page: the kinds of files to look for (a box per category over the
// type table's options, and the box for all of them) and the scan modes, which lead to the
// disk page. It keeps which extensions the checked categories select.
#include <QObject>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QEvent;
class QWidget;

namespace kestrune {

class CMainWnd;

class CStartPage : public QObject {
 public:
  // Finds and wires the page's controls on the window's form.
  explicit CStartPage(CMainWnd& window);

  // The extension → type option map of the checked categories.
  const std::map<std::string, QCheckBox*>& selectedTypes() const { return selectedTypes_; }
  std::string extensionPattern() const;
  // Every kind is ticked: nothing is left out of the list by kind.
  bool allKinds() const;
  // Takes the options of every category as its box stands (at start, the skin's defaults).
  void applyAllSections();
  void applyTexts();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyCategory(QCheckBox* box);
  void applySection(QWidget* section, bool checked);
  void updateStartButton();
  void updateParentBox();

  CMainWnd& window_;
  QCheckBox* all_ = nullptr;                                 // "ChkRecoverAll"
  std::vector<std::pair<QCheckBox*, QWidget*>> categories_;  // box → its type-table section
  std::map<std::string, QCheckBox*> selectedTypes_;
};

}  // namespace kestrune
