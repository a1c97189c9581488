// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file tree: a tree with check boxes whose states follow each other both ways. Checking
// or clearing a row sets every row below it the same; a row above shows checked when all of
// its children are, half-checked when some are, and clear when none are.
#include <QTreeWidget>

namespace kestrune {

class CFileTreeUI : public QTreeWidget {
  Q_OBJECT
 public:
  // The object-name role of a row: LocalizeControls gives a named row its text.
  static constexpr int kNameRole = Qt::UserRole + 100;

  explicit CFileTreeUI(QWidget* parent = nullptr);

  // A checkable row under parent (nullptr: top level), checked at first.
  QTreeWidgetItem* addRow(QTreeWidgetItem* parent, const QString& text, const QString& name = {});
  QTreeWidgetItem* nodeByName(const QString& name) const;

  // Sets a row's state from code; propagates as a click does.
  void setChecked(QTreeWidgetItem* item, bool checked);
  // Sets a row's state as its files are, without propagating and without a notification.
  void setStateQuietly(QTreeWidgetItem* item, Qt::CheckState state);
  static bool isChecked(const QTreeWidgetItem* item) { return item->checkState(0) != Qt::Unchecked; }
  static bool isHalf(const QTreeWidgetItem* item) {
    return item->checkState(0) == Qt::PartiallyChecked;
  }

 signals:
  void itemSelect(QTreeWidgetItem* item);
  void checkBoxSelectChanged(QTreeWidgetItem* item);
  void itemExpand(QTreeWidgetItem* item);

 private:
  void onItemChanged(QTreeWidgetItem* item, int column);
  void propagate(QTreeWidgetItem* item, Qt::CheckState state);
  bool updating_ = false;
};

}  // namespace kestrune
