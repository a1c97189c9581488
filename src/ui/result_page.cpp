// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/result_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QUrl>
#include <QItemSelectionModel>
#include <QLabel>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <optional>

#include "lang/display_text.h"
#include "lang/format.h"
#include "results/categories.h"
#include "results/folder_layout.h"
#include "ui/desktop_services.h"
#include "results/recovery_journal.h"
#include "results/scan_job_store.h"
#include "scan/scan_session.h"
#include "ui/destination_checks.h"
#include "ui/file_list_model.h"
#include "ui/file_tree_ui.h"
#include "ui/message_box.h"
#include "ui/preview_wnds.h"
#include "ui/process_wnds.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

constexpr int kTypeRole = Qt::UserRole + 3;    // normalised type of a result-tree row
constexpr int kNodeRole = Qt::UserRole + 4;    // index of a result-tree row's node (files)
constexpr int kOptionRole = Qt::UserRole + 5;  // the start-page option a type row is named from
constexpr int kKindRole = Qt::UserRole + 6;    // what a folder-view row is (FolderNode::Kind)
constexpr int kLetterRole = Qt::UserRole + 7;  // the volume of a folder-view row
// Results up to this many files are arranged by folder at once; larger ones on a worker.
constexpr size_t kFolderLayoutInline = 20000;

// Result-tree category rows: name, message id, category of categoryOf(), icon.
struct ResultCategory {
  const char *node, *msg, *category, *icon;
};
constexpr ResultCategory kResultCategories[] = {
    {"NodePhoto", "MSG0807", "photo", "photo"},   {"NodeAudio", "MSG0808", "audio", "music"},
    {"NodeVideo", "MSG0809", "video", "video"},   {"NodeOffice", "MSG0810", "document", "document"},
    {"NodeZip", "MSG0811", "archive", "archive"}, {"NodeOther", "MSG0812", "others", "other"}};

// Type-table section → result-tree category row.
constexpr std::pair<const char*, const char*> kSectionNodes[] = {
    {"FileTypePhoto", "NodePhoto"}, {"FileTypeAudio", "NodeAudio"},
    {"FileTypeVideo", "NodeVideo"}, {"FileTypeOffice", "NodeOffice"},
    {"FileTypeZip", "NodeZip"},     {"FileTypeOther", "NodeOther"}};

// The result-tree category row of a type option: the section the option sits in.
const char* NodeOfOption(const QWidget* option) {
  for (const QWidget* w = option; w; w = w->parentWidget())
    for (const auto& [section, node] : kSectionNodes)
      if (w->objectName() == section) return node;
  return "NodeOther";
}

// A type row's text: the type in the language's own words ("MP4 Files (3)", "MP4-Dateien
// (3)"); files without an extension have a row of their own. The start page's options carry
// English descriptions and are never shown, so the rows are not named from them.
QString TypeRowText(const std::string& type, const QCheckBox* option, size_t files) {
  (void)option;
  if (type == kNoExtensionType)
    return MsgFormat("MSG0816", {Msg("MSG0823").toStdString(), static_cast<int>(files)});
  return MsgFormat("MSG0815",
                   {QString::fromStdString(type).toUpper().toStdString(), static_cast<int>(files)});
}

// The list of the preview window: the rows of the file list as shown.
class ListPreview final : public IPreviewList {
 public:
  explicit ListPreview(const CFileListModel* model, const ResultSet* set)
      : model_(model), set_(set) {}
  size_t count() const override { return static_cast<size_t>(model_->rowCount()); }
  bool at(size_t i, IFileRecoveryParse*& engine, FoundFile& record) const override {
    if (i >= count() || !model_->record(static_cast<int>(i), record)) return false;
    engine = set_->engine(model_->setRow(static_cast<int>(i)));
    return engine != nullptr;
  }

 private:
  const CFileListModel* model_;
  const ResultSet* set_;
};

