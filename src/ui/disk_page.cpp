// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/disk_page.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QThread>
#include <QTreeWidget>
#include <algorithm>
#include <memory>
#include <tuple>

#include "app/device_access.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "results/scan_job_store.h"
#include "scan/engine_factory.h"
#include "scan/target_resolution.h"
#include "ui/access_prompt.h"
#include "ui/desktop_services.h"
#include "ui/destination_checks.h"
#include "ui/device_monitor.h"
#include "ui/disk_list_ui.h"
#include "ui/message_box.h"
#include "ui/process_wnds.h"
#include "ui/skin.h"
#include "ui/start_page.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

constexpr int kEntryRole = Qt::UserRole + 1;  // TargetEntry* of a partition row
constexpr int kDiskRole = Qt::UserRole + 2;   // disk number of a disk row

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

// What a volume's own allocation map says of its space (the FAT, the exFAT bitmap, NTFS's
// $Bitmap), read through the deleted-files engine for the volume: the sectors its free
// extents cover. `known` is false where no map could be read (an unknown file system).
struct VolumeSpace {
  bool known = false;
  uint64_t freeBytes = 0;
};

VolumeSpace MeasureSpace(const std::string& imagePath, uint32_t disk, uint64_t start,
                         uint64_t length, uint16_t letter, uint32_t sectorSize) {
  VolumeSpace out;
  std::unique_ptr<IFileRecoveryParse> engine =
      imagePath.empty()
          ? CreateEngineForPartition(disk, start, length, letter, kModeDeleted,
                                     ScanJobStore::Instance())
          : CreateEngineForImage(imagePath, letter, kModeDeleted, ScanJobStore::Instance());
  if (!engine || engine->LoadAllocationBitmap() != kOk) return out;
  uint64_t pos = 0, len = 0, free = 0;
  int32_t served = engine->NextFreeExtent(pos, len);
  if (served != 1) return out;  // no map: nothing is known
  while (served == 1 && len != 0) {
    free += len;
    pos += len;
    served = engine->NextFreeExtent(pos, len);
  }
  out.known = true;
  out.freeBytes = std::min(free, length) * sectorSize;
  return out;
}

}  // namespace

CDiskPage::CDiskPage(CMainWnd& window, SystemRoots roots)
    : window_(window), targets_(std::move(roots)) {
  list_ = Control<CDiskListUI>(&window_, "DiskList");
  // Volume labels come from the disk: shown as they are, never read as markup.
  for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6"})
    if (auto* l = Control<QLabel>(&window_, name)) l->setTextFormat(Qt::PlainText);
  if (list_) {
    list_->setHeaderLabels({QString(), QString(), QString()});
    list_->header()->hide();
  }

  monitor_ = new CDeviceMonitor(this);
  for (QTimer* t : {&arrival_, &removal_}) {
    t->setSingleShot(true);
    t->setInterval(CMainWnd::kDeviceTimerMs);
    connect(t, &QTimer::timeout, this, &CDiskPage::onDeviceTimer);
  }
  connect(monitor_, &CDeviceMonitor::deviceArrived, this,
          [this] { onDeviceEvent(CMainWnd::kArrivalTimer); });
  connect(monitor_, &CDeviceMonitor::deviceRemoved, this,
          [this] { onDeviceEvent(CMainWnd::kRemovalTimer); });
  connect(monitor_, &CDeviceMonitor::deviceChanged, this, [this] {
    // A medium that came or went: both lists of changes are looked at.
    arrivalPending_ = true;
    onDeviceEvent(CMainWnd::kRemovalTimer);
  });
  monitor_->start();
  // A device UDisks2 has just given a descriptor for (a scan asked for it): the volumes on it
  // that are not mounted can have their space read now.
  connect(&CDeviceAccess::Instance(), &CDeviceAccess::opened, this, [this] {
    std::vector<TargetEntry*> waiting;
    for (const auto& e : window_.entries_)
      if (auto it = space_.find(e.get()); it != space_.end() && it->second == Space::kNeedsAccess)
        waiting.push_back(e.get());
    for (TargetEntry* e : waiting) measureSpace(e, true);
    refreshDetails();
  });

  if (auto* b = Control<QAbstractButton>(&window_, "BtnLoadImage"))
    connect(b, &QAbstractButton::clicked, this, &CDiskPage::loadImage);
  if (auto* b = Control<QAbstractButton>(&window_, "BtnCreateImage"))
    connect(b, &QAbstractButton::clicked, this, &CDiskPage::createImage);
  if (auto* b = Control<QAbstractButton>(&window_, "BtnScan"))
    connect(b, &QAbstractButton::clicked, this, &CDiskPage::startScan);
  if (list_) {
    connect(list_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* row, QTreeWidgetItem*) { onRowSelected(row); });
    connect(list_, &CListExUI::itemDoubleClick, this, &CDiskPage::onRowDoubleClicked);
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* row, int) {
      // Enter on a row: a disk row opens or closes, a partition row is scanned. (A double
      // click activates too; it is handled once, as a double click, or a group row would
      // fold and unfold again.)
      if (!list_->doubleClicking()) onRowDoubleClicked(row);
    });
  }
}

