// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's result page: the found files by type or by folder (two trees whose rows
// stand for lists of the window's results), the file list over them, the preview pane and
// window, the checks of trees, rows and list, and the recovery of what is checked.
#include <QIcon>
#include <QObject>
#include <cstdint>
#include <map>
#include <vector>

#include "ui/main_wnd.h"

class QCheckBox;
class QTextBrowser;
class QTreeView;
class QTreeWidgetItem;

namespace kestrune {

class CFileListModel;
class CFileTreeUI;

class CResultPage : public QObject {
 public:
  // Finds and wires the page's controls; the list shows the window's results.
  explicit CResultPage(CMainWnd& window);

  CFileListModel* model() const { return model_; }
  // The window's results were replaced: the list reads the new ones.
  void resultsReplaced();
  // The window's results are about to go: the list lets go of them.
  void detach();

  // The collection has ended: the trees, list and summary of what it found.
  void build();
  void showView(CMainWnd::ResultView view);
  CMainWnd::ResultView view() const { return view_; }
  void setPreviewEnabled(bool on) { previewEnabled_ = on; }
  void recoverChecked();
  void updateSummary();
  // How many found files the type tree lists.
  size_t listedCount() const { return listed_; }

  void applyTexts();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // The trees' rows, named again in the language now in use.
  void renameRows();

 private:
  struct Node {
    std::vector<uint32_t> rows;
    QIcon icon;
  };
  void buildTypeTree();
  // False when it was stopped before it finished.
  bool buildFolderTree();
  // A volume's row in the folder view: "Volume 3", or an image file's name.
  QString volumeRowText(uint16_t letter) const;
  // A category row of the type view: its name (message `msg`) and how many files it holds.
  QString categoryRowText(const char* msg, const QTreeWidgetItem* node) const;
  void showFilesOf(QTreeWidgetItem* node);
  void onTreeChecked(QTreeWidgetItem* node);
  void onHeaderBoxClicked();
  void onHeaderClicked(int column);
  void refreshChecks(bool listToo);
  // play: audio and video are read and played (the user asked), not only offered.
  void previewCurrent(bool play = false);
  void openPreviewWindow(int viewRow);

  CMainWnd& window_;
  CFileTreeUI* typeTree_ = nullptr;
  CFileTreeUI* folderTree_ = nullptr;
  QTreeView* fileList_ = nullptr;
  CFileListModel* model_ = nullptr;
  QCheckBox* listBox_ = nullptr;  // "ChkAllListSel"
  QTextBrowser* pane_ = nullptr;
  // Each tree's nodes: a list of rows of the results (a type's files, or the files directly
  // in a folder).
  std::vector<Node> typeNodes_, folderNodes_;
  bool folderTreeBuilt_ = false;
  CMainWnd::ResultView view_ = CMainWnd::kTypeView;
  QTreeWidgetItem* listNode_ = nullptr;  // the node whose files the list shows
  std::map<int, int> sortDirection_;     // column → 1 ascending, -1 descending
  bool previewEnabled_ = true;
  size_t listed_ = 0;
};

}  // namespace kestrune
