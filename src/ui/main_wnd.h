// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: the frame the three pages share, each wired and run by a controller of its
// own: the start page (kinds of files and the scan modes, start_page.h), the disk page
// (removable disks, their partitions and loaded image files, the scan, the copy into an image
// file; disk_page.h) and the result page (the found files by type or by folder, their list,
// preview, checks and recovery; result_page.h). The window keeps what they share: the frame
// and its title strip, page switching, the listed entries and the found files, the dialogs
// and the busy state. Its public face is the pages' too, forwarded.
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

class QCheckBox;
class QStackedWidget;
class QTreeWidgetItem;

namespace kestrune {

class CAssistMenu;
class CDeviceMonitor;
class CDiskPage;
class CResultPage;
class CStartPage;
class CWndShadow;

// A text of the main window's language section.
QString MainText(const char* key);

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
  const std::map<std::string, QCheckBox*>& selectedTypes() const;
  std::string extensionPattern() const;
  const std::vector<std::unique_ptr<TargetEntry>>& entries() const { return entries_; }
  const ResultSet& results() const { return found_; }
  // How many files the scanned engines found of every kind (at least results().size()), and
  // how many of the listed ones the kinds ticked on the start page leave out of the list.
  size_t allFound() const { return allFound_; }
  size_t hiddenByKinds() const;
  // Lists every found file, whatever kinds were ticked (what "BtnShowAllKinds" does).
  void showAllKinds();
  const CheckedFiles& checkedFiles() const { return checked_; }
  CFileListModel* fileListModel() const;
  bool imageMode() const;
  int scanMode() const;
  void setDialogs(Dialogs dialogs);
  // Tests that do not look at previews keep selection from starting the extraction window.
  void setPreviewEnabled(bool on);

  // Adds an image file to the disk list as "BtnLoadImage" does after its dialog: one row, or
  // one row per partition of a whole-disk image. The last row added; nullptr (after a
  // message) when the file cannot be read as an image.
  QTreeWidgetItem* addImageFile(const QString& path);
  void showResultView(ResultView view);
  ResultView resultView() const;
  // What "BtnRecover" and "BtnCreateImage" do.
  void recoverChecked();
  void createImage();
  CDeviceMonitor* deviceMonitor() const;
  CAssistMenu* assistMenu() const { return menu_; }
  QTimer* deviceTimer(DeviceTimer id);
  // Test hook: the device timers' interval (5 s on a desktop).
  void setDeviceTimerInterval(int ms);
  bool scanning() const { return scanning_; }
  // What a drop of these files does: each image file is listed, the last one selected on the
  // disk page.
  void dropFiles(const QStringList& files);
  // The first size: the comfortable one, made smaller to fit the screen (never below the
  // layout's minimum, which fits 1280 × 720 logical pixels).
  static constexpr QSize kComfortableSize{1000, 650};
  void fitToScreen();
  // The window title names the target and the stage; the disk page names the target.
  void setTitleTarget(const QString& target);
  void updateTitle();

 signals:
  void diskListChanged();
  void resultsShown();
  // A recovery window ended (tests read what it did).
  void recoveryDone(const RecoverySummary& summary);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The pages are the window's own parts: they read and change what it keeps for them.
  friend class CStartPage;
  friend class CDiskPage;
  friend class CResultPage;

  void wireControls();
  void applyTexts();
  void applyPageTexts();
  void applyLogo();
  void onLanguageChanged();
  // The mode the start page chose, then the disk page.
  void chooseMode(int scanMode, bool imageMode);
  // A scan, collection or copy window uses the entries' engines while it is open.
  void beginBusy() { busy_ = true; }
  void endBusy();
  // The found files are about to be collected again: none are left, and the list knows it.
  void resetResults();
  std::vector<const TargetEntry*> scannedEntries() const;

  std::vector<std::unique_ptr<TargetEntry>> entries_;
  ResultSet found_;
  size_t allFound_ = 0;
  bool showAllKinds_ = false;  // the result lists every kind until the next scan
  bool scanStopped_ = false;   // the last scan was stopped by the user
  uint64_t scanCounted_ = 0;   // what the scan window counted as found, at its end
  QString titleTarget_;
  CheckedFiles checked_;
  Dialogs dialogs_;
  bool scanning_ = false;
  bool busy_ = false;  // a scan or collection window uses the entries' engines

  QWidget* form_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  CAssistMenu* menu_ = nullptr;
  CWndShadow* shadow_ = nullptr;
  // Last, so that they go first, while what they work on is still there.
  std::unique_ptr<CStartPage> start_;
  std::unique_ptr<CDiskPage> disk_;
  std::unique_ptr<CResultPage> result_;
};

}  // namespace kestrune