// The state a tree row shows, from its own files and the rows below it; nullopt when no file
// at all is under it (such a row does not make its parent half-checked).
std::optional<Qt::CheckState> RefreshState(
    CFileTreeUI* tree, QTreeWidgetItem* item,
    const std::function<std::pair<size_t, size_t>(QTreeWidgetItem*)>& own) {
  auto [checked, total] = own(item);
  bool any = checked > 0, all = checked == total, content = total > 0;
  for (int i = 0; i < item->childCount(); ++i)
    if (const auto s = RefreshState(tree, item->child(i), own)) {
      content = true;
      any = any || *s != Qt::Unchecked;
      all = all && *s == Qt::Checked;
    }
  const Qt::CheckState state = !content ? Qt::Unchecked
                               : all    ? Qt::Checked
                               : any    ? Qt::PartiallyChecked
                                        : Qt::Unchecked;
  tree->setStateQuietly(item, state);
  if (!content) return std::nullopt;
  return state;
}

}  // namespace

CResultPage::CResultPage(CMainWnd& window) : window_(window) {
  typeTree_ = Control<CFileTreeUI>(&window_, "TypeTree");
  folderTree_ = Control<CFileTreeUI>(&window_, "FolderTree");
  fileList_ = Control<QTreeView>(&window_, "FileList");
  listBox_ = Control<QCheckBox>(&window_, "ChkAllListSel");
  pane_ = Control<QTextBrowser>(&window_, "PreviewEdit");
  if (fileList_) {
    model_ = new CFileListModel(&window_);
    model_->setSource(&window_.found_, &window_.checked_);
    fileList_->setModel(model_);
    fileList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    fileList_->setSelectionMode(QAbstractItemView::SingleSelection);
    fileList_->setUniformRowHeights(true);  // a million rows are laid out without measuring each
    fileList_->setTextElideMode(Qt::ElideRight);
    fileList_->setWordWrap(false);
    QHeaderView* header = fileList_->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(CFileListModel::kCheck, QHeaderView::Fixed);
    header->setSectionResizeMode(CFileListModel::kName, QHeaderView::Stretch);
    // Fixed widths: measuring the contents would read every row of a million.
    header->resizeSection(CFileListModel::kCheck, 28);
    header->resizeSection(CFileListModel::kSize, 76);
    header->resizeSection(CFileListModel::kModified, 140);
    header->resizeSection(CFileListModel::kCreated, 140);
    header->resizeSection(CFileListModel::kPath, 80);
    header->resizeSection(CFileListModel::kType, 48);
    header->setMinimumSectionSize(28);
  }
  if (pane_) {
    pane_->setOpenLinks(false);
    // The pane's "play" link: audio and video are only played when asked.
    connect(pane_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
      if (url.toString() == kPlayLink) previewCurrent(true);
    });
  }
  if (folderTree_) folderTree_->setIconSize(QSize(18, 18));

  if (auto* b = Control<QAbstractButton>(&window_, "BtnRecover"))
    connect(b, &QAbstractButton::clicked, this, &CResultPage::recoverChecked);
  if (auto* b = Control<QAbstractButton>(&window_, "BtnTypeView"))
    connect(b, &QAbstractButton::toggled, this, [this](bool on) {
      if (on) showView(CMainWnd::kTypeView);
    });
  if (auto* b = Control<QAbstractButton>(&window_, "BtnFolderView"))
    connect(b, &QAbstractButton::toggled, this, [this](bool on) {
      if (on) showView(CMainWnd::kFolderView);
    });
  for (CFileTreeUI* tree : {typeTree_, folderTree_}) {
    if (!tree) continue;
    connect(tree, &CFileTreeUI::itemSelect, this, &CResultPage::showFilesOf);
    connect(tree, &CFileTreeUI::checkBoxSelectChanged, this, &CResultPage::onTreeChecked);
  }
  if (listBox_)
    connect(listBox_, &QAbstractButton::clicked, this, &CResultPage::onHeaderBoxClicked);
  if (fileList_) {
    connect(model_, &CFileListModel::rowChecked, this, [this] { refreshChecks(false); });
    connect(fileList_->header(), &QHeaderView::sectionClicked, this, &CResultPage::onHeaderClicked);
    connect(fileList_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { previewCurrent(); });
    connect(fileList_, &QAbstractItemView::activated, this,
            [this](const QModelIndex& index) { openPreviewWindow(index.row()); });
    fileList_->installEventFilter(this);  // Space ticks the current row
  }
}