CDiskPage::~CDiskPage() {
  // Measurements still running end on their own; their results are not wanted any more.
  for (QThread* t : measurers_) {
    t->wait();
    delete t;
  }
  if (refreshThread_) {  // an enumeration still running: it ends on its own
    refreshThread_->wait();
    delete refreshThread_;
  }
}

void CDiskPage::applyTexts() {
  // What the two scan options do, under them and wrapped (a check box's own text does not
  // wrap, and the details column is narrow), in line with the box's text.
  for (const auto& [box, note, id] : {std::tuple{"ChkQuickPass", "QuickPassNote", "MSG0964"},
                                      std::tuple{"ChkSkipBad", "SkipBadNote", "MSG0965"}})
    if (auto* l = Control<QLabel>(&window_, note)) {
      l->setText(Msg(id));
      if (auto* b = Control<QCheckBox>(&window_, box))
        l->setContentsMargins(
            b->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, b) +
                b->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, b),
            0, 0, 0);
    }
  if (imageGroup_) imageGroup_->setText(CDiskListUI::kName, MainText("ImageFile"));
  // Disk rows carry a message text too.
  for (const auto& [disk, row] : diskRows_)
    row->setText(CDiskListUI::kName, diskRowText(disk, targets_.isRemovable(disk)));
  for (QTreeWidgetItemIterator it(list_); list_ && *it; ++it)
    if (TargetEntry* e = entryOf(*it)) (*it)->setText(CDiskListUI::kName, RowName(e->target));
}

void CDiskPage::refreshDetails() {
  if (list_ && list_->currentItem()) onRowSelected(list_->currentItem());
}

// ---- the list -----------------------------------------------------------------------------

QString CDiskPage::diskRowText(uint32_t diskNumber, bool removable) const {
  const std::string& word =
      CLanguageManager::Instance().text("Messages", removable ? "MSG0202" : "MSG0201");
  return Qs(FormatText("%s %d", {word, static_cast<int>(diskNumber + 1)}));
}

