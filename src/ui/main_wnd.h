#pragma once
// The main window: the start page (kinds of files and the scan modes), the disk page (removable
// disks, their partitions and loaded image files; in image mode the copy into an image file),
// the scan with its progress windows, and the result page: the found files by type or by
// folder, their list, preview, checks and recovery. It follows device arrival and removal
// through kernel uevents.
#include <QIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "results/recovery_writer.h"
#include "results/result_set.h"
#include "ui/file_list_model.h"
#include "scan/scan_driver.h"
#include "storage/targets.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QStackedWidget;
class QTextBrowser;
class QTreeView;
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
  enum ResultView { kTypeView = 0, kFolderView = 1 };

  // The dialogs the window asks through (tests put their own answers in): a folder for the
  // recovery, an image file to open, an image file to save. An empty answer is a cancel.
  struct Dialogs {
    std::function<QString(QWidget* owner, const QString& title)> folder;
    std::function<QString(QWidget* owner, const QString& title, const QString& filter)> openFile;
    std::function<QString(QWidget* owner, const QString& title, const QString& proposed,
                          const QString& filter)>
        saveFile;
  };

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
  const ResultSet& results() const { return found_; }
  const CheckedFiles& checkedFiles() const { return checked_; }
  CFileListModel* fileListModel() const { return model_; }
  bool imageMode() const { return imageMode_; }
  int scanMode() const { return scanMode_; }
  void setDialogs(Dialogs dialogs);
  // Tests that do not look at previews keep selection from starting the extraction window.
  void setPreviewEnabled(bool on) { previewEnabled_ = on; }

  // Adds an image file to the disk list as "BtnLoadImage" does after its dialog: one row, or
  // one row per partition of a whole-disk image. The last row added; nullptr (after a
  // message) when the file cannot be read as an image.
  QTreeWidgetItem* addImageFile(const QString& path);
  void showResultView(ResultView view);
  ResultView resultView() const { return view_; }
  // What "BtnRecover" and "BtnCreateImage" do.
  void recoverChecked();
  void createImage();
  CDeviceMonitor* deviceMonitor() const { return monitor_; }
  CAssistMenu* assistMenu() const { return menu_; }
  QTimer* deviceTimer(DeviceTimer id) { return id == kArrivalTimer ? &arrival_ : &removal_; }
  // Test hook: the device timers' interval (5 s on a desktop).
  void setDeviceTimerInterval(int ms);
  bool scanning() const { return scanning_; }

 signals:
  void diskListChanged();
  void resultsShown();
  // A recovery window ended (tests read what it did).
  void recoveryDone(const RecoverySummary& summary);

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
  void buildTypeTree();
  // False when it was stopped before it finished.
  bool buildFolderTree();
  // A volume's row in the folder view: "Volume 3", or an image file's name.
  QString volumeRowText(uint16_t letter) const;
  // A category row of the type view: its name (message `msg`) and how many files it holds.
  QString categoryRowText(const char* msg, const QTreeWidgetItem* node) const;
  void showFilesOf(QTreeWidgetItem* node);
  void onTreeChecked(QTreeWidgetItem* node);
  void onRowChecked();
  void onHeaderBoxClicked();
  void onHeaderClicked(int column);
  void refreshChecks(bool listToo);
  void updateSummary();
  void previewCurrent();
  void openPreviewWindow(int viewRow);
  void setImageMode(bool on);
  void chooseMode(int scanMode, bool imageMode);
  void loadImage();
  std::vector<const TargetEntry*> scannedEntries() const;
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
  // The result page: the found files, which of them are checked, and the two trees' nodes,
  // each a list of rows of found_ (a type's files, or the files directly in a folder).
  ResultSet found_;
  CheckedFiles checked_;
  struct Node {
    std::vector<uint32_t> rows;
    QIcon icon;
  };
  std::vector<Node> typeNodes_, folderNodes_;
  bool folderTreeBuilt_ = false;
  ResultView view_ = kTypeView;
  QTreeWidgetItem* listNode_ = nullptr;  // the node whose files the list shows
  std::map<int, int> sortDirection_;     // column → 1 ascending, -1 descending
  bool previewEnabled_ = true;
  Dialogs dialogs_;
  int scanMode_ = kScanMode;
  bool imageMode_ = false;
  QTreeWidgetItem* imageGroup_ = nullptr;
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
  CFileTreeUI* folderTree_ = nullptr;
  QTreeView* fileList_ = nullptr;
  CFileListModel* model_ = nullptr;
  QCheckBox* listBox_ = nullptr;  // "ChkAllListSel"
  QTextBrowser* pane_ = nullptr;
  QCheckBox* all_ = nullptr;
  std::vector<std::pair<QCheckBox*, QWidget*>> categories_;  // box → its type-table section
  QTimer arrival_, removal_;
  bool arrivalPending_ = false, removalPending_ = false;
  CDeviceMonitor* monitor_ = nullptr;
  CAssistMenu* menu_ = nullptr;
  CWndShadow* shadow_ = nullptr;
};

}  // namespace kestrune
