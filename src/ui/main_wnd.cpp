#include "ui/main_wnd.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QLabel>
#include <QStackedWidget>
#include <QThread>
#include <QTreeWidget>

#include "app/app_settings.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "results/categories.h"
#include "ui/assist_menu.h"
#include "ui/device_monitor.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/message_box.h"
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

QString MainText(const char* key) { return SectionText("MainWnd", key); }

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
  wireControls();
  applyTexts();
  fillDiskList(kFresh);
  for (const auto& [box, section] : categories_) applySection(section, box->isChecked());
  showPage(kStartPage);
}

CMainWnd::~CMainWnd() {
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
  fileList_ = Control<QTreeWidget>(this, "FileList");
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
    fileList_->setColumnCount(3);
    fileList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    fileList_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    fileList_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    fileList_->header()->setStretchLastSection(false);
  }
}

void CMainWnd::wireControls() {
  if (auto* b = Control<QAbstractButton>(this, "BtnAssist")) {
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      menu_->refresh();
      menu_->popup(b->mapToGlobal(QPoint(0, b->height())));
    });
  }
  if (auto* b = Control<QAbstractButton>(this, "BtnStart"))
    connect(b, &QAbstractButton::clicked, this, [this] {
      scanMode_ = kScanMode;
      selectDefaultRow();
      showPage(kDiskPage);
    });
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
  if (typeTree_)
    connect(typeTree_, &CFileTreeUI::itemSelect, this, &CMainWnd::showFilesOfType);
}

void CMainWnd::applyTexts() {
  LocalizeControls(this, "MainWnd");
  if (auto* l = Control<QLabel>(this, "LblProductName")) l->setText(Msg("MSG1209"));
  if (fileList_) fileList_->setHeaderLabels({MainText("FileName"), MainText("Size"), MainText("ModifiedTime")});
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
    if (auto* tab = Control<QAbstractButton>(this, "TabScan")) tab->setText(Msg("MSG0503"));
    if (txt1) {
      txt1->setText(Msg("MSG0501"));
      txt1->setStyleSheet("color: " + colour(QColor(0x00, 0x89, 0xBE)));
    }
    if (txt2) txt2->setText(Msg("MSG0502"));
  } else if (currentPage() == kResultPage) {
    if (txt1) {
      txt1->setText(Msg("MSG0801"));
      txt1->setStyleSheet("color: " + colour(QColor(0x31, 0x6D, 0x1E)));
    }
    if (txt2) txt2->setText(MsgFormat("MSG0802", {std::to_string(found_.size())}));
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
      show("BtnScan", true);
      show("BtnRecover", false);
      show("TabRecover", true);
      for (const char* n : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) show(n, true);
      show("SubBar1", false);
      show("SelectedFileInfo", false);
      if (auto* logo = Control<QLabel>(this, "ToolBar2Logo"))
        logo->setPixmap(SkinIcon("scan").pixmap(44, 44));
      pages_->setCurrentIndex(kDiskPage);
      if (auto* tab = Control<QAbstractButton>(this, "TabScan"); tab && !tab->isChecked())
        tab->setChecked(true);
      applyPageTexts();
      if (diskList_) diskList_->setFocus();
      break;
    case kResultPage:
      show("BtnScan", false);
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
  startScan();
}

// ---- scan ---------------------------------------------------------------------------------

bool CMainWnd::checkReadable(const std::vector<TargetEntry*>& targets) {
  for (TargetEntry* e : targets) {
    if (!e->imagePath.empty() || e->target.devicePath.empty()) continue;
    // Only the rights are looked at here (no I/O on this thread); the scan reads the device.
    if (::access(e->target.devicePath.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
      CMessageBox::Show(CMessageBox::kWarning, this,
                        MsgFormat("MSG0506", {e->target.devicePath}));
      return false;
    }
  }
  return true;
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
  found_.clear();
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
  if (auto* tab = Control<QAbstractButton>(this, "TabRecover")) tab->setEnabled(true);
  if (typeTree_) {
    typeTree_->clear();
    const FileTypeGroups groups = groupByType(found_);
    for (const ResultCategory& c : kResultCategories) {
      QTreeWidgetItem* node = typeTree_->addRow(nullptr, Msg(c.msg), c.node);
      node->setIcon(0, SkinIcon(c.icon));
      size_t count = 0;
      for (const auto& [type, files] : groups) {
        if (files.empty() || categoryOf(RecordName(files.front())) != c.category) continue;
        QTreeWidgetItem* row = typeTree_->addRow(node, Qs(type) + QString(" (%1)").arg(files.size()));
        row->setData(0, kTypeRole, Qs(type));
        count += files.size();
      }
      node->setText(0, Msg(c.msg) + QString(" (%1)").arg(count));
      node->setExpanded(count > 0);
    }
  }
  if (fileList_) fileList_->clear();
  showPage(kResultPage);
  // The first kind that has files is shown at once.
  for (QTreeWidgetItemIterator it(typeTree_); typeTree_ && *it; ++it)
    if (!(*it)->data(0, kTypeRole).toString().isEmpty()) {
      typeTree_->setCurrentItem(*it);
      break;
    }
  emit resultsShown();
}

void CMainWnd::showFilesOfType(QTreeWidgetItem* typeRow) {
  if (!fileList_ || !typeRow) return;
  fileList_->clear();
  const QString type = typeRow->data(0, kTypeRole).toString();
  if (type.isEmpty()) return;
  for (const FoundFile& f : found_) {
    if (Qs(normalisedType(RecordName(f))) != type) continue;
    auto* row = new QTreeWidgetItem({Qs(std::string(RecordName(f))), Qs(FormatSize(static_cast<int64_t>(f.fileSize))),
                                     f.modifiedTime ? Qs(FormatFileTime(f.modifiedTime)) : "    ----    "});
    fileList_->addTopLevelItem(row);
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
  if (currentPage() == kResultPage && typeTree_)
    for (const ResultCategory& c : kResultCategories)
      if (QTreeWidgetItem* node = typeTree_->nodeByName(c.node)) {
        QString text = node->text(0);
        const int open = text.lastIndexOf(" (");
        node->setText(0, Msg(c.msg) + (open >= 0 ? text.mid(open) : QString()));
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