void CDiskPage::addTarget(const ScanTarget& target, bool selectIfRemovable) {
  if (!list_) return;
  auto entry = std::make_unique<TargetEntry>();
  entry->target = target;
  QTreeWidgetItem*& diskRow = diskRows_[target.diskNumber];
  const bool removable = targets_.isRemovable(target.diskNumber);
  if (!diskRow) {
    diskRow =
        list_->addNode(nullptr, {diskRowText(target.diskNumber, removable), QString(), QString()});
    diskRow->setIcon(0, SkinIcon(removable ? "removable_drive" : "physical_drive"));
    diskRow->setData(0, kDiskRole, target.diskNumber);
    if (const DiskInfo* d = targets_.disk(target.diskNumber)) {
      diskRow->setText(CDiskListUI::kSize, SizeText(d->sizeBytes));
      diskRow->setToolTip(0, Qs(d->devicePath + (d->model.empty() ? "" : "  " + d->model)));
    }
  }
  QTreeWidgetItem* row =
      list_->addNode(diskRow, {RowName(target), Qs(target.fsName), SizeText(target.totalBytes)});
  row->setIcon(0, SkinIcon(removable ? "drive_usb" : "drive"));
  row->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
  row->setToolTip(0, Qs(target.devicePath));
  // A volume that is not mounted has no figures from the system: its own map gives them
  // (once this user may read the device).
  // So does a disk that could not be looked at: its file system is read once it may be.
  const DiskInfo* disk = targets_.disk(target.diskNumber);
  if ((target.kind == TargetKind::kVolume && target.mountPoint.empty()) ||
      (target.kind == TargetKind::kWholeDisk && disk && !disk->readable))
    measureSpace(entry.get());
  window_.entries_.push_back(std::move(entry));
  if (selectIfRemovable && removable && !window_.scanning()) list_->setCurrentItem(row);
}

void CDiskPage::fill(CMainWnd::DiskListMode mode) {
  if (!list_) return;
  targets_.refresh();
  applyTargets(mode);
}

void CDiskPage::applyTargets(CMainWnd::DiskListMode mode) {
  if (mode == CMainWnd::kRemove) {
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
    emit window_.diskListChanged();
    return;
  }
  if (mode == CMainWnd::kFresh) {
    list_->removeAll();
    diskRows_.clear();
    window_.entries_.clear();
    lastScanEntry_ = nullptr;
    space_.clear();
    imageGroup_ = nullptr;  // image rows go with the fresh list
  }
  std::map<uint32_t, bool> hadRow;
  for (const auto& [disk, row] : diskRows_) hadRow[disk] = true;
  targets_.rewind();
  ScanTarget t;
  while (targets_.nextTarget(&t)) {
    if (!targets_.isRemovable(t.diskNumber)) continue;  // only removable and USB disks
    if (mode == CMainWnd::kAdd && hadRow.count(t.diskNumber)) continue;
    addTarget(t, mode == CMainWnd::kAdd);
  }
  // A removal still waiting for the end of a scan keeps the enumeration it compares with.
  if (!deferredRemoval_) {
    lastEnumeration_.clear();
    targets_.allTargets(&lastEnumeration_);
  }
  emit window_.diskListChanged();
}

void CDiskPage::removeDisk(uint32_t diskNumber) {
  QTreeWidgetItem* row = diskRows_[diskNumber];
  diskRows_.erase(diskNumber);
  std::vector<const TargetEntry*> doomed;
  for (int i = 0; row && i < row->childCount(); ++i) doomed.push_back(entryOf(row->child(i)));
  // A descriptor UDisks2 gave for the disk goes with it.
  for (const TargetEntry* e : doomed)
    if (e && e->imagePath.empty())
      CDeviceAccess::Instance().forget(
          Qs(e->target.diskDevicePath.empty() ? e->target.devicePath : e->target.diskDevicePath));
  list_->removeNode(row);
  // The entries go with their rows, and their engines with them.
  std::erase_if(window_.entries_, [&](const std::unique_ptr<TargetEntry>& e) {
    return std::find(doomed.begin(), doomed.end(), e.get()) != doomed.end();
  });
  if (std::find(doomed.begin(), doomed.end(), lastScanEntry_) != doomed.end())
    lastScanEntry_ = nullptr;
  for (const TargetEntry* e : doomed) space_.erase(e);
}

TargetEntry* CDiskPage::entryOf(const QTreeWidgetItem* row) const {
  if (!row) return nullptr;
  return reinterpret_cast<TargetEntry*>(row->data(0, kEntryRole).value<quintptr>());
}

