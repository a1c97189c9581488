// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The disk list: a tree of disks and their partitions in one list, with the program's smooth
// wheel scroll. Disk rows are at the top level and start expanded; rows below them start
// collapsed.
#include <QBasicTimer>
#include <QTreeWidget>

#include "ui/smooth_scroll.h"

namespace kestrune {

// A tree list whose wheel steps scroll smoothly (the base of the program's lists).
class CListExUI : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CListExUI(QWidget* parent = nullptr);

  // Adds a row under parent (nullptr: at the top level, after the last top-level row).
  // Top-level rows start expanded; deeper rows start collapsed. Hidden while an ancestor is
  // collapsed.
  QTreeWidgetItem* addNode(QTreeWidgetItem* parent, const QStringList& cells);
  // Expands or collapses a row; nothing when the state does not change.
  void setNodeExpanded(QTreeWidgetItem* node, bool expanded);
  // Removes a row with its whole subtree and clears the selection.
  void removeNode(QTreeWidgetItem* node);
  // Removes every row.
  void removeAll();

  const CSmoothScroll& scroller() const { return scroll_; }
  // True while a double click is handled: the view's own activation then is that click, not
  // a second one (Enter activates too).
  bool doubleClicking() const { return doubleClicking_; }

 signals:
  // A double click on a row (the main window decides what it means).
  void itemDoubleClick(QTreeWidgetItem* item);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  CSmoothScroll scroll_;
  QBasicTimer timer_;
  int wheelRest_ = 0;  // angle delta below one step, kept for high-resolution wheels
  bool doubleClicking_ = false;
};

class CDiskListUI : public CListExUI {
  Q_OBJECT
 public:
  enum Column { kName, kFileSystem, kSize };
  explicit CDiskListUI(QWidget* parent = nullptr);
};

}  // namespace kestrune