void CResultPage::resultsReplaced() {
  if (model_) model_->setSource(&window_.found_, &window_.checked_);
}

void CResultPage::detach() {
  // The list's rows read the found files and their engines, which go before the child widgets.
  if (model_) model_->setSource(nullptr, nullptr);
}

void CResultPage::applyTexts() {
  if (!model_) return;
  model_->setHeaderTexts({QString(), MainText("FileName"), MainText("Size"),
                          MainText("ModifiedTime"), MainText("CreatedTime"), MainText("Path"),
                          MainText("Type")});
  model_->setContentTexts({MainText("ContentIncomplete"), MainText("ContentRebuilt"),
                           MainText("ContentFreeClusters"), MainText("ContentIncompleteTip"),
                           MainText("ContentRebuiltTip"), MainText("ContentFreeClustersTip"),
                           MainText("ContentOverwritten"), MainText("ContentOverwrittenTip")});
}

void CResultPage::renameRows() {
  if (window_.currentPage() == CMainWnd::kResultPage && typeTree_) {
    // The category rows with their counts (the window's texts name them without).
    for (const ResultCategory& c : kResultCategories)
      if (QTreeWidgetItem* node = typeTree_->nodeByName(c.node))
        node->setText(0, categoryRowText(c.msg, node));
    // The type rows, named from the start page's options (which have the new texts now).
    for (QTreeWidgetItemIterator it(typeTree_); *it; ++it) {
      const QVariant type = (*it)->data(0, kTypeRole), index = (*it)->data(0, kNodeRole);
      if (!type.isValid() || !index.isValid()) continue;
      const auto* option = qobject_cast<QCheckBox*>((*it)->data(0, kOptionRole).value<QObject*>());
      const QString text = TypeRowText(type.toString().toStdString(), option,
                                       typeNodes_[static_cast<size_t>(index.toInt())].rows.size());
      (*it)->setText(0, text);
      (*it)->setToolTip(0, text);
    }
  }
  if (folderTree_ && folderTreeBuilt_)
    for (QTreeWidgetItemIterator it(folderTree_); *it; ++it) {
      const QVariant kind = (*it)->data(0, kKindRole);
      if (!kind.isValid() || kind.toInt() == FolderNode::kFolder) continue;
      const QString text =
          kind.toInt() == FolderNode::kLoose
              ? Msg("MSG0817")
              : volumeRowText(static_cast<uint16_t>((*it)->data(0, kLetterRole).toInt()));
      (*it)->setText(0, text);
      (*it)->setToolTip(0, text);
    }
}

// ---- the trees ----------------------------------------------------------------------------

void CResultPage::build() {
  window_.checked_.reset(window_.found_.size());
  resultsReplaced();
  listNode_ = nullptr;
  sortDirection_.clear();
  if (fileList_) fileList_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  if (pane_) pane_->clear();
  folderTreeBuilt_ = false;
  folderNodes_.clear();
  if (folderTree_) folderTree_->clear();
  if (auto* tab = Control<QAbstractButton>(&window_, "TabRecover")) tab->setEnabled(true);
  window_.showPage(CMainWnd::kResultPage);
  buildTypeTree();
  // Every file starts unchecked; the summary says so.
  refreshChecks(true);
  if (view_ == CMainWnd::kFolderView) {
    showView(CMainWnd::kFolderView);
  } else if (typeTree_) {
    // The first type of the first category that has files is shown at once.
    for (const ResultCategory& c : kResultCategories) {
      QTreeWidgetItem* node = typeTree_->nodeByName(c.node);
      if (node && !node->isHidden() && node->childCount() > 0) {
        typeTree_->setCurrentItem(node->child(0));
        break;
      }
    }
  }
  if (fileList_ && model_->rowCount() > 0)
    fileList_->setCurrentIndex(model_->index(0, CFileListModel::kName));
  // The keyboard starts in the list: arrows move, Space ticks, Tab goes on to Recover.
  if (fileList_) fileList_->setFocus();
  window_.applyPageTexts();  // the count of what is listed, and of what the kinds leave out
  emit window_.resultsShown();
}