std::vector<TargetEntry*> CDiskPage::entriesOfRow(QTreeWidgetItem* row, bool withEngineOnly) const {
  std::vector<TargetEntry*> out;
  if (!row) return out;
  if (TargetEntry* e = entryOf(row)) {
    if (!withEngineOnly || e->engine) out.push_back(e);
    return out;
  }
  for (int i = 0; i < row->childCount(); ++i)
    if (TargetEntry* e = entryOf(row->child(i)); e && (!withEngineOnly || e->engine))
      out.push_back(e);
  return out;
}

void CDiskPage::selectDefaultRow() {
  if (!list_) return;
  std::vector<QTreeWidgetItem*> rows;
  for (QTreeWidgetItemIterator it(list_); *it; ++it) rows.push_back(*it);
  for (QTreeWidgetItem* row : rows)
    if (TargetEntry* e = entryOf(row); e && targets_.isRemovable(e->target.diskNumber)) {
      list_->setCurrentItem(row);
      return;
    }
  if (rows.size() >= 2) list_->setCurrentItem(rows[1]);
}

void CDiskPage::onRowSelected(QTreeWidgetItem* row) {
  TargetEntry* e = entryOf(row);
  if (!e) return;  // a disk row: its partitions have the details
  partitionSelected_ = true;
  const ScanTarget& t = e->target;
  auto text = [](const char* id) -> const std::string& {
    return CLanguageManager::Instance().text("Messages", id);
  };
  auto set = [this](const char* label, const std::string& value) {
    if (auto* l = Control<QLabel>(&window_, label)) l->setText(Qs(value));
  };
  // Linux has no drive letters: the running number, and the device's name beside it.
  // (A partition of an image file is named as its row names it, in the language in use.)
  const std::string device = t.devicePath.rfind("/dev/", 0) == 0
                                 ? t.devicePath.substr(t.devicePath.find_last_of('/') + 1)
                                 : row->text(CDiskListUI::kName).simplified().toStdString();
  set("Label1", FormatText("%s %d", {text("MSG0203"), static_cast<int>(t.driveLetter)}) +
                    (device.empty() ? "" : "  (" + device + ")"));
  // No label is said as no label; with no file system known, the label is not known either.
  set("Label2", !t.label.empty() ? FormatText("%s %s", {text("MSG0204"), t.label})
                : t.fsName.empty()
                    ? FormatText("%s %s", {text("MSG0204"), MainText("Unknown").toStdString()})
                    : text("MSG0204"));
  // What cannot be known is said, never shown as 0, and why: a file system nobody
  // recognised, a map that could not be read, a device this user may not read yet.
  const std::string unknown = MainText("Unknown").toStdString();
  const uint64_t total =
      t.totalBytes ? t.totalBytes : t.length * (t.sectorSize ? t.sectorSize : 512);
  set("Label3", FormatText("%s %s", {text("MSG0205"), t.fsName.empty() ? unknown : t.fsName}));
  set("Label4", FormatText("%s %s", {text("MSG0206"), SizeText(total).toStdString()}));
  // Why the space is not known is said once, on the first of its two lines.
  const std::string why = spaceText(e);
  set("Label5", FormatText("%s %s", {text("MSG0207"),
                                     why.empty() ? SizeText(t.usedBytes).toStdString() : why}));
  set("Label6", FormatText("%s %s", {text("MSG0208"),
                                     why.empty() ? SizeText(t.freeBytes).toStdString() : unknown}));
}

std::string CDiskPage::spaceText(const TargetEntry* e) const {
  if (!e->target.mountPoint.empty()) return {};  // the system's figures
  auto it = space_.find(e);
  const Space space = it != space_.end() ? it->second : Space::kNoMap;
  switch (space) {
    case Space::kKnown: return {};
    case Space::kMeasuring: return Msg("MSG0960").toStdString();
    case Space::kNeedsAccess: return Msg("MSG0961").toStdString();
    case Space::kNoMap: break;
  }
  // No file system recognised (a gap between partitions, an unknown one), or its map could
  // not be read.
  return Msg(e->target.fsName.empty() ? "MSG0962" : "MSG0963").toStdString();
}

