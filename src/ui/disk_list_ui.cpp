// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/disk_list_ui.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTimerEvent>
#include <QWheelEvent>

namespace kestrune {

// Builds tree rows and turns wheel input into timed scrolling. Wheel events feed whole steps to
// scroll_ and start timer_; each tick then asks scroll_ for the next scroll bar value, and the
// timer stops once there is none. Per-pixel mode lets a tick move less than a row.
CListExUI::CListExUI(QWidget* parent) : QTreeWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setExpandsOnDoubleClick(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
}

QTreeWidgetItem* CListExUI::addNode(QTreeWidgetItem* parent, const QStringList& cells) {
  auto* item = new QTreeWidgetItem(cells);
  if (parent) {
    parent->addChild(item);
  } else {
    addTopLevelItem(item);
    // Expansion is held by the view, so the item must be in the tree first.
    item->setExpanded(true);
  }
  return item;
}

void CListExUI::setNodeExpanded(QTreeWidgetItem* node, bool expanded) {
  if (!node || node->isExpanded() == expanded) return;
  node->setExpanded(expanded);
}

void CListExUI::removeNode(QTreeWidgetItem* node) {
  if (!node) return;
  clearSelection();
  // With no current row, the delete cannot make the view move on to a neighbour and select it.
  setCurrentItem(nullptr);
  delete node;  // takes its children with it
}

void CListExUI::removeAll() { clear(); }

void CListExUI::wheelEvent(QWheelEvent* event) {
  if (!isEnabled()) return QTreeWidget::wheelEvent(event);
  wheelRest_ += event->angleDelta().y();
  bool start = false;
  // From 0, a delta of 300 gives two steps and leaves 60; another 60 completes a third.
  while (wheelRest_ >= 120 || wheelRest_ <= -120) {
    const bool up = wheelRest_ > 0;
    wheelRest_ += up ? -120 : 120;
    // wheel() stands first so that || cannot skip it for later steps.
    start = scroll_.wheel(up) || start;
  }
  if (start) timer_.start(CSmoothScroll::kTimerMs, this);
  event->accept();
}

void CListExUI::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId() || !isEnabled()) return QTreeWidget::timerEvent(event);
  QScrollBar* bar = verticalScrollBar();
  int next = 0;
  if (scroll_.tick(bar->value(), bar->maximum(), &next))
    bar->setValue(next);
  else
    timer_.stop();
}

void CListExUI::mouseDoubleClickEvent(QMouseEvent* event) {
  // The base handler may emit itemActivated before it returns, so the flag must span that call.
  doubleClicking_ = true;
  QTreeWidget::mouseDoubleClickEvent(event);
  doubleClicking_ = false;
  if (QTreeWidgetItem* item = itemAt(event->position().toPoint())) emit itemDoubleClick(item);
}

CDiskListUI::CDiskListUI(QWidget* parent) : CListExUI(parent) {
  setColumnCount(3);
  setIconSize(QSize(22, 22));
  // Otherwise the size column would stretch too and take width from the name.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(kName, QHeaderView::Stretch);
  header()->setSectionResizeMode(kFileSystem, QHeaderView::ResizeToContents);
  header()->setSectionResizeMode(kSize, QHeaderView::ResizeToContents);
}

}  // namespace kestrune