QString CResultPage::categoryRowText(const char* msg, const QTreeWidgetItem* node) const {
  size_t count = 0;
  for (int i = 0; i < node->childCount(); ++i)
    count +=
        typeNodes_[static_cast<size_t>(node->child(i)->data(0, kNodeRole).toInt())].rows.size();
  return MsgFormat("MSG0816", {Msg(msg).toStdString(), static_cast<int>(count)});
}

bool CResultPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fileList_ && event->type() == QEvent::KeyPress && model_) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
      const QModelIndex current = fileList_->currentIndex();
      if (current.isValid()) {
        const QModelIndex box = model_->index(current.row(), CFileListModel::kCheck);
        const bool on = box.data(Qt::CheckStateRole).toInt() != Qt::Checked;
        model_->setData(box, on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
      }
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void CResultPage::buildTypeTree() {
  typeNodes_.clear();
  if (!typeTree_) return;
  typeTree_->clear();
  const ResultSet& found = window_.found_;
  std::map<std::string, std::vector<uint32_t>> groups;
  for (uint32_t i = 0; i < found.size(); ++i) groups[NormalisedType(found.name(i))].push_back(i);
  std::map<std::string, QTreeWidgetItem*> nodes;
  for (const ResultCategory& c : kResultCategories) {
    QTreeWidgetItem* node = typeTree_->addRow(nullptr, Msg(c.msg), c.node);
    node->setIcon(0, SkinIcon(c.icon));
    nodes[c.node] = node;
  }
  const std::map<std::string, QCheckBox*>& selected = window_.selectedTypes();
  auto* other = Control<QCheckBox>(&window_, "OptOtherFileItem");
  QTreeWidgetItem* unknown = nullptr;
  listed_ = 0;
  for (auto& [type, rows] : groups) {
    if (rows.empty()) continue;
    // The type option that asked for this type; types nobody asked for count as other files
    // when those were asked for. Asked to list every kind, every type has its row, under
    // the category it belongs to.
    QCheckBox* option = nullptr;
    if (auto it = selected.find(type); it != selected.end()) option = it->second;
    if (!option || option == other) {
      if (!other || !other->isChecked()) {
        if (!option && !window_.showAllKinds_) continue;
      }
      option = other;
    }
    const char* nodeName = "NodeOther";
    if (option && option != other)
      nodeName = NodeOfOption(option);
    else if (window_.showAllKinds_)
      nodeName =
          kResultCategories[std::min<size_t>(static_cast<size_t>(found.row(rows.front()).category),
                                             std::size(kResultCategories) - 1)]
              .node;
    else if (!option)
      continue;
    const QString text = TypeRowText(type, option == other ? nullptr : option, rows.size());
    QTreeWidgetItem* parent = nodes[nodeName];
    listed_ += rows.size();
    QTreeWidgetItem* row = typeTree_->addRow(parent, text);
    // Named again from the option when the language changes.
    row->setData(0, kOptionRole, QVariant::fromValue<QObject*>(option == other ? nullptr : option));
    const QString iconFile = option ? option->property("iconFile").toString() : QString();
    const QIcon icon = iconFile.isEmpty() ? QIcon() : SkinFileIcon(":/skin/" + iconFile);
    row->setIcon(0, icon);
    row->setData(0, kTypeRole, QString::fromStdString(type));
    row->setData(0, kNodeRole, static_cast<int>(typeNodes_.size()));
    row->setToolTip(0, text);
    typeNodes_.push_back({std::move(rows), icon});
    if (type == kNoExtensionType) unknown = row;
  }
  // Files without an extension close the "Other" category.
  if (unknown && unknown->parent()) {
    QTreeWidgetItem* parent = unknown->parent();
    parent->takeChild(parent->indexOfChild(unknown));
    parent->addChild(unknown);
  }
  for (const ResultCategory& c : kResultCategories) {
    QTreeWidgetItem* node = nodes[c.node];
    node->setText(0, categoryRowText(c.msg, node));
    node->setHidden(node->childCount() == 0);
    node->setExpanded(true);
  }
}

QString CResultPage::volumeRowText(uint16_t letter) const {
  // An image file's volume by the file's name.
  for (const auto& e : window_.entries_)
    if (e->engine && e->target.driveLetter == letter && !e->imagePath.empty())
      return QFileInfo(Qs(e->imagePath)).fileName();
  return MsgFormat("MSG0818", {static_cast<int>(letter)});
}

bool CResultPage::buildFolderTree() {
  folderNodes_.clear();
  if (!folderTree_) return false;
  // A small result is arranged at once; a large one on a worker, with its progress window.
  std::vector<FolderNode> laid;
  if (window_.found_.size() < kFolderLayoutInline) {
    laid = LayOutFolders(window_.found_);
  } else {
    CFolderLayoutWnd layout(&window_, &window_.found_, &laid);
    if (layout.exec() != CPopUpWnd::kFinished) return false;
  }
  folderTreeBuilt_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  folderTree_->clear();
  const QIcon folderIcon = SkinIcon("folder"), driveIcon = SkinIcon("drive"),
              looseIcon = SkinIcon("other");
  // One top row per scanned volume, then a row per folder of the paths the engines give.
  std::vector<QTreeWidgetItem*> rows(laid.size(), nullptr);
  folderNodes_.reserve(laid.size());
  for (size_t n = 0; n < laid.size(); ++n) {
    FolderNode& node = laid[n];
    QString text;
    QIcon icon;
    switch (node.kind) {
      case FolderNode::kVolume:
        text = volumeRowText(node.driveLetter);
        icon = driveIcon;
        break;
      case FolderNode::kLoose:
        // Files found by their contents have no folder: they get a row of their own.
        text = Msg("MSG0817");
        icon = looseIcon;
        break;
      case FolderNode::kFolder:
        text = QString::fromStdString(node.name);
        icon = folderIcon;
        break;
    }
    QTreeWidgetItem* parent = node.parent >= 0 ? rows[static_cast<size_t>(node.parent)] : nullptr;
    QTreeWidgetItem* row = folderTree_->addRow(parent, text);
    row->setIcon(0, icon);
    row->setToolTip(0, text);
    row->setData(0, kNodeRole, static_cast<int>(folderNodes_.size()));
    row->setData(0, kKindRole, static_cast<int>(node.kind));
    row->setData(0, kLetterRole, static_cast<int>(node.driveLetter));
    folderNodes_.push_back({std::move(node.rows), icon});
    rows[n] = row;
  }
  // Folder rows first, then by name, as a file manager shows them.
  folderTree_->sortItems(0, Qt::AscendingOrder);
  for (size_t n = 0; n < laid.size(); ++n)
    if (laid[n].kind == FolderNode::kVolume) rows[n]->setExpanded(true);
  QApplication::restoreOverrideCursor();
  return true;
}

void CResultPage::showView(CMainWnd::ResultView view) {
  view_ = view;
  if (auto* b = Control<QAbstractButton>(
          &window_, view == CMainWnd::kTypeView ? "BtnTypeView" : "BtnFolderView");
      b && !b->isChecked())
    b->setChecked(true);
  if (auto* views = Control<QStackedWidget>(&window_, "ResultViews")) views->setCurrentIndex(view);
  CFileTreeUI* tree = view == CMainWnd::kTypeView ? typeTree_ : folderTree_;
  if (view == CMainWnd::kFolderView && !folderTreeBuilt_ && !buildFolderTree()) {
    // Arranging by folder was stopped: the type view stays.
    showView(CMainWnd::kTypeView);
    return;
  }
  refreshChecks(true);
  if (tree && tree->currentItem()) {
    showFilesOf(tree->currentItem());
  } else if (tree) {
    // The first row that lists files (a volume's own row may hold none).
    const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
      if (const QVariant i = (*it)->data(0, kNodeRole);
          i.isValid() && !nodes[static_cast<size_t>(i.toInt())].rows.empty()) {
        tree->setCurrentItem(*it);
        break;
      }
  }
}

void CResultPage::showFilesOf(QTreeWidgetItem* node) {
  if (!model_ || !node) return;
  CFileTreeUI* tree = qobject_cast<CFileTreeUI*>(node->treeWidget());
  if ((tree == typeTree_) != (view_ == CMainWnd::kTypeView)) return;
  const QVariant index = node->data(0, kNodeRole);
  if (!index.isValid()) return;  // a category row: nothing to list
  const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
  const Node& n = nodes[static_cast<size_t>(index.toInt())];
  listNode_ = node;
  if (pane_) pane_->clear();
  // A type's files share its icon; a folder's files show their own kinds.
  model_->setRows(n.rows, tree == typeTree_ ? n.icon : QIcon());
  sortDirection_.clear();
  fileList_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  if (listBox_) listBox_->setCheckState(node->checkState(0));
}

// ---- checks -------------------------------------------------------------------------------

void CResultPage::refreshChecks(bool listToo) {
  for (CFileTreeUI* tree : {typeTree_, folderTree_}) {
    if (!tree || (tree == folderTree_ && !folderTreeBuilt_)) continue;
    const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
    auto own = [&](QTreeWidgetItem* item) -> std::pair<size_t, size_t> {
      const QVariant index = item->data(0, kNodeRole);
      if (!index.isValid()) return {0, 0};
      const Node& n = nodes[static_cast<size_t>(index.toInt())];
      size_t checked = 0;
      for (uint32_t r : n.rows) checked += window_.checked_.has(r);
      return {checked, n.rows.size()};
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      RefreshState(tree, tree->topLevelItem(i), own);
  }
  if (listToo && model_) model_->checksChanged();
  // The header's box shows the list's state, half-checked too.
  if (listBox_) listBox_->setCheckState(listNode_ ? listNode_->checkState(0) : Qt::Unchecked);
  updateSummary();
}

void CResultPage::onTreeChecked(QTreeWidgetItem* node) {
  CFileTreeUI* tree = qobject_cast<CFileTreeUI*>(node->treeWidget());
  if (!tree) return;
  const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
  const bool on = node->checkState(0) != Qt::Unchecked;
  // The row's files and those of every row below it take its state.
  std::vector<QTreeWidgetItem*> stack{node};
  while (!stack.empty()) {
    QTreeWidgetItem* item = stack.back();
    stack.pop_back();
    if (const QVariant index = item->data(0, kNodeRole); index.isValid())
      for (uint32_t r : nodes[static_cast<size_t>(index.toInt())].rows)
        window_.checked_.set(window_.found_, r, on);
    for (int i = 0; i < item->childCount(); ++i) stack.push_back(item->child(i));
  }
  refreshChecks(true);
}

void CResultPage::onHeaderBoxClicked() {
  if (!listNode_ || !listBox_) return;
  CFileTreeUI* tree = qobject_cast<CFileTreeUI*>(listNode_->treeWidget());
  if (!tree) return;
  // Works as a click on the check box of the row the list shows, always processed: a half
  // or clear box checks every file of the list, a checked one clears them.
  tree->setChecked(listNode_, listNode_->checkState(0) != Qt::Checked);
}

void CResultPage::onHeaderClicked(int column) {
  if (!model_) return;
  if (column == CFileListModel::kCheck) {
    // The check-box column does not sort: the header shows the order the list still has.
    int shown = -1;
    for (const auto& [c, d] : sortDirection_)
      if (d != 0) shown = c;
    fileList_->header()->setSortIndicator(
        shown, shown >= 0 && sortDirection_[shown] < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
    return;
  }
  // Names, paths and types start ascending; sizes and times start with the largest, newest.
  // Every column turns round on the next click.
  int& dir = sortDirection_[column];
  const bool startsDescending = column == CFileListModel::kSize ||
                                column == CFileListModel::kModified ||
                                column == CFileListModel::kCreated;
  if (dir == 0)
    dir = startsDescending ? -1 : 1;
  else
    dir = -dir;
  for (auto& [c, d] : sortDirection_)
    if (c != column) d = 0;
  const Qt::SortOrder order = dir > 0 ? Qt::AscendingOrder : Qt::DescendingOrder;
  model_->sort(column, order);
  fileList_->header()->setSortIndicator(column, order);
  // The current row follows its file: it stays in sight, and so does what the pane shows.
  if (fileList_->currentIndex().isValid()) fileList_->scrollTo(fileList_->currentIndex());
}

void CResultPage::updateSummary() {
  auto* info = Control<QLabel>(&window_, "SelectedFileInfo");
  auto* recover = Control<QAbstractButton>(&window_, "BtnRecover");
  const CheckedFiles& checked = window_.checked_;
  const size_t n = checked.count();
  if (recover) recover->setEnabled(n > 0);
  if (!info) return;
  const std::string size = SizeText(checked.bytes()).toStdString();
  if (n == 0)
    info->setText(Msg("MSG0803"));
  else if (n == 1)
    info->setText(MsgFormat("MSG0814", {size}));
  else
    info->setText(MsgFormat("MSG0804", {size, static_cast<int>(n)}));
}

// ---- preview and recovery -----------------------------------------------------------------

void CResultPage::previewCurrent(bool play) {
  if (!previewEnabled_ || !fileList_ || !pane_) return;
  const QModelIndex current = fileList_->currentIndex();
  pane_->clear();
  FoundFile record;
  if (!current.isValid() || !model_->record(current.row(), record)) return;
  IFileRecoveryParse* engine = window_.found_.engine(model_->setRow(current.row()));
  if (engine) PreviewInPane(&window_, pane_, engine, record, play);
}

void CResultPage::openPreviewWindow(int viewRow) {
  if (!previewEnabled_ || !model_ || viewRow < 0 || viewRow >= model_->rowCount()) return;
  FoundFile record;
  if (!model_->record(viewRow, record)) return;
  IFileRecoveryParse* engine = window_.found_.engine(model_->setRow(viewRow));
  if (!engine) return;
  std::vector<std::string> devices;
  for (const TargetEntry* e : window_.scannedEntries())
    devices.push_back(e->imagePath.empty() ? e->target.devicePath : e->imagePath);
  ListPreview list(model_, &window_.found_);
  OpenPreviewWindow(&window_, engine, record, &list, static_cast<size_t>(viewRow), devices, pane_);
}

void CResultPage::recoverChecked() {
  if (window_.checked_.count() == 0) return;
  const QString chosen = window_.dialogs_.folder(&window_, Msg("MSG0806"));
  if (chosen.isEmpty()) return;
  std::string destination = chosen.toStdString();
  if (destination.size() > 1 && destination.back() == '/') destination.pop_back();
  // Writing onto the device the files are being recovered from can overwrite them.
  if (OnScannedDevice(DescribeDestination(destination), window_.scannedEntries()) &&
      CMessageBox::Ask(CMessageBox::kConfirm, &window_, "MSG0805") != CMessageBox::kOk)
    return;
  const bool keepFolders = view_ == CMainWnd::kFolderView;
  // An earlier recovery of these files into this folder that stopped before its end: going on
  // leaves what it recovered as it is, instead of writing "name(1)" copies beside it.
  RecoveryJournal journal;
  {
    std::vector<const TargetEntry*> entries;
    for (const TargetEntry* e : window_.scannedEntries()) entries.push_back(e);
    const std::string path =
        RecoveryJournalPath(entries, destination, keepFolders, ScanJobStore::Instance());
    journal.open(path);
    if (const size_t before = journal.earlierFiles();
        before > 0 &&
        CMessageBox::Ask(CMessageBox::kQuestion, &window_, "MSG0827", CMessageBox::kOk,
                         MsgFormat("MSG0827", {before})) != CMessageBox::kOk)
      journal.openFresh(path);
  }
  CRecoverProcessWnd recover(&window_, destination, &window_.found_, window_.checked_.rows(),
                             keepFolders);
  recover.useJournal(&journal);
  QElapsedTimer took;
  took.start();
  // A long recovery that ended while the user was elsewhere is told on the desktop.
  connect(&recover, &CRecoverProcessWnd::finished, this, [this, &took, &recover, destination] {
    const RecoverySummary& s = recover.summary();
    NotifyIfAway(&window_, took.elapsed(), MainText("RecoveryDone"),
                 MsgFormat("MSG1102", {s.done, s.total, s.done - s.failed, s.failed}) + "\n" +
                     Qs(destination));
  });
  recover.exec();
  emit window_.recoveryDone(recover.summary());
}

}  // namespace kestrune