void CDiskPage::onRowDoubleClicked(QTreeWidgetItem* row) {
  if (!row) return;
  if (!entryOf(row)) {
    if (row->childCount() > 0) list_->setNodeExpanded(row, !row->isExpanded());
    return;
  }
  if (!imageMode_) startScan();  // in image mode a double click only selects
}

// ---- scan ---------------------------------------------------------------------------------

bool CDiskPage::checkReadable(const std::vector<TargetEntry*>& targets) {
  // The engines read the disk a partition is on; image files need no rights.
  QStringList devices;
  for (TargetEntry* e : targets)
    if (e->imagePath.empty() && !e->target.devicePath.empty())
      devices << Qs(e->target.diskDevicePath.empty() ? e->target.devicePath
                                                     : e->target.diskDevicePath);
  // Devices this user may not read are asked of UDisks2 without blocking this thread; the
  // scan starts again once their descriptors have come.
  return EnsureDeviceAccess(CDeviceAccess::Instance(), &window_, devices, [this] { startScan(); });
}

void CDiskPage::startScan() {
  QTreeWidgetItem* row = list_ ? list_->currentItem() : nullptr;
  if (!partitionSelected_ || !row) {
    CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0505"));
    return;
  }
  if (lastScanEntry_ && lastScanEntry_->engine) lastScanEntry_->engine.reset();
  std::vector<TargetEntry*> targets = entriesOfRow(row, false);
  if (targets.empty()) {
    CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0505"));
    return;
  }
  // A new scan replaces what is listed: files the user ticked are not let go without asking.
  if (const size_t ticked = window_.checked_.count();
      ticked > 0 &&
      CMessageBox::Ask(CMessageBox::kQuestion, &window_, "MSG0826", CMessageBox::kCancel,
                       MsgFormat("MSG0826", {static_cast<int>(ticked)})) != CMessageBox::kOk)
    return;
  if (!checkReadable(targets)) return;
  lastScanEntry_ = targets.back();
  window_.showAllKinds_ = false;  // a new scan lists the kinds ticked now
  window_.scanning_ = true;
  window_.setTitleTarget(row->text(CDiskListUI::kName).simplified());
  window_.beginBusy();
  CScanProcessWnd scan(&window_, targets, static_cast<uint32_t>(scanMode_));
  QElapsedTimer took;
  took.start();
  if (auto* quick = Control<QCheckBox>(&window_, "ChkQuickPass"))
    scan.setQuickPass(quick->isVisible() && quick->isChecked());
  const int code = scan.exec();
  // A long scan that ended while the user was elsewhere is told on the desktop.
  if (code == CPopUpWnd::kFinished)
    NotifyIfAway(&window_, took.elapsed(), scan.stopped() ? Msg("MSG0824") : Msg("MSG0801"),
                 row->text(CDiskListUI::kName).simplified());
  window_.scanStopped_ = scan.stopped();
  window_.scanCounted_ = scan.lastReport().filesFound;
  window_.scanning_ = false;
  window_.updateTitle();
  window_.endBusy();
  if (code == CPopUpWnd::kCouldNotStart)
    CMessageBox::Show(CMessageBox::kWarning, &window_, Msg("MSG0504"));
}

