// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The progress windows: scan, collection of the found files, recovery, and the image copy.
// Each is thin: its worker runs the scan layer (or the image copy) and reports through the
// layer's view interfaces, which this file turns into queued updates of the controls.
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "results/folder_layout.h"
#include "results/recovery_writer.h"
#include "scan/result_collection.h"
#include "scan/scan_driver.h"
#include "storage/image_copy.h"
#include "ui/popup_wnd.h"

class QLabel;
class QProgressBar;
class QAbstractButton;
class QTreeWidget;

namespace kestrune {

class CScanProcessWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  CScanProcessWnd(QWidget* owner, std::vector<TargetEntry*> targets, uint32_t mode);
  ~CScanProcessWnd() override;
  // The quick pass over bad regions (set before exec).
  void setQuickPass(bool quick) { quickPass_ = quick; }

  // What the last progress report showed (tests read it).
  const ScanReport& lastReport() const { return shown_; }
  // The user stopped the scan: what it found so far is listed.
  bool stopped() const { return stopped_; }

 signals:
  // The resume question is about to be asked for this entry (tests answer it).
  void resumeAsked();

 protected:
  void onStart() override;
  void onCloseRequest() override;
  void onEscape() override {}  // Escape never stops a scan
  const char* cancelQuestion() const override { return "MSG0709"; }

 private:
  class View;
  void askResumeThenRun();
  void showReport();
  void showStage();

  std::vector<TargetEntry*> targets_;
  uint32_t mode_;
  bool quickPass_ = false;
  ScanPlan plan_;
  int32_t result_ = kScanOver;
  bool stopped_ = false;
  uint64_t volumeSectors_ = 0;  // of a single target: its length, for the sectors line
  std::unique_ptr<View> view_;
  ScanReport shown_;
  QLabel *stage_, *percent_, *time_, *sectors_, *totalFile_, *notice_ = nullptr;
  QProgressBar* progress_;
};

class CSearchProcessWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  // found receives the collected files (on the user-interface thread, at the end): record ids
  // and what the list needs, the records themselves stay in the engines' logs.
  // allFound (may be null) receives how many files the engines found of every kind, for the
  // result page to say how many the chosen kinds leave out.
  CSearchProcessWnd(QWidget* owner, std::vector<TargetEntry*> entries, std::string pattern,
                    ResultSet* found, size_t* allFound = nullptr);
  ~CSearchProcessWnd() override;

 protected:
  void onStart() override;
  void onCloseRequest() override;
  void onEscape() override {}
  const char* cancelQuestion() const override { return "MSG1205"; }

 private:
  class View;
  std::vector<TargetEntry*> entries_;
  std::string pattern_;
  ResultSet* found_;
  size_t* allFound_;
  size_t allCount_ = 0;
  ResultSet collected_;
  bool complete_ = false, cancelled_ = false;
  std::unique_ptr<View> view_;
  QLabel *stage_, *percent_;
  QProgressBar* progress_;
};

// Arranges a large result by folder on a worker thread (LayOutFolders), with its progress;
// `nodes` receives the nodes when it finished.
class CFolderLayoutWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  CFolderLayoutWnd(QWidget* owner, const ResultSet* found, std::vector<FolderNode>* nodes);
  ~CFolderLayoutWnd() override;

 protected:
  void onStart() override;
  void onCloseRequest() override;
  void onEscape() override { onCloseRequest(); }
  const char* cancelQuestion() const override { return "MSG0820"; }

 private:
  const ResultSet* found_;
  std::vector<FolderNode>* nodes_;
  std::vector<FolderNode> laid_;
  bool complete_ = false, cancelled_ = false;
  CLatest<int32_t> percent_;
  QLabel* percentLabel_;
  QProgressBar* progress_;
};

class CRecoverProcessWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  CRecoverProcessWnd(QWidget* owner, std::string destination, std::vector<RecoverySource> sources,
                     std::vector<FoundFile> records);
  // The rows of a result set, each record read when its turn comes. keepFolders: each file
  // goes under its own folders (as the engine's folder tree has them) instead of its
  // category folder.
  CRecoverProcessWnd(QWidget* owner, std::string destination, const ResultSet* found,
                     std::vector<uint32_t> rows, bool keepFolders);
  ~CRecoverProcessWnd() override;

  const RecoverySummary& summary() const { return summary_; }
  // Files this journal says an earlier run put in place are left as they are; every file
  // written is noted there (set before exec).
  void useJournal(RecoveryJournal* journal) { journal_ = journal; }
  static constexpr int kDetailGrowWidth = 150, kDetailGrowHeight = 300;

 signals:
  void finished();

 protected:
  void onStart() override;
  void onCloseRequest() override;
  void onEscape() override;
  const char* cancelQuestion() const override { return "MSG1103"; }

 private:
  class View;
  void toggleDetails();
  void addDetail(const FileResult& result);

  std::string destination_;
  std::vector<RecoverySource> sources_;
  std::vector<FoundFile> records_;
  const ResultSet* found_ = nullptr;
  std::vector<uint32_t> rows_;
  bool keepFolders_ = false;
  RecoveryJournal* journal_ = nullptr;
  RecoverySummary summary_;
  std::unique_ptr<View> view_;
  QSize baseSize_;
  QLabel *current_, *recovered_, *percent_;
  QProgressBar* progress_;
  QAbstractButton *open_, *finish_, *cancel_, *detail_;
  QTreeWidget* details_;
};

// The image copy window (the copy itself is started from the image controls).
class CCreateImageProcessWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  CCreateImageProcessWnd(QWidget* owner, std::string sourcePath, uint64_t startSector,
                         uint64_t sectorCount, std::string imagePath, ImageCopyOptions options = {});
  const ImageCopyReport& report() const { return report_; }
  int32_t result() const { return result_; }

 protected:
  void onStart() override;
  void onCloseRequest() override;
  const char* cancelQuestion() const override { return "MSG0306"; }

 private:
  struct Report {
    int32_t percent = 0, remaining = -1;
    uint64_t done = 0, total = 0;
  };
  static int32_t OnProgress(void* user, int32_t percent, uint64_t done, uint64_t total,
                            int32_t remaining);
  void showReport();

  std::string source_, image_;
  uint64_t start_, count_;
  ImageCopyOptions options_;
  ImageCopyReport report_;
  int32_t result_ = 0;
  CLatest<Report> latest_;
  QLabel *stage_, *percent_, *time_, *sectors_;
  QProgressBar* progress_;
};

}  // namespace kestrune
