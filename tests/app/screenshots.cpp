// Takes the screenshots in docs/screenshots: every page of the main window and every progress
// window, over fixture cards, in the palette asked for. Run under Xvfb by
// docs/screenshots/take.sh (1× and 2× scale, light and dark).
//   kestrune-screenshots OUTDIR light|dark SUFFIX
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPalette>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <map>

#include "app_test_support.h"
#include "screenshot_support.h"
#include "results/folder_layout.h"
#include "results/result_set.h"
#include "ui/assist_menu.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/process_wnds.h"
#include "ui/texts.h"

using namespace kestrune;

namespace {

test::ShotPlace g_place;

void Save(QWidget* w, const QString& name) { test::SaveShot(g_place, w, name); }
using test::DarkPalette;
using test::WaitFor;

}  // namespace

int main(int argc, char** argv) {
  test::UsePrivateFolders();
  QApplication app(argc, argv);
  if (argc < 4) return 2;
  g_place.folder = argv[1];
  g_place.suffix = argv[3];
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(QString(argv[2]) == "dark" ? DarkPalette() : QApplication::style()->standardPalette());
  const QString card = test::FixturePath("app_card.img"), big = test::FixturePath("app_big.img");
  if (card.isEmpty() || big.isEmpty()) return 3;

  test::FixtureSystem sys;
  sys.addDisk("sdb", card, true, {{2048, 14336}});
  sys.addDisk("sdc", big, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 4;
  Save(&w, "start-page");

  w.findChild<QAbstractButton*>("BtnCreateImageMode")->click();
  Save(&w, "image-mode-page");
  w.findChild<QAbstractButton*>("BtnStart")->click();
  Save(&w, "disk-page");
  {
    CMessageBox box(CMessageBox::kQuestion, &w, Msg("MSG0709"), 400, 160);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box)) return 4;
    Save(&box, "message-box");
  }

  // The scan window of the large card, part way through (its question answered No).
  bool scanShot = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto* modal = QApplication::activeModalWidget();
    if (auto* scan = qobject_cast<CScanProcessWnd*>(modal); scan && !scanShot) {
      if (scan->lastReport().percent >= 20) {
        scanShot = true;
        Save(scan, "scan-window");
        // The same window as a stalled sweep makes it: the notice line under the stage.
        // (Taken at once: a report queued meanwhile would hide the notice again.)
        if (auto* notice = scan->findChild<QLabel*>("notice")) {
          notice->setText(Msg("MSG0718"));
          notice->setVisible(true);
          if (scan->layout()) scan->layout()->activate();
          const QString path =
              QDir(g_place.folder).filePath("scan-window-not-moving-" + g_place.suffix + ".png");
          if (!scan->grab().save(path)) qWarning("cannot write %s", qPrintable(path));
          notice->setVisible(false);
        }
      }
    } else if (auto* box = qobject_cast<CMessageBox*>(modal)) {
      box->findChild<QAbstractButton*>("okbtn")->click();
    } else if (auto* search = qobject_cast<CSearchProcessWnd*>(modal)) {
      static bool once = false;
      if (!once) Save(search, "collection-window");
      once = true;
    }
  });
  probe.start(1);
  auto* list = w.findChild<CDiskListUI*>("DiskList");
  list->setCurrentItem(list->topLevelItem(1)->child(0));
  w.startScan();
  WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
  probe.stop();

  // The small card, scanned to the end: its results.
  w.findChild<QAbstractButton*>("TabScan")->click();
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  probe.start(1);
  w.startScan();
  WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
  probe.stop();
  // A few files checked, the summary showing them; then the same files by folder.
  w.setPreviewEnabled(false);
  if (auto* tree = w.findChild<CFileTreeUI*>("TypeTree"))
    if (QTreeWidgetItem* photo = tree->nodeByName("NodePhoto")) tree->setChecked(photo, true);
  Save(&w, "result-page");
  w.showResultView(CMainWnd::kFolderView);
  Save(&w, "result-folders");
  w.showResultView(CMainWnd::kTypeView);
  w.setPreviewEnabled(true);

  // The recovery window when done, with its details.
  std::vector<RecoverySource> sources;
  for (const auto& e : w.entries())
    if (e->engine) sources.push_back({e->target.driveLetter, e->engine.get()});
  std::vector<FoundFile> records;
  for (size_t i = 0; i < w.results().size(); ++i)
    if (FoundFile f; w.results().record(i, f) == 0) records.push_back(f);
  if (!records.empty()) {
    FoundFile orphan = records.front();
    orphan.driveLetter = 0xFFFF;  // a file that cannot be read: a red row
    records.push_back(orphan);
  }
  // A fixed folder, so that the pictures show the same paths every time.
  QDir dest(QDir::tempPath() + "/Recovered");
  dest.removeRecursively();
  dest.mkpath(".");
  {
    CRecoverProcessWnd recover(&w, dest.path().toStdString(), sources, records);
    bool finished = false;
    QObject::connect(&recover, &CRecoverProcessWnd::finished, [&] { finished = true; });
    recover.show();
    WaitFor([&] { return finished; });
    recover.findChild<QAbstractButton*>("DetailBtn")->click();
    Save(&recover, "recovery-window");
  }

  // The window that arranges a large result by folder, part way through: the small card's
  // files over and over.
  {
    ResultSet many;
    std::map<IFileRecoveryParse*, uint16_t> sourceOf;
    const ResultSet& found = w.results();
    for (int copy = 0; copy < 20000; ++copy) {
      for (size_t i = 0; i < found.size(); ++i) {
        FoundFile f;
        IFileRecoveryParse* engine = found.engine(i);
        if (!engine || found.record(i, f) != 0) continue;
        auto it = sourceOf.find(engine);
        if (it == sourceOf.end()) it = sourceOf.emplace(engine, many.addSource(engine, f.driveLetter)).first;
        many.add(it->second, f);
      }
    }
    std::vector<FolderNode> nodes;
    CFolderLayoutWnd layout(&w, &many, &nodes);
    bool shot = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* bar = layout.findChild<QProgressBar*>("progress");
      if (!shot && bar && bar->value() >= 20) {
        shot = true;
        Save(&layout, "folder-layout-window");
      }
    });
    watch.start(1);
    layout.exec();
    watch.stop();
    if (!shot) qWarning("the folder layout ended before its picture was taken");
  }

  // The image copy window, part way through copying the large card.
  {
    CCreateImageProcessWnd copy(&w, big.toStdString(), 0, 0, dest.filePath("card.img").toStdString());
    copy.show();
    WaitFor([&] { return copy.findChild<QProgressBar*>("progress")->value() >= 15 || !copy.isVisible(); });
    Save(&copy, "image-window");
    copy.control().cancel = true;
    WaitFor([&] { return !copy.workerRunning(); });
  }

  // The assist menu with its language submenu.
  CAssistMenu* menu = w.assistMenu();
  menu->refresh();
  menu->popup(w.mapToGlobal(QPoint(w.width() - 220, 50)));
  QTest::qWait(50);
  Save(menu, "assist-menu");
  menu->hide();
  dest.removeRecursively();
  return 0;
}