void CDiskPage::collectFound() {
  bool any = false;
  for (const auto& e : window_.entries_) any = any || e->engine != nullptr;
  if (!any || !list_) return;
  window_.resetResults();
  if (!list_->currentItem() && list_->topLevelItemCount() > 0)
    list_->setCurrentItem(list_->topLevelItem(0));
  std::vector<TargetEntry*> engines = entriesOfRow(list_->currentItem(), true);
  window_.beginBusy();
  // What the ticked kinds leave out is counted only when they leave something out: a second
  // listing of a million files is not made for nothing.
  window_.allFound_ = 0;
  const bool everyKind = window_.showAllKinds_ || window_.start_->allKinds();
  CSearchProcessWnd collect(&window_, engines, window_.extensionPattern(), &window_.found_,
                            everyKind ? nullptr : &window_.allFound_);
  collect.exec();
  window_.endBusy();
}

void CDiskPage::busyEnded() {
  if (deferredRemoval_) {
    deferredRemoval_ = false;
    applyTargets(CMainWnd::kRemove);
  }
}

// ---- mode and image files -----------------------------------------------------------------

void CDiskPage::chooseMode(int scanMode, bool imageMode) {
  scanMode_ = scanMode;
  setImageMode(imageMode);
  selectDefaultRow();
}

void CDiskPage::setImageMode(bool on) {
  imageMode_ = on;
  if (window_.currentPage() == CMainWnd::kDiskPage) window_.showPage(CMainWnd::kDiskPage);
}

void CDiskPage::loadImage() {
  const QString path =
      window_.dialogs_.openFile(&window_, MainText("OpenImageTitle"), MainText("OpenImageFilter"));
  if (path.isEmpty()) return;
  if (QTreeWidgetItem* row = addImageFile(path)) list_->setCurrentItem(row);
}

QTreeWidgetItem* CDiskPage::addImageFile(const QString& path) {
  if (!list_) return nullptr;
  std::vector<std::unique_ptr<TargetEntry>> found = ImageTargets(path.toStdString());
  if (found.empty()) {
    CMessageBox::Show(CMessageBox::kWarning, &window_, MsgFormat("MSG0222", {path.toStdString()}));
    return nullptr;
  }
  if (!imageGroup_) {
    imageGroup_ = list_->addNode(nullptr, {MainText("ImageFile"), QString(), QString()});
    imageGroup_->setIcon(0, SkinIcon("image_files"));
  }
  const QString file = QFileInfo(path).fileName();
  QTreeWidgetItem* last = nullptr;
  for (auto& entry : found) {
    ScanTarget& t = entry->target;
    QString text = file;
    uint64_t bytes = FileSizeOf(path.toStdString());
    const uint32_t sector = t.sectorSize ? t.sectorSize : 512;
    if (entry->imagePath.empty()) {  // a partition or gap of a whole-disk image
      text += "  " + (t.kind == TargetKind::kGap
                          ? MainText("GapRow")
                          : Qs(FormatText(MainText("PartitionRow").toStdString(),
                                          {static_cast<int>(t.partitionNumber)})));
      bytes = t.length * sector;
    }
    // What the boot sector and file system say, as for a device.
    if (t.kind != TargetKind::kGap && t.fsName.empty())
      ProbeVolumeIn(path.toStdString(), entry->imagePath.empty() ? t.start * sector : 0,
                    entry->imagePath.empty() ? bytes : 0, &t.fsName, &t.label);
    t.totalBytes = bytes;
    last = list_->addNode(imageGroup_, {text, Qs(t.fsName), SizeText(bytes)});
    last->setIcon(0, SkinIcon("image_file"));
    last->setToolTip(0, path);
    last->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
    if (t.kind != TargetKind::kGap) measureSpace(entry.get());
    window_.entries_.push_back(std::move(entry));
  }
  list_->setNodeExpanded(imageGroup_, true);
  emit window_.diskListChanged();
  return last;
}

