#include "ui/main_wnd.h"

#include <unistd.h>

#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTextBrowser>
#include <QTreeView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QLabel>
#include <QStackedWidget>
#include <QThread>
#include <QTreeWidget>

#include "app/app_settings.h"
#include "core/result_codes.h"
#include "app/device_access.h"
#include "ui/access_prompt.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "results/categories.h"
#include "scan/target_resolution.h"
#include "ui/assist_menu.h"
#include "ui/destination_checks.h"
#include "ui/device_monitor.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/message_box.h"
#include "ui/preview_wnds.h"
#include "ui/process_wnds.h"
#include "ui/skin.h"
#include "ui/texts.h"
#include "ui/window_messages.h"
#include "ui/wnd_shadow.h"

namespace kestrune {
namespace {

constexpr int kEntryRole = Qt::UserRole + 1;  // TargetEntry* of a partition row
constexpr int kDiskRole = Qt::UserRole + 2;   // disk number of a disk row
constexpr int kTypeRole = Qt::UserRole + 3;   // normalised type of a result-tree row
constexpr int kOptionRole = Qt::UserRole + 5; // the start-page option a type row is named from
constexpr int kKindRole = Qt::UserRole + 6;   // what a folder-view row is (FolderNode::Kind)
constexpr int kLetterRole = Qt::UserRole + 7; // the volume of a folder-view row
constexpr int kNodeRole = Qt::UserRole + 4;   // index of a result-tree row's node (files)
// Results up to this many files are arranged by folder at once; larger ones on a worker.
constexpr size_t kFolderLayoutInline = 20000;

// Category box → type-table section, in the order the sections are first applied.
constexpr std::pair<const char*, const char*> kCategories[] = {
    {"ChkPhoto", "FileTypePhoto"}, {"ChkMusic", "FileTypeAudio"},  {"ChkVideo", "FileTypeVideo"},
    {"ChkOffice", "FileTypeOffice"}, {"ChkArchive", "FileTypeZip"}, {"ChkOther", "FileTypeOther"}};
// Message ids of the category boxes' texts.
constexpr std::pair<const char*, const char*> kCategoryTexts[] = {
    {"ChkPhoto", "MSG1221"}, {"ChkMusic", "MSG1222"},   {"ChkVideo", "MSG1224"},
    {"ChkOffice", "MSG1223"}, {"ChkArchive", "MSG1225"}, {"ChkOther", "MSG1226"},
    {"ChkRecoverAll", "MSG1220"}};
// Result-tree category rows: name, message id, category of categoryOf(), icon.
struct ResultCategory {
  const char *node, *msg, *category, *icon;
};
constexpr ResultCategory kResultCategories[] = {
    {"NodePhoto", "MSG0807", "photo", "photo"},       {"NodeAudio", "MSG0808", "audio", "music"},
    {"NodeVideo", "MSG0809", "video", "video"},       {"NodeOffice", "MSG0810", "document", "document"},
    {"NodeZip", "MSG0811", "archive", "archive"},     {"NodeOther", "MSG0812", "others", "other"}};

// Type-table section → result-tree category row.
constexpr std::pair<const char*, const char*> kSectionNodes[] = {
    {"FileTypePhoto", "NodePhoto"}, {"FileTypeAudio", "NodeAudio"}, {"FileTypeVideo", "NodeVideo"},
    {"FileTypeOffice", "NodeOffice"}, {"FileTypeZip", "NodeZip"}, {"FileTypeOther", "NodeOther"}};
// The mode buttons and the message ids of their hover texts.
constexpr std::pair<const char*, const char*> kModeButtons[] = {
    {"BtnDeletedRecovery", "MSG0101"}, {"BtnFormattedRecovery", "MSG0102"},
    {"BtnDeepRecovery", "MSG0103"}, {"BtnCreateImageMode", "MSG0104"}};

QString MainText(const char* key) { return SectionText("MainWnd", key); }

// The result-tree category row of a type option: the section the option sits in.
const char* NodeOfOption(const QWidget* option) {
  for (const QWidget* w = option; w; w = w->parentWidget())
    for (const auto& [section, node] : kSectionNodes)
      if (w->objectName() == section) return node;
  return "NodeOther";
}

// The list of the preview window: the rows of the file list as shown.
class ListPreview final : public IPreviewList {
 public:
  explicit ListPreview(const CFileListModel* model, const ResultSet* set) : model_(model), set_(set) {}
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

// The type options of a type-table section: every check box of every row after the first.
std::vector<QCheckBox*> OptionsOf(QWidget* section) {
  std::vector<QCheckBox*> out;
  if (!section) return out;
  const auto rows = section->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  bool first = true;
  for (QWidget* row : rows) {
    if (qobject_cast<QCheckBox*>(row)) continue;
    if (first) {
      first = false;
      continue;
    }
    for (QCheckBox* box : row->findChildren<QCheckBox*>()) out.push_back(box);
  }
  return out;
}

QString RowName(const ScanTarget& t) {
  QString device = Qs(t.devicePath);
  device = device.mid(device.lastIndexOf('/') + 1);
  QString text;
  if (t.kind == TargetKind::kGap)
    text = MainText("GapRow");
  else if (t.kind == TargetKind::kWholeDisk && t.fsName.empty())
    text = MainText("WholeDiskRow");
  else
    text = device;
  if (!t.label.empty()) text += "  " + Qs(t.label);
  if (!t.mountPoint.empty()) text += "  (" + Qs(t.mountPoint) + ")";
  return text;
}

}  // namespace

CMainWnd::CMainWnd(SystemRoots roots, QWidget* parent) : QWidget(parent), targets_(std::move(roots)) {
  setObjectName("FileRecoveryWnd");
  setWindowTitle("Kestrune");
  setWindowIcon(SkinIcon("kestrune"));
  const DesktopSettings& settings = DesktopSettings::Instance();
  form_ = LoadSkin("MainWnd", this, settings.skinFolder);
  setMinimumSize(QSize(1000, 650).expandedTo(minimumSize()));
  resize(1000, 650);
  findControls();
  menu_ = new CAssistMenu(this, this);
  monitor_ = new CDeviceMonitor(this);
  for (QTimer* t : {&arrival_, &removal_}) {
    t->setSingleShot(true);
    t->setInterval(kDeviceTimerMs);
    connect(t, &QTimer::timeout, this, &CMainWnd::onDeviceTimer);
  }
  connect(monitor_, &CDeviceMonitor::deviceArrived, this, [this] { onDeviceEvent(kArrivalTimer); });
  connect(monitor_, &CDeviceMonitor::deviceRemoved, this, [this] { onDeviceEvent(kRemovalTimer); });
  connect(monitor_, &CDeviceMonitor::deviceChanged, this, [this] {
    // A medium that came or went: both lists of changes are looked at.
    arrivalPending_ = true;
    onDeviceEvent(kRemovalTimer);
  });
  monitor_->start();
  if (settings.frameless) {
    setWindowFlag(Qt::FramelessWindowHint);
    shadow_ = new CWndShadow(this);
    shadow_->setSize(4);
    shadow_->setPosition(0, 0);
    shadow_->setColor(QColor(0x2D, 0x2D, 0x2D));
    // The window draws its own chrome: the title strip moves it, its buttons are shown.
    for (const char* name : {"minbtn", "maxbtn", "closebtn"})
      if (QWidget* b = Control(this, name)) b->setVisible(true);
    for (const char* name : {"ToolBar1", "ToolBar2"})
      if (QWidget* strip = Control(this, name)) strip->installEventFilter(this);
  }
  dialogs_.folder = [](QWidget* owner, const QString& title) {
    return QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
  };
  dialogs_.openFile = [](QWidget* owner, const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(owner, title, QString(), filter);
  };
  dialogs_.saveFile = [](QWidget* owner, const QString& title, const QString& proposed, const QString& filter) {
    // The dialog itself asks before an existing file is replaced.
    return QFileDialog::getSaveFileName(owner, title, proposed, filter);
  };
  wireControls();
  applyTexts();
  fillDiskList(kFresh);
  for (const auto& [box, section] : categories_) applySection(section, box->isChecked());
  showPage(kStartPage);
}

CMainWnd::~CMainWnd() {
  // The list's rows read the found files and their engines, which go before the child widgets.
  if (model_) model_->setSource(nullptr, nullptr);
  delete shadow_;  // a top-level window of its own
  if (refreshThread_) {  // an enumeration still running: it ends on its own
    refreshThread_->wait();
    delete refreshThread_;
  }
}

void CMainWnd::findControls() {
  pages_ = Control<QStackedWidget>(this, "TabPage");
  // The type page holds data only; its size must not widen the window.
  if (QWidget* types = Control(this, "TypePage")) types->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  diskList_ = Control<CDiskListUI>(this, "DiskList");
  typeTree_ = Control<CFileTreeUI>(this, "TypeTree");
  folderTree_ = Control<CFileTreeUI>(this, "FolderTree");
  fileList_ = Control<QTreeView>(this, "FileList");
  listBox_ = Control<QCheckBox>(this, "ChkAllListSel");
  pane_ = Control<QTextBrowser>(this, "PreviewEdit");
  all_ = Control<QCheckBox>(this, "ChkRecoverAll");
  for (const auto& [box, section] : kCategories)
    if (auto* b = Control<QCheckBox>(this, box)) categories_.push_back({b, Control(this, section)});
  // Volume labels come from the disk: shown as they are, never read as markup.
  for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6"})
    if (auto* l = Control<QLabel>(this, name)) l->setTextFormat(Qt::PlainText);
  if (diskList_) {
    diskList_->setHeaderLabels({QString(), QString(), QString()});
    diskList_->header()->hide();
  }
  if (fileList_) {
    model_ = new CFileListModel(this);
    model_->setSource(&found_, &checked_);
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
  if (pane_) pane_->setOpenLinks(false);
  if (folderTree_) folderTree_->setIconSize(QSize(18, 18));
}

void CMainWnd::wireControls() {
  if (auto* b = Control<QAbstractButton>(this, "BtnAssist")) {
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      menu_->refresh();
      menu_->popup(b->mapToGlobal(QPoint(0, b->height())));
    });
  }
  if (auto* b = Control<QAbstractButton>(this, "BtnStart"))
    connect(b, &QAbstractButton::clicked, this, [this] { chooseMode(kScanMode, false); });
  // The mode buttons: deleted files only (the fast engines), the complete scan twice (a
  // formatted partition and the deep scan both sweep the whole volume), and image mode.
  const int modes[] = {static_cast<int>(kModeDeleted), static_cast<int>(kModeFormatted),
                       static_cast<int>(kModeFormatted), -1};
  for (size_t i = 0; i < std::size(kModeButtons); ++i)
    if (auto* b = Control<QAbstractButton>(this, kModeButtons[i].first)) {
      const int mode = modes[i];
      connect(b, &QAbstractButton::clicked, this,
              [this, mode] { mode < 0 ? chooseMode(scanMode_, true) : chooseMode(mode, false); });
      b->installEventFilter(this);  // the hover text
    }
  if (auto* b = Control<QAbstractButton>(this, "BtnLoadImage"))
    connect(b, &QAbstractButton::clicked, this, &CMainWnd::loadImage);
  if (auto* b = Control<QAbstractButton>(this, "BtnCreateImage"))
    connect(b, &QAbstractButton::clicked, this, &CMainWnd::createImage);
  if (auto* b = Control<QAbstractButton>(this, "BtnRecover"))
    connect(b, &QAbstractButton::clicked, this, &CMainWnd::recoverChecked);
  if (auto* b = Control<QAbstractButton>(this, "BtnTypeView"))
    connect(b, &QAbstractButton::toggled, this, [this](bool on) { if (on) showResultView(kTypeView); });
  if (auto* b = Control<QAbstractButton>(this, "BtnFolderView"))
    connect(b, &QAbstractButton::toggled, this, [this](bool on) { if (on) showResultView(kFolderView); });
  if (auto* b = Control<QAbstractButton>(this, "BtnPrev"))
    connect(b, &QAbstractButton::clicked, this, [this] {
      if (currentPage() == kDiskPage) showPage(kStartPage);
      else if (currentPage() == kResultPage)
        if (auto* tab = Control<QAbstractButton>(this, "TabScan")) tab->click();
    });
  if (auto* b = Control<QAbstractButton>(this, "BtnScan"))
    connect(b, &QAbstractButton::clicked, this, &CMainWnd::startScan);
  if (auto* tab = Control<QAbstractButton>(this, "TabScan"))
    connect(tab, &QAbstractButton::toggled, this, [this](bool on) { if (on) showPage(kDiskPage); });
  if (auto* tab = Control<QAbstractButton>(this, "TabRecover"))
    connect(tab, &QAbstractButton::toggled, this, [this](bool on) { if (on) showPage(kResultPage); });
  if (auto* b = Control<QAbstractButton>(this, "minbtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showMinimized);
  if (auto* b = Control<QAbstractButton>(this, "maxbtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showMaximized);
  if (auto* b = Control<QAbstractButton>(this, "restorebtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showNormal);
  if (auto* b = Control<QAbstractButton>(this, "closebtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::close);
  for (const auto& [box, section] : categories_) {
    QCheckBox* b = box;
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      applyCategory(b);
      updateParentBox();
      updateStartButton();
    });
  }
  if (all_) {
    connect(all_, &QAbstractButton::clicked, this, [this] {
      // The parent box sets all children: a click on a half or clear box checks them all.
      const bool on = all_->checkState() != Qt::Unchecked;
      all_->setCheckState(on ? Qt::Checked : Qt::Unchecked);
      for (const auto& [box, section] : categories_) box->setChecked(on);
      for (const auto& [box, section] : categories_) applySection(section, box->isChecked());
      updateStartButton();
    });
  }
  if (diskList_) {
    connect(diskList_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* row, QTreeWidgetItem*) { onRowSelected(row); });
    connect(diskList_, &CListExUI::itemDoubleClick, this, &CMainWnd::onRowDoubleClicked);
    connect(diskList_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* row, int) {
      // Enter on a row: a disk row opens or closes, a partition row is scanned.
      onRowDoubleClicked(row);
    });
  }
  for (CFileTreeUI* tree : {typeTree_, folderTree_}) {
    if (!tree) continue;
    connect(tree, &CFileTreeUI::itemSelect, this, &CMainWnd::showFilesOf);
    connect(tree, &CFileTreeUI::checkBoxSelectChanged, this, &CMainWnd::onTreeChecked);
  }
  if (listBox_) connect(listBox_, &QAbstractButton::clicked, this, &CMainWnd::onHeaderBoxClicked);
  if (fileList_) {
    connect(model_, &CFileListModel::rowChecked, this, &CMainWnd::onRowChecked);
    connect(fileList_->header(), &QHeaderView::sectionClicked, this, &CMainWnd::onHeaderClicked);
    connect(fileList_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { previewCurrent(); });
    connect(fileList_, &QAbstractItemView::activated, this,
            [this](const QModelIndex& index) { openPreviewWindow(index.row()); });
  }
}

void CMainWnd::applyTexts() {
  LocalizeControls(this, "MainWnd");
  if (auto* l = Control<QLabel>(this, "LblProductName")) l->setText(Msg("MSG1209"));
  if (model_)
    model_->setHeaderTexts({QString(), MainText("FileName"), MainText("Size"), MainText("ModifiedTime"),
                            MainText("CreatedTime"), MainText("Path"), MainText("Type")});
  if (imageGroup_) imageGroup_->setText(CDiskListUI::kName, MainText("ImageFile"));
  for (const auto& [name, id] : kModeButtons)
    if (auto* b = Control<QAbstractButton>(this, name)) b->setToolTip(Msg(id));
  for (const auto& [box, id] : kCategoryTexts)
    if (auto* b = Control<QAbstractButton>(this, box)) b->setText(Msg(id));
  if (auto* b = Control<QAbstractButton>(this, "BtnStart")) b->setText(Msg("MSG1219"));
  // Disk rows carry a message text too.
  for (const auto& [disk, row] : diskRows_)
    row->setText(CDiskListUI::kName, diskRowText(disk, targets_.isRemovable(disk)));
  for (QTreeWidgetItemIterator it(diskList_); diskList_ && *it; ++it)
    if (TargetEntry* e = entryOf(*it)) (*it)->setText(CDiskListUI::kName, RowName(e->target));
}

void CMainWnd::applyPageTexts() {
  auto* txt1 = Control<QLabel>(this, "Txt1");
  auto* txt2 = Control<QLabel>(this, "Txt2");
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  auto colour = [dark](QColor c) { return (dark ? c.lighter(190) : c).name(); };
  if (currentPage() == kDiskPage) {
    if (auto* tab = Control<QAbstractButton>(this, "TabScan")) tab->setText(Msg(imageMode_ ? "MSG0211" : "MSG0503"));
    if (txt1) {
      txt1->setText(Msg(imageMode_ ? "MSG0212" : "MSG0501"));
      txt1->setStyleSheet("color: " + colour(QColor(0x00, 0x89, 0xBE)));
    }
    if (txt2) txt2->setText(Msg(imageMode_ ? "MSG0213" : "MSG0502"));
  } else if (currentPage() == kResultPage) {
    if (txt1) {
      txt1->setText(Msg("MSG0801"));
      txt1->setStyleSheet("color: " + colour(QColor(0x31, 0x6D, 0x1E)));
    }
    // One file is "1 file was found", not "1 files".
    if (txt2)
      txt2->setText(found_.size() == 1 ? Msg("MSG0813")
                                       : MsgFormat("MSG0802", {std::to_string(found_.size())}));
    updateSummary();
  }
}

void CMainWnd::showPage(Page page) {
  auto show = [this](const char* name, bool on) {
    if (QWidget* w = Control(this, name)) w->setVisible(on);
  };
  if (!pages_) return;
  switch (page) {
    case kStartPage:
      for (const char* n : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2"}) show(n, false);
      show("SubBar1", true);
      show("SubBar2", false);
      pages_->setCurrentIndex(kStartPage);
      if (auto* b = Control(this, "BtnStart")) b->setFocus();
      break;
    case kDiskPage:
      // Image mode copies instead of scanning: no scan, no result tab.
      show("BtnScan", !imageMode_);
      show("BtnRecover", false);
      show("TabRecover", !imageMode_);
      show("BtnLoadImage", !imageMode_);
      show("BtnCreateImage", imageMode_);
      show("ChkSkipBad", imageMode_);
      if (auto* tab = Control<QAbstractButton>(this, "TabScan"))
        tab->setIcon(SkinIcon(imageMode_ ? "create_image" : "scan"));
      for (const char* n : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) show(n, true);
      show("SubBar1", false);
      show("SelectedFileInfo", false);
      if (auto* logo = Control<QLabel>(this, "ToolBar2Logo"))
        logo->setPixmap(SkinIcon(imageMode_ ? "create_image" : "scan").pixmap(44, 44));
      pages_->setCurrentIndex(kDiskPage);
      if (auto* tab = Control<QAbstractButton>(this, "TabScan"); tab && !tab->isChecked())
        tab->setChecked(true);
      applyPageTexts();
      if (diskList_) diskList_->setFocus();
      break;
    case kResultPage:
      show("BtnScan", false);
      show("BtnLoadImage", false);
      show("BtnCreateImage", false);
      show("BtnRecover", true);
      show("SelectedFileInfo", true);
      if (auto* logo = Control<QLabel>(this, "ToolBar2Logo"))
        logo->setPixmap(SkinIcon("recover").pixmap(44, 44));
      pages_->setCurrentIndex(kResultPage);
      if (auto* tab = Control<QAbstractButton>(this, "TabRecover"); tab && !tab->isChecked())
        tab->setChecked(true);
      applyPageTexts();
      break;
    case kTypePage:
      break;  // never shown: it holds the table of file types
  }
}

CMainWnd::Page CMainWnd::currentPage() const {
  return pages_ ? static_cast<Page>(pages_->currentIndex()) : kStartPage;
}

// ---- categories ---------------------------------------------------------------------------

void CMainWnd::applySection(QWidget* section, bool checked) {
  for (QCheckBox* option : OptionsOf(section)) {
    for (const QString& ext : option->property("userData").toString().split('|', Qt::SkipEmptyParts)) {
      if (checked)
        selectedTypes_[ext.toStdString()] = option;  // the option added last wins
      else
        selectedTypes_.erase(ext.toStdString());  // for every option that shares it
    }
  }
}

void CMainWnd::applyCategory(QCheckBox* box) {
  for (const auto& [b, section] : categories_)
    if (b == box) applySection(section, box->isChecked());
}

void CMainWnd::updateParentBox() {
  if (!all_) return;
  int checked = 0;
  for (const auto& [box, section] : categories_) checked += box->isChecked();
  all_->setCheckState(checked == 0 ? Qt::Unchecked
                      : checked == static_cast<int>(categories_.size()) ? Qt::Checked
                                                                        : Qt::PartiallyChecked);
}

void CMainWnd::updateStartButton() {
  bool any = false;
  for (const auto& [box, section] : categories_) any = any || box->isChecked();
  if (auto* b = Control(this, "BtnStart")) b->setEnabled(any);
}

std::string CMainWnd::extensionPattern() const {
  SelectedTypes selected;
  for (const auto& [ext, option] : selectedTypes_) selected.push_back({ext, 0});
  return typePattern(selected);
}

// ---- disk list ----------------------------------------------------------------------------

QString CMainWnd::diskRowText(uint32_t diskNumber, bool removable) const {
  const std::string& word =
      CLanguageManager::Instance().text("Messages", removable ? "MSG0202" : "MSG0201");
  return Qs(FormatText("%s %d", {word, static_cast<int>(diskNumber + 1)}));
}

void CMainWnd::addTarget(const ScanTarget& target, bool selectIfRemovable) {
  if (!diskList_) return;
  auto entry = std::make_unique<TargetEntry>();
  entry->target = target;
  QTreeWidgetItem*& diskRow = diskRows_[target.diskNumber];
  const bool removable = targets_.isRemovable(target.diskNumber);
  if (!diskRow) {
    diskRow = diskList_->addNode(nullptr, {diskRowText(target.diskNumber, removable), QString(), QString()});
    diskRow->setIcon(0, SkinIcon(removable ? "removable_drive" : "physical_drive"));
    diskRow->setData(0, kDiskRole, target.diskNumber);
    if (const DiskInfo* d = targets_.disk(target.diskNumber)) {
      diskRow->setText(CDiskListUI::kSize, Qs(FormatSize(static_cast<int64_t>(d->sizeBytes))));
      diskRow->setToolTip(0, Qs(d->devicePath + (d->model.empty() ? "" : "  " + d->model)));
    }
  }
  QTreeWidgetItem* row = diskList_->addNode(
      diskRow, {RowName(target), Qs(target.fsName), Qs(FormatSize(static_cast<int64_t>(target.totalBytes)))});
  row->setIcon(0, SkinIcon(removable ? "drive_usb" : "drive"));
  row->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
  row->setToolTip(0, Qs(target.devicePath));
  entries_.push_back(std::move(entry));
  if (selectIfRemovable && removable && !scanning_) diskList_->setCurrentItem(row);
}

void CMainWnd::fillDiskList(DiskListMode mode) {
  if (!diskList_) return;
  targets_.refresh();
  applyTargets(mode);
}

void CMainWnd::applyTargets(DiskListMode mode) {
  if (mode == kRemove) {
    // A disk row goes when one of its targets (disk number and start) is no longer listed.
    std::vector<uint32_t> gone;
    std::vector<ScanTarget> now;
    targets_.allTargets(&now);
    for (const ScanTarget& was : lastEnumeration_) {
      const bool still = std::any_of(now.begin(), now.end(), [&](const ScanTarget& t) {
        return t.diskNumber == was.diskNumber && t.start == was.start;
      });
      if (!still && diskRows_.count(was.diskNumber) &&
          std::find(gone.begin(), gone.end(), was.diskNumber) == gone.end())
        gone.push_back(was.diskNumber);
    }
    for (uint32_t disk : gone) removeDisk(disk);
    lastEnumeration_ = std::move(now);
    emit diskListChanged();
    return;
  }
  if (mode == kFresh) {
    diskList_->removeAll();
    diskRows_.clear();
    entries_.clear();
    lastScanEntry_ = nullptr;
    imageGroup_ = nullptr;  // image rows go with the fresh list
  }
  std::map<uint32_t, bool> hadRow;
  for (const auto& [disk, row] : diskRows_) hadRow[disk] = true;
  targets_.rewind();
  ScanTarget t;
  while (targets_.nextTarget(&t)) {
    if (!targets_.isRemovable(t.diskNumber)) continue;  // only removable and USB disks
    if (mode == kAdd && hadRow.count(t.diskNumber)) continue;
    addTarget(t, mode == kAdd);
  }
  // A removal still waiting for the end of a scan keeps the enumeration it compares with.
  if (!deferredRemoval_) {
    lastEnumeration_.clear();
    targets_.allTargets(&lastEnumeration_);
  }
  emit diskListChanged();
}

void CMainWnd::removeDisk(uint32_t diskNumber) {
  QTreeWidgetItem* row = diskRows_[diskNumber];
  diskRows_.erase(diskNumber);
  std::vector<const TargetEntry*> doomed;
  for (int i = 0; row && i < row->childCount(); ++i) doomed.push_back(entryOf(row->child(i)));
  // A descriptor UDisks2 gave for the disk goes with it.
  for (const TargetEntry* e : doomed)
    if (e && e->imagePath.empty())
      CDeviceAccess::Instance().forget(Qs(e->target.diskDevicePath.empty() ? e->target.devicePath
                                                                           : e->target.diskDevicePath));
  diskList_->removeNode(row);
  // The entries go with their rows, and their engines with them.
  std::erase_if(entries_, [&](const std::unique_ptr<TargetEntry>& e) {
    return std::find(doomed.begin(), doomed.end(), e.get()) != doomed.end();
  });
  if (std::find(doomed.begin(), doomed.end(), lastScanEntry_) != doomed.end()) lastScanEntry_ = nullptr;
}

TargetEntry* CMainWnd::entryOf(const QTreeWidgetItem* row) const {
  if (!row) return nullptr;
  return reinterpret_cast<TargetEntry*>(row->data(0, kEntryRole).value<quintptr>());
}

std::vector<TargetEntry*> CMainWnd::entriesOfRow(QTreeWidgetItem* row, bool withEngineOnly) const {
  std::vector<TargetEntry*> out;
  if (!row) return out;
  if (TargetEntry* e = entryOf(row)) {
    if (!withEngineOnly || e->engine) out.push_back(e);
    return out;
  }
  for (int i = 0; i < row->childCount(); ++i)
    if (TargetEntry* e = entryOf(row->child(i)); e && (!withEngineOnly || e->engine)) out.push_back(e);
  return out;
}

void CMainWnd::selectDefaultRow() {
  if (!diskList_) return;
  std::vector<QTreeWidgetItem*> rows;
  for (QTreeWidgetItemIterator it(diskList_); *it; ++it) rows.push_back(*it);
  for (QTreeWidgetItem* row : rows)
    if (TargetEntry* e = entryOf(row); e && targets_.isRemovable(e->target.diskNumber)) {
      diskList_->setCurrentItem(row);
      return;
    }
  if (rows.size() >= 2) diskList_->setCurrentItem(rows[1]);
}

void CMainWnd::onRowSelected(QTreeWidgetItem* row) {
  TargetEntry* e = entryOf(row);
  if (!e) return;  // a disk row: its partitions have the details
  partitionSelected_ = true;
  const ScanTarget& t = e->target;
  auto text = [](const char* id) -> const std::string& {
    return CLanguageManager::Instance().text("Messages", id);
  };
  auto set = [this](const char* label, const std::string& value) {
    if (auto* l = Control<QLabel>(this, label)) l->setText(Qs(value));
  };
  // Linux has no drive letters: the running number, and the device's name beside it.
  const std::string device = t.devicePath.substr(t.devicePath.find_last_of('/') + 1);
  set("Label1", FormatText("%s %d", {text("MSG0203"), static_cast<int>(t.driveLetter)}) +
                    (device.empty() ? "" : "  (" + device + ")"));
  set("Label2", t.label.empty() ? text("MSG0204") : FormatText("%s %s", {text("MSG0204"), t.label}));
  set("Label3", FormatText("%s %s", {text("MSG0205"), t.fsName}));
  set("Label4", FormatText("%s %s", {text("MSG0206"), FormatSize(static_cast<int64_t>(t.totalBytes))}));
  set("Label5", FormatText("%s %s", {text("MSG0207"), FormatSize(static_cast<int64_t>(t.usedBytes))}));
  set("Label6", FormatText("%s %s", {text("MSG0208"), FormatSize(static_cast<int64_t>(t.freeBytes))}));
}

void CMainWnd::onRowDoubleClicked(QTreeWidgetItem* row) {
  if (!row) return;
  if (!entryOf(row)) {
    if (row->childCount() > 0) diskList_->setNodeExpanded(row, !row->isExpanded());
    return;
  }
  if (!imageMode_) startScan();  // in image mode a double click only selects
}

// ---- scan ---------------------------------------------------------------------------------

bool CMainWnd::checkReadable(const std::vector<TargetEntry*>& targets) {
  // The engines read the disk a partition is on; image files need no rights.
  QStringList devices;
  for (TargetEntry* e : targets)
    if (e->imagePath.empty() && !e->target.devicePath.empty())
      devices << Qs(e->target.diskDevicePath.empty() ? e->target.devicePath
                                                     : e->target.diskDevicePath);
  // Devices this user may not read are asked of UDisks2 without blocking this thread; the
  // scan starts again once their descriptors have come.
  return EnsureDeviceAccess(CDeviceAccess::Instance(), this, devices, [this] { startScan(); });
}

void CMainWnd::startScan() {
  QTreeWidgetItem* row = diskList_ ? diskList_->currentItem() : nullptr;
  if (!partitionSelected_ || !row) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0505"));
    return;
  }
  if (lastScanEntry_ && lastScanEntry_->engine) lastScanEntry_->engine.reset();
  std::vector<TargetEntry*> targets = entriesOfRow(row, false);
  if (targets.empty()) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0505"));
    return;
  }
  if (!checkReadable(targets)) return;
  lastScanEntry_ = targets.back();
  scanning_ = true;
  busy_ = true;
  CScanProcessWnd scan(this, targets, static_cast<uint32_t>(scanMode_));
  const int code = scan.exec();
  scanning_ = false;
  endBusy();
  if (code == CPopUpWnd::kCouldNotStart)
    CMessageBox::Show(CMessageBox::kWarning, this, Msg("MSG0504"));
}

void CMainWnd::afterScan() {
  bool any = false;
  for (const auto& e : entries_) any = any || e->engine != nullptr;
  if (!any || !diskList_) return;
  found_ = ResultSet();
  checked_.reset(0);
  model_->setSource(&found_, &checked_);
  if (!diskList_->currentItem() && diskList_->topLevelItemCount() > 0)
    diskList_->setCurrentItem(diskList_->topLevelItem(0));
  std::vector<TargetEntry*> engines = entriesOfRow(diskList_->currentItem(), true);
  busy_ = true;
  CSearchProcessWnd collect(this, engines, extensionPattern(), &found_);
  collect.exec();
  endBusy();
}

void CMainWnd::endBusy() {
  busy_ = false;
  if (deferredRemoval_) {
    deferredRemoval_ = false;
    applyTargets(kRemove);
  }
}

// ---- result page (what was found) ---------------------------------------------------------

void CMainWnd::buildResultPage() {
  checked_.reset(found_.size());
  model_->setSource(&found_, &checked_);
  listNode_ = nullptr;
  sortDirection_.clear();
  if (fileList_) fileList_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  if (pane_) pane_->clear();
  folderTreeBuilt_ = false;
  folderNodes_.clear();
  if (folderTree_) folderTree_->clear();
  if (auto* tab = Control<QAbstractButton>(this, "TabRecover")) tab->setEnabled(true);
  showPage(kResultPage);
  buildTypeTree();
  // Every file starts unchecked; the summary says so.
  refreshChecks(true);
  if (view_ == kFolderView) {
    showResultView(kFolderView);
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
  if (fileList_ && model_->rowCount() > 0) fileList_->setCurrentIndex(model_->index(0, CFileListModel::kName));
  emit resultsShown();
}

namespace {

// A type row's text: the option's name up to the blank before its first "(" ("JPG/JPEG
// (.jpg .jpeg)"), or for a type no option asked for (an other file), the type itself.
QString TypeRowText(const std::string& type, const QCheckBox* option, size_t files) {
  if (!option)
    return MsgFormat("MSG0815", {QString::fromStdString(type).toUpper().toStdString(), static_cast<int>(files)});
  const QString shown = option->text();
  const int open = static_cast<int>(shown.indexOf('('));
  const QString name = open > 0 ? shown.left(open - 1) : shown;
  return MsgFormat("MSG0816", {name.toStdString(), static_cast<int>(files)});
}

}  // namespace

QString CMainWnd::categoryRowText(const char* msg, const QTreeWidgetItem* node) const {
  size_t count = 0;
  for (int i = 0; i < node->childCount(); ++i)
    count += typeNodes_[static_cast<size_t>(node->child(i)->data(0, kNodeRole).toInt())].rows.size();
  return MsgFormat("MSG0816", {Msg(msg).toStdString(), static_cast<int>(count)});
}

void CMainWnd::buildTypeTree() {
  typeNodes_.clear();
  if (!typeTree_) return;
  typeTree_->clear();
  std::map<std::string, std::vector<uint32_t>> groups;
  for (uint32_t i = 0; i < found_.size(); ++i) groups[normalisedType(found_.name(i))].push_back(i);
  std::map<std::string, QTreeWidgetItem*> nodes;
  for (const ResultCategory& c : kResultCategories) {
    QTreeWidgetItem* node = typeTree_->addRow(nullptr, Msg(c.msg), c.node);
    node->setIcon(0, SkinIcon(c.icon));
    nodes[c.node] = node;
  }
  auto* other = Control<QCheckBox>(this, "OptOtherFileItem");
  QTreeWidgetItem* unknown = nullptr;
  for (auto& [type, rows] : groups) {
    if (rows.empty()) continue;
    // The type option that asked for this type; types nobody asked for count as other files
    // when those were asked for.
    QCheckBox* option = nullptr;
    if (auto it = selectedTypes_.find(type); it != selectedTypes_.end()) option = it->second;
    if (!option || option == other) {
      if (!other || !other->isChecked()) {
        if (!option) continue;
      }
      option = other;
    }
    if (!option) continue;
    const QString text = TypeRowText(type, option == other ? nullptr : option, rows.size());
    QTreeWidgetItem* parent = nodes[NodeOfOption(option)];
    QTreeWidgetItem* row = typeTree_->addRow(parent, text);
    // Named again from the option when the language changes.
    row->setData(0, kOptionRole, QVariant::fromValue<QObject*>(option == other ? nullptr : option));
    const QString iconFile = option->property("iconFile").toString();
    const QIcon icon = iconFile.isEmpty() ? QIcon() : QIcon(":/skin/" + iconFile);
    row->setIcon(0, icon);
    row->setData(0, kTypeRole, QString::fromStdString(type));
    row->setData(0, kNodeRole, static_cast<int>(typeNodes_.size()));
    row->setToolTip(0, text);
    typeNodes_.push_back({std::move(rows), icon});
    if (type == "unknow") unknown = row;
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

QString CMainWnd::volumeRowText(uint16_t letter) const {
  // An image file's volume by the file's name.
  for (const auto& e : entries_)
    if (e->engine && e->target.driveLetter == letter && !e->imagePath.empty())
      return QFileInfo(Qs(e->imagePath)).fileName();
  return MsgFormat("MSG0818", {static_cast<int>(letter)});
}

bool CMainWnd::buildFolderTree() {
  folderNodes_.clear();
  if (!folderTree_) return false;
  // A small result is arranged at once; a large one on a worker, with its progress window.
  std::vector<FolderNode> laid;
  if (found_.size() < kFolderLayoutInline) {
    laid = LayOutFolders(found_);
  } else {
    CFolderLayoutWnd layout(this, &found_, &laid);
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

void CMainWnd::showResultView(ResultView view) {
  view_ = view;
  if (auto* b = Control<QAbstractButton>(this, view == kTypeView ? "BtnTypeView" : "BtnFolderView"); b && !b->isChecked())
    b->setChecked(true);
  if (auto* views = Control<QStackedWidget>(this, "ResultViews")) views->setCurrentIndex(view);
  CFileTreeUI* tree = view == kTypeView ? typeTree_ : folderTree_;
  if (view == kFolderView && !folderTreeBuilt_ && !buildFolderTree()) {
    // Arranging by folder was stopped: the type view stays.
    showResultView(kTypeView);
    return;
  }
  refreshChecks(true);
  if (tree && tree->currentItem()) {
    showFilesOf(tree->currentItem());
  } else if (tree) {
    // The first row that lists files (a volume's own row may hold none).
    const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
      if (const QVariant i = (*it)->data(0, kNodeRole); i.isValid() && !nodes[static_cast<size_t>(i.toInt())].rows.empty()) {
        tree->setCurrentItem(*it);
        break;
      }
  }
}

void CMainWnd::showFilesOf(QTreeWidgetItem* node) {
  if (!model_ || !node) return;
  CFileTreeUI* tree = qobject_cast<CFileTreeUI*>(node->treeWidget());
  if ((tree == typeTree_) != (view_ == kTypeView)) return;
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
  if (listBox_) listBox_->setChecked(node->checkState(0) == Qt::Checked);
}

namespace {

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

void CMainWnd::refreshChecks(bool listToo) {
  for (CFileTreeUI* tree : {typeTree_, folderTree_}) {
    if (!tree || (tree == folderTree_ && !folderTreeBuilt_)) continue;
    const std::vector<Node>& nodes = tree == typeTree_ ? typeNodes_ : folderNodes_;
    auto own = [&](QTreeWidgetItem* item) -> std::pair<size_t, size_t> {
      const QVariant index = item->data(0, kNodeRole);
      if (!index.isValid()) return {0, 0};
      const Node& n = nodes[static_cast<size_t>(index.toInt())];
      size_t checked = 0;
      for (uint32_t r : n.rows) checked += checked_.has(r);
      return {checked, n.rows.size()};
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) RefreshState(tree, tree->topLevelItem(i), own);
  }
  if (listToo && model_) model_->checksChanged();
  if (listBox_) listBox_->setChecked(listNode_ && listNode_->checkState(0) == Qt::Checked);
  updateSummary();
}

void CMainWnd::onTreeChecked(QTreeWidgetItem* node) {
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
      for (uint32_t r : nodes[static_cast<size_t>(index.toInt())].rows) checked_.set(found_, r, on);
    for (int i = 0; i < item->childCount(); ++i) stack.push_back(item->child(i));
  }
  refreshChecks(true);
}

void CMainWnd::onRowChecked() { refreshChecks(false); }

void CMainWnd::onHeaderBoxClicked() {
  if (!listNode_ || !listBox_) return;
  CFileTreeUI* tree = qobject_cast<CFileTreeUI*>(listNode_->treeWidget());
  if (!tree) return;
  // Works as a click on the check box of the row the list shows, always processed.
  tree->setChecked(listNode_, listBox_->isChecked());
}

void CMainWnd::onHeaderClicked(int column) {
  if (!model_) return;
  if (column == CFileListModel::kCheck) {
    // The check-box column does not sort: the header shows the order the list still has.
    int shown = -1;
    for (const auto& [c, d] : sortDirection_)
      if (d != 0) shown = c;
    fileList_->header()->setSortIndicator(shown, shown >= 0 && sortDirection_[shown] < 0 ? Qt::DescendingOrder
                                                                                        : Qt::AscendingOrder);
    return;
  }
  // Names, paths and types start ascending; sizes and times start with the largest, newest.
  // Every column turns round on the next click.
  int& dir = sortDirection_[column];
  const bool startsDescending = column == CFileListModel::kSize || column == CFileListModel::kModified ||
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
}

void CMainWnd::updateSummary() {
  auto* info = Control<QLabel>(this, "SelectedFileInfo");
  auto* recover = Control<QAbstractButton>(this, "BtnRecover");
  const size_t n = checked_.count();
  if (recover) recover->setEnabled(n > 0);
  if (!info) return;
  const std::string size = FormatSize(static_cast<int64_t>(checked_.bytes()));
  if (n == 0)
    info->setText(Msg("MSG0803"));
  else if (n == 1)
    info->setText(MsgFormat("MSG0814", {size}));
  else
    info->setText(MsgFormat("MSG0804", {size, static_cast<int>(n)}));
}

void CMainWnd::previewCurrent() {
  if (!previewEnabled_ || !fileList_ || !pane_) return;
  const QModelIndex current = fileList_->currentIndex();
  pane_->clear();
  FoundFile record;
  if (!current.isValid() || !model_->record(current.row(), record)) return;
  IFileRecoveryParse* engine = found_.engine(model_->setRow(current.row()));
  if (engine) PreviewInPane(this, pane_, engine, record);
}

void CMainWnd::openPreviewWindow(int viewRow) {
  if (!previewEnabled_ || !model_ || viewRow < 0 || viewRow >= model_->rowCount()) return;
  FoundFile record;
  if (!model_->record(viewRow, record)) return;
  IFileRecoveryParse* engine = found_.engine(model_->setRow(viewRow));
  if (!engine) return;
  std::vector<std::string> devices;
  for (const TargetEntry* e : scannedEntries())
    devices.push_back(e->imagePath.empty() ? e->target.devicePath : e->imagePath);
  ListPreview list(model_, &found_);
  OpenPreviewWindow(this, engine, record, &list, static_cast<size_t>(viewRow), devices);
}

std::vector<const TargetEntry*> CMainWnd::scannedEntries() const {
  std::vector<const TargetEntry*> out;
  for (const auto& e : entries_)
    if (e->engine) out.push_back(e.get());
  return out;
}

void CMainWnd::recoverChecked() {
  if (checked_.count() == 0) return;
  const QString chosen = dialogs_.folder(this, Msg("MSG0806"));
  if (chosen.isEmpty()) return;
  std::string destination = chosen.toStdString();
  if (destination.size() > 1 && destination.back() == '/') destination.pop_back();
  // Writing onto the device the files are being recovered from can overwrite them.
  if (OnScannedDevice(DescribeDestination(destination), scannedEntries()) &&
      CMessageBox::Show(CMessageBox::kConfirm, this, Msg("MSG0805")) != CMessageBox::kOk)
    return;
  CRecoverProcessWnd recover(this, destination, &found_, checked_.rows(), view_ == kFolderView);
  recover.exec();
  emit recoveryDone(recover.summary());
}

// ---- mode buttons and image files ---------------------------------------------------------

void CMainWnd::setDialogs(Dialogs dialogs) {
  if (dialogs.folder) dialogs_.folder = std::move(dialogs.folder);
  if (dialogs.openFile) dialogs_.openFile = std::move(dialogs.openFile);
  if (dialogs.saveFile) dialogs_.saveFile = std::move(dialogs.saveFile);
}

void CMainWnd::chooseMode(int scanMode, bool imageMode) {
  scanMode_ = scanMode;
  setImageMode(imageMode);
  selectDefaultRow();
  showPage(kDiskPage);
}

void CMainWnd::setImageMode(bool on) {
  imageMode_ = on;
  if (currentPage() == kDiskPage) showPage(kDiskPage);
}

void CMainWnd::loadImage() {
  const QString path = dialogs_.openFile(this, MainText("OpenImageTitle"), MainText("OpenImageFilter"));
  if (path.isEmpty()) return;
  if (QTreeWidgetItem* row = addImageFile(path)) diskList_->setCurrentItem(row);
}

QTreeWidgetItem* CMainWnd::addImageFile(const QString& path) {
  if (!diskList_) return nullptr;
  std::vector<std::unique_ptr<TargetEntry>> found = ImageTargets(path.toStdString());
  if (found.empty()) {
    CMessageBox::Show(CMessageBox::kWarning, this, MsgFormat("MSG0222", {path.toStdString()}));
    return nullptr;
  }
  if (!imageGroup_) {
    imageGroup_ = diskList_->addNode(nullptr, {MainText("ImageFile"), QString(), QString()});
    imageGroup_->setIcon(0, SkinIcon("image_files"));
  }
  const QString file = QFileInfo(path).fileName();
  QTreeWidgetItem* last = nullptr;
  for (auto& entry : found) {
    const ScanTarget& t = entry->target;
    QString text = file;
    uint64_t bytes = FileSizeOf(path.toStdString());
    if (entry->imagePath.empty()) {  // a partition or gap of a whole-disk image
      text += "  " + (t.kind == TargetKind::kGap ? MainText("GapRow") : QString("#%1").arg(t.partitionNumber));
      bytes = t.length * 512;
    }
    last = diskList_->addNode(imageGroup_, {text, Qs(t.fsName), Qs(FormatSize(static_cast<int64_t>(bytes)))});
    last->setIcon(0, SkinIcon("image_file"));
    last->setToolTip(0, path);
    last->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
    entries_.push_back(std::move(entry));
  }
  diskList_->setNodeExpanded(imageGroup_, true);
  emit diskListChanged();
  return last;
}

void CMainWnd::createImage() {
  QTreeWidgetItem* row = diskList_ ? diskList_->currentItem() : nullptr;
  TargetEntry* e = entryOf(row);
  const QVariant diskNumber = row ? row->data(0, kDiskRole) : QVariant();
  if (!partitionSelected_ || !row || (!e && !diskNumber.isValid())) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0216"));
    return;
  }
  std::string source;
  uint64_t start = 0, count = 0, bytes = 0;
  QString proposed;
  if (e) {
    const ScanTarget& t = e->target;
    if (!e->imagePath.empty()) {
      source = e->imagePath;
      bytes = FileSizeOf(source);
    } else {
      source = t.diskDevicePath.empty() ? t.devicePath : t.diskDevicePath;
      start = t.start;
      count = t.length;
      bytes = t.length * t.sectorSize;
    }
    proposed = Qs(FormatText(MainText("ImageNameVolume").toStdString(),
                             {static_cast<int>(t.driveLetter), t.label, FormatSize(static_cast<int64_t>(bytes))}));
  } else {
    const DiskInfo* d = targets_.disk(diskNumber.toUInt());
    if (!d) {
      CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0216"));
      return;
    }
    source = d->devicePath;
    bytes = d->sizeBytes;
    proposed = Qs(FormatText(MainText("ImageNameDisk").toStdString(), {static_cast<int>(d->diskNumber + 1)}));
  }
  // A device this user may not read is asked of UDisks2 first; the copy starts again after.
  if ((!e || e->imagePath.empty()) &&
      !EnsureDeviceAccess(CDeviceAccess::Instance(), this, {Qs(source)}, [this] { createImage(); }))
    return;
  const dev_t sourceDisk = WholeDiskOfDevice(source);
  std::string imagePath;
  for (;;) {
    QString chosen = dialogs_.saveFile(this, MainText("SaveImageTitle"), proposed + ".img",
                                       MainText("SaveImageFilter"));
    if (chosen.isEmpty()) return;
    if (QFileInfo(chosen).suffix().isEmpty()) chosen += ".img";
    const ImageRefusal refusal = CheckImageDestination(DescribeDestination(chosen.toStdString()), sourceDisk, bytes);
    if (refusal == ImageRefusal::kNone) {
      imagePath = chosen.toStdString();
      break;
    }
    CMessageBox::Show(CMessageBox::kInformation, this, Msg(RefusalMessage(refusal)));
  }
  ImageCopyOptions options;
  if (auto* skip = Control<QCheckBox>(this, "ChkSkipBad")) options.fillUnreadable = skip->isChecked();
  busy_ = true;
  CCreateImageProcessWnd copy(this, source, start, count, imagePath, options);
  const int code = copy.exec();
  endBusy();
  if (code == CPopUpWnd::kCouldNotStart) {
    QEventLoop wait;
    QTimer::singleShot(100, &wait, &QEventLoop::quit);
    wait.exec();
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0217"));
    return;
  }
  if (code != CPopUpWnd::kFinished) return;
  if (CMessageBox::Show(CMessageBox::kQuestion, this, Msg("MSG0214")) != CMessageBox::kOk) return;
  // The new image is scanned like a card, with the complete scan.
  chooseMode(kModeFormatted, false);
  if (QTreeWidgetItem* added = addImageFile(Qs(imagePath))) {
    diskList_->setCurrentItem(added);
    startScan();
  }
}

// ---- messages and device changes ----------------------------------------------------------

bool CMainWnd::event(QEvent* e) {
  if (IsMessage(e, kMsgScanFinished)) {
    afterScan();
    return true;
  }
  if (IsMessage(e, kMsgResultsCollected)) {
    buildResultPage();
    return true;
  }
  if (IsMessage(e, kMsgLanguageChanged)) {
    onLanguageChanged();
    return true;
  }
  return QWidget::event(e);
}

void CMainWnd::onLanguageChanged() {
  applyTexts();
  applyPageTexts();
  menu_->refresh();
  // Every other window that is open takes the new texts too.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* popup = qobject_cast<CPopUpWnd*>(w)) popup->localize();
  if (diskList_ && diskList_->currentItem()) onRowSelected(diskList_->currentItem());
  if (currentPage() == kResultPage && typeTree_) {
    // The category rows with their counts (the window's texts name them without).
    for (const ResultCategory& c : kResultCategories)
      if (QTreeWidgetItem* node = typeTree_->nodeByName(c.node)) node->setText(0, categoryRowText(c.msg, node));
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
      const QString text = kind.toInt() == FolderNode::kLoose
                               ? Msg("MSG0817")
                               : volumeRowText(static_cast<uint16_t>((*it)->data(0, kLetterRole).toInt()));
      (*it)->setText(0, text);
      (*it)->setToolTip(0, text);
    }
}

void CMainWnd::onDeviceEvent(DeviceTimer id) {
  (id == kArrivalTimer ? arrivalPending_ : removalPending_) = true;
  deviceTimer(id)->start();  // restarted by every further event
}

void CMainWnd::onDeviceTimer() {
  const bool add = arrivalPending_, remove = removalPending_;
  arrivalPending_ = removalPending_ = false;
  arrival_.stop();
  removal_.stop();
  refreshInBackground(remove, add);
}

void CMainWnd::refreshInBackground(bool remove, bool add) {
  if (refreshing_) {  // one enumeration at a time; the next one follows this one
    refreshAgainRemove_ = refreshAgainRemove_ || remove;
    refreshAgainAdd_ = refreshAgainAdd_ || add;
    return;
  }
  refreshing_ = true;
  // Probing the disks reads them (a dying card can take long): never on this thread.
  auto fresh = std::make_shared<TargetList>(targets_.roots());
  QThread* thread = QThread::create([fresh] { fresh->refresh(); });
  refreshThread_ = thread;
  connect(thread, &QThread::finished, this, [this, thread, fresh, remove, add] {
    thread->deleteLater();
    refreshThread_ = nullptr;
    refreshing_ = false;
    targets_ = std::move(*fresh);
    // While a scan or collection window is open its worker uses the engines of the listed
    // entries: a removed device's entries go only when that window has ended.
    if (remove && busy_)
      deferredRemoval_ = true;
    else if (remove)
      applyTargets(kRemove);
    if (add) applyTargets(kAdd);
    if (refreshAgainRemove_ || refreshAgainAdd_) {
      const bool r = refreshAgainRemove_, a = refreshAgainAdd_;
      refreshAgainRemove_ = refreshAgainAdd_ = false;
      refreshInBackground(r, a);
    }
  });
  thread->start();
}

void CMainWnd::setDeviceTimerInterval(int ms) {
  arrival_.setInterval(ms);
  removal_.setInterval(ms);
}

bool CMainWnd::eventFilter(QObject* watched, QEvent* event) {
  // Pointing at a mode button says what it does.
  if (event->type() == QEvent::Enter)
    for (const auto& [name, id] : kModeButtons)
      if (watched->objectName() == name)
        if (auto* info = Control<QLabel>(this, "TxtMainInfo")) info->setText(Msg(id));
  // A press on the title strip itself (not on one of its buttons) drags the frameless window.
  if (event->type() == QEvent::MouseButtonPress && shadow_ && windowHandle() &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      (watched == Control(this, "ToolBar1") || watched == Control(this, "ToolBar2"))) {
    windowHandle()->startSystemMove();
    return true;
  }
  if (event->type() == QEvent::MouseButtonDblClick && shadow_ && watched == Control(this, "ToolBar1")) {
    isMaximized() ? showNormal() : showMaximized();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void CMainWnd::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape ever closes the main window.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CMainWnd::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) {
    const bool max = isMaximized();
    if (auto* b = Control(this, "maxbtn")) b->setVisible(shadow_ && !max);
    if (auto* b = Control(this, "restorebtn")) b->setVisible(shadow_ && max);
  }
  if (event->type() == QEvent::PaletteChange) applyPageTexts();
}

}  // namespace kestrune
