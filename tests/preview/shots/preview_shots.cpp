// SPDX-License-Identifier: GPL-3.0-or-later
// Takes the preview screenshots of docs/screenshots: the result page with a photo, a PDF and a
// document previewed in its pane, and the preview window of a photo, over the preview card
// (make_preview_fixtures.sh). Run under Xvfb by docs/screenshots/take.sh.
//   kestrune-preview-shots OUTDIR light|dark SUFFIX
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPalette>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app_test_support.h"
#include "screenshot_support.h"
#include "ui/main_wnd.h"
#include "ui/preview_wnds.h"
#include "ui/readable_style.h"

using namespace kestrune;

namespace {

test::ShotPlace g_place;

void Save(QWidget* w, const QString& name) { test::SaveShot(g_place, w, name); }
using test::DarkPalette;
using test::WaitFor;

// The type row whose text starts with `label` ("PDF", "JPG").
QTreeWidgetItem* TypeRow(QTreeWidget* tree, const QString& label) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* category = tree->topLevelItem(i);
    for (int k = 0; k < category->childCount(); ++k)
      if (category->child(k)->text(0).startsWith(label, Qt::CaseInsensitive)) return category->child(k);
  }
  return nullptr;
}

// Selects the type row, then the list row whose name ends with `name`: the pane previews it.
bool Preview(CMainWnd& w, const QString& type, const QString& name) {
  auto* tree = w.findChild<QTreeWidget*>("TypeTree");
  auto* list = w.findChild<QAbstractItemView*>("FileList");
  QTreeWidgetItem* row = tree ? TypeRow(tree, type) : nullptr;
  if (!row || !list) return false;
  tree->setCurrentItem(row);
  QApplication::processEvents();
  auto* model = list->model();
  for (int r = 0; r < model->rowCount(); ++r)
    for (int c = 0; c < model->columnCount(); ++c)
      if (model->index(r, c).data().toString().endsWith(name)) {
        list->setCurrentIndex(model->index(r, c));
        QTest::qWait(300);  // the extraction window comes and goes
        return true;
      }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  test::UsePrivateFolders();
  QApplication app(argc, argv);
  if (argc < 4) return 2;
  g_place.folder = argv[1];
  g_place.suffix = argv[3];
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  UseReadableStyle();  // as the program does
  QApplication::setPalette(QString(argv[2]) == "dark" ? DarkPalette() : QApplication::style()->standardPalette());
  const QString disk = test::FixturePath("preview/preview_disk.img");
  if (disk.isEmpty() || !QFileInfo::exists(disk)) return 3;

  test::FixtureSystem sys;
  sys.addDisk("sdb", disk, true, {{2048, 32768}});
  CMainWnd w(sys.roots());
  w.resize(1100, 720);
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 4;
  w.findChild<QAbstractButton*>("BtnStart")->click();
  // Questions of the scan (none expected) are answered with OK.
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [] {
    if (auto* modal = QApplication::activeModalWidget())
      if (auto* ok = modal->findChild<QAbstractButton*>("okbtn")) ok->click();
  });
  probe.start(50);
  auto* disks = w.findChild<QTreeWidget*>("DiskList");
  if (!disks || disks->topLevelItemCount() == 0) return 5;
  disks->setCurrentItem(disks->topLevelItem(0)->childCount() ? disks->topLevelItem(0)->child(0)
                                                              : disks->topLevelItem(0));
  w.startScan();
  if (!WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; }, 60000)) return 6;
  probe.stop();
  QTest::qWait(300);

  int missing = 0;
  missing += !Preview(w, "JPG", "landscape.jpg");
  Save(&w, "result-preview-photo");
  missing += !Preview(w, "PDF", "oc.pdf");
  Save(&w, "result-preview-pdf");
  missing += !Preview(w, "DOC", "report.docx");
  Save(&w, "result-preview-document");

  // The preview window of a photo, stepped once to the next photo.
  bool saved = false;
  QTimer shot;
  QObject::connect(&shot, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() != "UIPreviewWnd" || !top->isVisible()) continue;
      shot.stop();
      QTest::qWait(300);
      Save(top, "preview-window");
      saved = true;
      if (auto* close = top->findChild<QAbstractButton*>("CancelBtn")) close->click();
    }
  });
  shot.start(50);
  Preview(w, "JPG", "landscape.jpg");
  auto* list = w.findChild<QAbstractItemView*>("FileList");
  emit list->activated(list->currentIndex());
  WaitFor([&] { return saved; }, 10000);
  StopPreviewPlayers();
  return missing == 0 && saved ? 0 : 7;
}