void CDiskPage::createImage() {
  QTreeWidgetItem* row = list_ ? list_->currentItem() : nullptr;
  TargetEntry* e = entryOf(row);
  const QVariant diskNumber = row ? row->data(0, kDiskRole) : QVariant();
  if (!partitionSelected_ || !row || (!e && !diskNumber.isValid())) {
    CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0216"));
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
    // A volume without a label has no empty place in the name ("2 (256 MB)").
    proposed =
        t.label.empty()
            ? Qs(FormatText(MainText("ImageNameNoLabel").toStdString(),
                            {static_cast<int>(t.driveLetter), SizeText(bytes).toStdString()}))
            : Qs(FormatText(
                  MainText("ImageNameVolume").toStdString(),
                  {static_cast<int>(t.driveLetter), t.label, SizeText(bytes).toStdString()}));
  } else {
    const DiskInfo* d = targets_.disk(diskNumber.toUInt());
    if (!d) {
      CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0216"));
      return;
    }
    source = d->devicePath;
    bytes = d->sizeBytes;
    proposed = Qs(
        FormatText(MainText("ImageNameDisk").toStdString(), {static_cast<int>(d->diskNumber + 1)}));
  }
  // A device this user may not read is asked of UDisks2 first; the copy starts again after.
  if ((!e || e->imagePath.empty()) && !EnsureDeviceAccess(CDeviceAccess::Instance(), &window_,
                                                          {Qs(source)}, [this] { createImage(); }))
    return;
  const dev_t sourceDisk = WholeDiskOfDevice(source);
  std::string imagePath;
  for (;;) {
    QString chosen = window_.dialogs_.saveFile(&window_, MainText("SaveImageTitle"),
                                               proposed + ".img", MainText("SaveImageFilter"));
    if (chosen.isEmpty()) return;
    if (QFileInfo(chosen).suffix().isEmpty()) chosen += ".img";
    // An image file cannot be copied onto itself: that is the source, not a lack of room.
    if (QFileInfo(chosen).exists() &&
        QFileInfo(chosen).canonicalFilePath() == QFileInfo(Qs(source)).canonicalFilePath()) {
      CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0218"));
      continue;
    }
    const ImageRefusal refusal =
        CheckImageDestination(DescribeDestination(chosen.toStdString()), sourceDisk, bytes);
    if (refusal == ImageRefusal::kNone) {
      imagePath = chosen.toStdString();
      break;
    }
    CMessageBox::Show(CMessageBox::kInformation, &window_, Msg(RefusalMessage(refusal)));
  }
  ImageCopyOptions options;
  if (auto* skip = Control<QCheckBox>(&window_, "ChkSkipBad"))
    options.fillUnreadable = skip->isChecked();
  window_.beginBusy();
  CCreateImageProcessWnd copy(&window_, source, start, count, imagePath, options);
  const int code = copy.exec();
  window_.endBusy();
  if (code == CPopUpWnd::kCouldNotStart) {
    QEventLoop wait;
    QTimer::singleShot(100, &wait, &QEventLoop::quit);
    wait.exec();
    CMessageBox::Show(CMessageBox::kInformation, &window_, Msg("MSG0217"));
    return;
  }
  if (code != CPopUpWnd::kFinished) return;
  if (CMessageBox::Ask(CMessageBox::kQuestion, &window_, "MSG0214") != CMessageBox::kOk) return;
  // The new image is scanned like a card, with the complete scan.
  window_.chooseMode(kModeFormatted, false);
  if (QTreeWidgetItem* added = addImageFile(Qs(imagePath))) {
    list_->setCurrentItem(added);
    startScan();
  }
}

// ---- device changes -----------------------------------------------------------------------

void CDiskPage::onDeviceEvent(CMainWnd::DeviceTimer id) {
  (id == CMainWnd::kArrivalTimer ? arrivalPending_ : removalPending_) = true;
  timer(id)->start();  // restarted by every further event
}

void CDiskPage::onDeviceTimer() {
  const bool add = arrivalPending_, remove = removalPending_;
  arrivalPending_ = removalPending_ = false;
  arrival_.stop();
  removal_.stop();
  refreshInBackground(remove, add);
}

