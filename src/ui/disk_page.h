// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's disk page: the removable disks with their partitions and the loaded image
// files, kept up to date through kernel uevents; the details of the selected row; the scan of
// a row and the collection of what it found; in image mode the copy into an image file.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/targets.h"
#include "ui/main_wnd.h"

class QString;
class QThread;
class QTreeWidgetItem;

namespace kestrune {

class CDeviceMonitor;
class CDiskListUI;
struct TargetEntry;

class CDiskPage : public QObject {
 public:
  // Finds and wires the page's controls and starts following device changes.
  CDiskPage(CMainWnd& window, SystemRoots roots);
  ~CDiskPage() override;

  CDiskListUI* list() const { return list_; }
  int scanMode() const { return scanMode_; }
  bool imageMode() const { return imageMode_; }
  // Takes the mode the start page chose and selects the row a scan most likely wants.
  void chooseMode(int scanMode, bool imageMode);

  // Enumerates the disks again and rebuilds or updates the list (at start; the device timers
  // do the same with the enumeration in a worker thread).
  void fill(CMainWnd::DiskListMode mode);
  QTreeWidgetItem* addImageFile(const QString& path);
  void startScan();
  // After the scan: the found files of the scanned row's engines, as the start page asked.
  void collectFound();
  void createImage();
  // A scan, collection or copy window has ended: a removal seen meanwhile is applied now.
  void busyEnded();

  void applyTexts();
  // The texts that show the selected row's details, in the language now in use.
  void refreshDetails();

  CDeviceMonitor* monitor() const { return monitor_; }
  QTimer* timer(CMainWnd::DeviceTimer id) {
    return id == CMainWnd::kArrivalTimer ? &arrival_ : &removal_;
  }
  void setTimerInterval(int ms);

 private:
  void setImageMode(bool on);
  void selectDefaultRow();
  void loadImage();
  void addTarget(const ScanTarget& target, bool selectIfRemovable);
  QString diskRowText(uint32_t diskNumber, bool removable) const;
  void removeDisk(uint32_t diskNumber);
  void onRowSelected(QTreeWidgetItem* row);
  void onRowDoubleClicked(QTreeWidgetItem* row);
  TargetEntry* entryOf(const QTreeWidgetItem* row) const;
  std::vector<TargetEntry*> entriesOfRow(QTreeWidgetItem* row, bool withEngineOnly) const;
  bool checkReadable(const std::vector<TargetEntry*>& targets);
  void onDeviceEvent(CMainWnd::DeviceTimer id);
  void onDeviceTimer();
  void refreshInBackground(bool remove, bool add);
  void applyTargets(CMainWnd::DiskListMode mode);
  // Reads the used and free space of a volume that is not mounted from its allocation map, on
  // a worker.
  // `afterAccess`: the device has just become readable (its file system was not looked at).
  void measureSpace(TargetEntry* entry, bool afterAccess = false);
  // Why the used and free space of the entry are not shown, or empty when they are known.
  std::string spaceText(const TargetEntry* entry) const;

  CMainWnd& window_;
  CDiskListUI* list_ = nullptr;
  TargetList targets_;
  std::map<uint32_t, QTreeWidgetItem*> diskRows_;
  std::vector<ScanTarget> lastEnumeration_;
  int scanMode_ = CMainWnd::kScanMode;
  bool imageMode_ = false;
  QTreeWidgetItem* imageGroup_ = nullptr;
  bool partitionSelected_ = false;
  TargetEntry* lastScanEntry_ = nullptr;
  bool deferredRemoval_ = false;  // a removal seen while busy, handled when the window ends
  QThread* refreshThread_ = nullptr;
  bool refreshing_ = false, refreshAgainRemove_ = false, refreshAgainAdd_ = false;
  QTimer arrival_, removal_;
  bool arrivalPending_ = false, removalPending_ = false;
  CDeviceMonitor* monitor_ = nullptr;
  // What is known of the used and free space of a volume that is not mounted (mounted ones
  // have the system's figures): its own map was read, is being read, could not be read, or
  // cannot be read before this user may read the device (it is read once UDisks2 has given
  // the descriptor a scan asks for).
  enum class Space { kMeasuring, kKnown, kNoMap, kNeedsAccess };
  std::map<const TargetEntry*, Space> space_;
  std::vector<QThread*> measurers_;  // measurements still running
};

}  // namespace kestrune
