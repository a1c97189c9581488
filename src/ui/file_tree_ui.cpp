// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/file_tree_ui.h"

namespace kestrune {
namespace {

// The state a row had when the tree last set or saw it: any other change of a row (its text,
// icon or data) is no click on its check box.
constexpr int kSeenStateRole = Qt::UserRole + 101;

void SetState(QTreeWidgetItem* item, Qt::CheckState state) {
  item->setData(0, kSeenStateRole, static_cast<int>(state));
  item->setCheckState(0, state);
}

void SetSubtree(QTreeWidgetItem* item, Qt::CheckState state) {
  for (int i = 0; i < item->childCount(); ++i) {
    SetState(item->child(i), state);
    SetSubtree(item->child(i), state);
  }
}

// All children checked → checked; some checked or half → half; none → clear.
Qt::CheckState StateFromChildren(const QTreeWidgetItem* item) {
  int checked = 0;
  bool some = false;
  for (int i = 0; i < item->childCount(); ++i) {
    const Qt::CheckState s = item->child(i)->checkState(0);
    if (s == Qt::Checked) ++checked;
    if (s != Qt::Unchecked) some = true;
  }
  if (checked == item->childCount()) return Qt::Checked;
  return some ? Qt::PartiallyChecked : Qt::Unchecked;
}

}  // namespace

CFileTreeUI::CFileTreeUI(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setIconSize(QSize(20, 20));
  setUniformRowHeights(true);
  connect(this, &QTreeWidget::itemChanged, this, &CFileTreeUI::onItemChanged);
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            if (current) emit itemSelect(current);
          });
  connect(this, &QTreeWidget::itemExpanded, this, &CFileTreeUI::itemExpand);
  connect(this, &QTreeWidget::itemCollapsed, this, &CFileTreeUI::itemExpand);
}

QTreeWidgetItem* CFileTreeUI::addRow(QTreeWidgetItem* parent, const QString& text,
                                     const QString& name) {
  const bool was = updating_;
  updating_ = true;
  auto* item = new QTreeWidgetItem(QStringList{text});
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  SetState(item, Qt::Checked);
  if (!name.isEmpty()) item->setData(0, kNameRole, name);
  if (parent)
    parent->addChild(item);
  else
    addTopLevelItem(item);
  updating_ = was;
  return item;
}

QTreeWidgetItem* CFileTreeUI::nodeByName(const QString& name) const {
  for (QTreeWidgetItemIterator it(const_cast<CFileTreeUI*>(this)); *it; ++it)
    if ((*it)->data(0, kNameRole).toString() == name) return *it;
  return nullptr;
}

void CFileTreeUI::setChecked(QTreeWidgetItem* item, bool checked) {
  if (!item) return;
  // Setting the same state again still runs the propagation, as a click would.
  if ((item->checkState(0) == Qt::Checked) == checked && !isHalf(item))
    propagate(item, item->checkState(0));
  else
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void CFileTreeUI::setStateQuietly(QTreeWidgetItem* item, Qt::CheckState state) {
  if (!item || item->checkState(0) == state) return;
  const bool was = updating_;
  updating_ = true;
  SetState(item, state);
  updating_ = was;
}

void CFileTreeUI::onItemChanged(QTreeWidgetItem* item, int column) {
  if (updating_ || column != 0) return;
  Qt::CheckState state = item->checkState(0);
  if (item->data(0, kSeenStateRole).toInt() == static_cast<int>(state)) return;
  // A click on a half-checked row checks it fully (the half mark is cleared).
  if (state == Qt::PartiallyChecked) state = Qt::Checked;
  propagate(item, state);
}

void CFileTreeUI::propagate(QTreeWidgetItem* item, Qt::CheckState state) {
  updating_ = true;
  SetState(item, state);
  SetSubtree(item, state);
  for (QTreeWidgetItem* up = item->parent(); up; up = up->parent())
    SetState(up, StateFromChildren(up));
  updating_ = false;
  emit checkBoxSelectChanged(item);
}

}  // namespace kestrune