void CDiskPage::refreshInBackground(bool remove, bool add) {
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
    if (remove && window_.busy_)
      deferredRemoval_ = true;
    else if (remove)
      applyTargets(CMainWnd::kRemove);
    if (add) applyTargets(CMainWnd::kAdd);
    if (refreshAgainRemove_ || refreshAgainAdd_) {
      const bool r = refreshAgainRemove_, a = refreshAgainAdd_;
      refreshAgainRemove_ = refreshAgainAdd_ = false;
      refreshInBackground(r, a);
    }
  });
  thread->start();
}

void CDiskPage::measureSpace(TargetEntry* entry, bool afterAccess) {
  const ScanTarget t = entry->target;
  const std::string image = entry->imagePath;
  // A device this user may not read is not asked of UDisks2 for this (polkit would ask for a
  // password on a mere listing): its map is read once a scan has been given the descriptor.
  if (image.empty()) {
    const QString disk = Qs(t.diskDevicePath.empty() ? t.devicePath : t.diskDevicePath);
    if (!disk.isEmpty() && !CDeviceAccess::Instance().readable(disk)) {
      space_[entry] = Space::kNeedsAccess;
      return;
    }
  }
  // A device whose file system nobody recognised has no map to read (unless it could not be
  // looked at before: then the engines look for themselves).
  if (image.empty() && t.fsName.empty() && !afterAccess) {
    space_[entry] = Space::kNoMap;
    return;
  }
  space_[entry] = Space::kMeasuring;
  // Reading a FAT or a bitmap of a large volume takes a moment: never on this thread.
  const uint32_t sector = t.sectorSize ? t.sectorSize : 512;
  // The listing could not look at a device this user may not read: its file system and label
  // are read now, through the disk at the volume's place (the descriptor UDisks2 gave is for
  // the disk, and the sector source's opener hands it out).
  const bool probe = image.empty() && afterAccess && t.fsName.empty();
  const std::string diskPath = t.diskDevicePath.empty() ? t.devicePath : t.diskDevicePath;
  auto result = std::make_shared<VolumeSpace>();
  auto probed = std::make_shared<std::pair<std::string, std::string>>();  // file system, label
  QThread* thread = QThread::create([=] {
    if (probe)
      ProbeVolumeIn(diskPath, t.start * sector, t.length * sector, &probed->first, &probed->second);
    *result = MeasureSpace(image, t.diskNumber, t.start, t.length, t.driveLetter, sector);
  });
  measurers_.push_back(thread);
  connect(thread, &QThread::finished, this, [this, thread, entry, result, probed] {
    std::erase(measurers_, thread);
    thread->deleteLater();
    // The row may have gone meanwhile (a fresh list): only a listed entry takes the figures.
    const bool listed = std::any_of(window_.entries_.begin(), window_.entries_.end(),
                                    [entry](const auto& e) { return e.get() == entry; });
    if (!listed) return;
    if (!probed->first.empty()) {
      entry->target.fsName = probed->first;
      entry->target.label = probed->second;
      for (QTreeWidgetItemIterator it(list_); list_ && *it; ++it)
        if (entryOf(*it) == entry) {
          (*it)->setText(CDiskListUI::kName, RowName(entry->target));
          (*it)->setText(CDiskListUI::kFileSystem, Qs(entry->target.fsName));
        }
    }
    space_[entry] = result->known ? Space::kKnown : Space::kNoMap;
    if (result->known) {
      entry->target.freeBytes = std::min(result->freeBytes, entry->target.totalBytes);
      entry->target.usedBytes = entry->target.totalBytes - entry->target.freeBytes;
    }
    if (list_ && entryOf(list_->currentItem()) == entry) onRowSelected(list_->currentItem());
    emit window_.diskListChanged();
  });
  thread->start();
}

void CDiskPage::setTimerInterval(int ms) {
  arrival_.setInterval(ms);
  removal_.setInterval(ms);
}

}  // namespace kestrune
