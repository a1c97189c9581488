#pragma once
// The main window: the start page (kinds of files), the disk page (removable disks and their
// partitions), the scan with its progress windows, and the found files once collected. It
// follows device arrival and removal through kernel uevents.
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "scan/scan_driver.h"
#include "storage/targets.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QStackedWidget;
class QTreeWidget;
class QThread;
class QTreeWidgetItem;

namespace kestrune {

class CAssistMenu;
class CDeviceMonitor;
class CDiskListUI;
class CFileTreeUI;
class CWndShadow;

class CMainWnd : public QWidget {
  Q_OBJECT
 public:
  enum Page { kStartPage = 0, kDiskPage = 1, kTypePage = 2, kResultPage = 3 };
  enum DiskListMode { kFresh, kAdd, kRemove };
  enum DeviceTimer { kArrivalTimer = 0, kRemovalTimer = 1 };
  static constexpr int kDeviceTimerMs = 5000;
  static constexpr int kScanMode = 1;  // the complete scan the start page leads to

  // roots: where disks are enumerated (tests give a fixture tree).
  explicit CMainWnd(SystemRoots roots = {}, QWidget* parent = nullptr);
  ~CMainWnd() override;

  // Enumerates the disks again and rebuilds or updates the disk list (at start; the device
  // timers do the same with the enumeration in a worker thread).
  void fillDiskList(DiskListMode mode);
  void showPage(Page page);
  Page currentPage() const;
  // Starts a scan of the current disk-list row (what "BtnScan" does).
  void startScan();

  // The extension → type option map of the checked categories.
  const std::map<std::string, QCheckBox*>& selectedTypes() const { return selectedTypes_; }
  std::string extensionPattern() const;
  const std::vector<std::unique_ptr<TargetEntry>>& entries() const { return entries_; }
  const std::vector<FoundFile>& foundFiles() const { return found_; }
  CDeviceMonitor* deviceMonitor() const { return monitor_; }
  CAssistMenu* assistMenu() const { return menu_; }
  QTimer* deviceTimer(DeviceTimer id) { return id == kArrivalTimer ? &arrival_ : &removal_; }
  // Test hook: the device timers' interval (5 s on a desktop).
  void setDeviceTimerInterval(int ms);
  bool scanning() const { return scanning_; }

 signals:
  void diskListChanged();
  void resultsShown();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void findControls();
  void wireControls();
  void applyTexts();
  void applyPageTexts();
  void applyCategory(QCheckBox* box);
  void applySection(QWidget* section, bool checked);
  void updateStartButton();
  void updateParentBox();
  void selectDefaultRow();
  void addTarget(const ScanTarget& target, bool selectIfRemovable);
  QString diskRowText(uint32_t diskNumber, bool removable) const;
  void removeDisk(uint32_t diskNumber);
  void onRowSelected(QTreeWidgetItem* row);
  void onRowDoubleClicked(QTreeWidgetItem* row);
  TargetEntry* entryOf(const QTreeWidgetItem* row) const;
  std::vector<TargetEntry*> entriesOfRow(QTreeWidgetItem* row, bool withEngineOnly) const;
  bool checkReadable(const std::vector<TargetEntry*>& targets);
  void afterScan();
  void buildResultPage();
  void showFilesOfType(QTreeWidgetItem* typeRow);
  void onDeviceEvent(DeviceTimer id);
  void onDeviceTimer();
  void refreshInBackground(bool remove, bool add);
  void applyTargets(DiskListMode mode);
  void endBusy();
  void onLanguageChanged();

  TargetList targets_;
  std::vector<std::unique_ptr<TargetEntry>> entries_;
  std::map<uint32_t, QTreeWidgetItem*> diskRows_;
  std::vector<ScanTarget> lastEnumeration_;
  std::map<std::string, QCheckBox*> selectedTypes_;
  std::vector<FoundFile> found_;
  int scanMode_ = kScanMode;
  bool partitionSelected_ = false;
  bool scanning_ = false;
  bool busy_ = false;             // a scan or collection window uses the entries' engines
  bool deferredRemoval_ = false;  // a removal seen while busy, handled when the window ends
  QThread* refreshThread_ = nullptr;
  bool refreshing_ = false, refreshAgainRemove_ = false, refreshAgainAdd_ = false;
  TargetEntry* lastScanEntry_ = nullptr;

  QWidget* form_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  CDiskListUI* diskList_ = nullptr;
  CFileTreeUI* typeTree_ = nullptr;
  QTreeWidget* fileList_ = nullptr;
  QCheckBox* all_ = nullptr;
  std::vector<std::pair<QCheckBox*, QWidget*>> categories_;  // box → its type-table section
  QTimer arrival_, removal_;
  bool arrivalPending_ = false, removalPending_ = false;
  CDeviceMonitor* monitor_ = nullptr;
  CAssistMenu* menu_ = nullptr;
  CWndShadow* shadow_ = nullptr;
};

}  // namespace kestrune
