// SPDX-License-Identifier: GPL-3.0-or-later
// Takes the screenshots in docs/screenshots: every page of the main window and every progress
// window, over real-tool cards (the results from a real scan of the camera card), in the
// palette and language asked for. Run under Xvfb with a window manager by
// docs/screenshots/take.sh (1× and 2× scale, light and dark, English, German and Chinese).
//   kestrune-screenshots OUTDIR light|dark SUFFIX [LANGUAGE]
// Another language than English takes the pages a user meets first (start, disk, result
// pages, the scan and collection windows, the stop question, the About box, a card not
// readable yet), named NAME-LANG-SUFFIX.
#include <QAbstractButton>
#include <QCheckBox>
#include <QTextBrowser>
#include <QTreeView>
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

#include <sys/stat.h>

#include "app/device_access.h"
#include "app_test_support.h"
#include "screenshot_support.h"
#include "support/file_rights.h"
#include "lang/language_manager.h"
#include "results/folder_layout.h"
#include "results/result_set.h"
#include "ui/assist_menu.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/process_wnds.h"
#include "ui/desktop_services.h"
#include "ui/readable_style.h"
#include "ui/texts.h"

using namespace kestrune;

namespace {

test::ShotPlace g_place;

void Save(QWidget* w, const QString& name) { test::SaveShot(g_place, w, name); }
using test::DarkPalette;
using test::WaitFor;

// The disk page over a card whose partition is not mounted and that this user may not read
// yet (a user outside the "disk" group): what its details say before a scan asks for it.
bool ShootUnreadableCard(const QString& camera) {
  QTemporaryDir dir;
  const QString card = dir.filePath("card.img");
  if (!QFile::copy(camera, card)) return false;
  test::FixtureSystem sys;
  sys.addDisk("sdd", card, true, {{2048, 96256}});
  test::WithoutFileRights noRights;
  if (!noRights.ok() || ::chmod(QFile::encodeName(card).constData(), 0) != 0) return false;
  CMainWnd w(sys.roots());
  w.fitToScreen();
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return false;
  w.findChild<QAbstractButton*>("BtnStart")->click();
  auto* list = w.findChild<CDiskListUI*>("DiskList");
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  Save(&w, "disk-page-not-readable-yet");
  // Once it may be read (here its rights come back, as UDisks2's descriptor gives them): its
  // file system, label and space, as its boot sector and FAT say.
  if (::chmod(QFile::encodeName(card).constData(), 0400) != 0) return false;
  emit CDeviceAccess::Instance().opened(QString::fromStdString(sys.roots().dev) + "/sdd");
  auto* free = w.findChild<QLabel*>("Label6");
  if (!free || !WaitFor([&] { return free->text().endsWith(SectionText("MainWnd", "UnitMB")); }))
    return false;
  Save(&w, "disk-page-readable-after-access");
  return true;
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
  const QString language = argc > 4 ? QString(argv[4]) : QString("English");
  const bool english = language == "English";
  CLanguageManager::Instance().SetLanguage(language.toStdString());
  if (!english)
    g_place.suffix = QString(language == "German"    ? "de"
                             : language == "Chinese" ? "zh"
                                                     : "xx") +
                     "-" + g_place.suffix;
  const QString card = test::FixturePath("app_card.img"), big = test::FixturePath("app_big.img"),
                camera = test::FixturePath("app_camera.img");
  if (card.isEmpty() || big.isEmpty() || camera.isEmpty()) return 3;

  test::FixtureSystem sys;
  sys.addDisk("sdb", camera, true, {{2048, 96256}});
  sys.addDisk("sdc", big, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.fitToScreen();
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 4;
  Save(&w, "start-page");
  auto* list = w.findChild<CDiskListUI*>("DiskList");
  // The photos ticked, the summary showing them, a photo selected (its icon in the highlight's
  // colour) and shown in the preview pane.
  auto showPhoto = [&w] {
    w.setPreviewEnabled(true);
    if (auto* tree = w.findChild<CFileTreeUI*>("TypeTree"))
      if (QTreeWidgetItem* photo = tree->nodeByName("NodePhoto")) {
        tree->setChecked(photo, true);
        if (photo->childCount() > 0) tree->setCurrentItem(photo->child(0));
      }
    auto* files = w.findChild<QTreeView*>("FileList");
    auto* pane = w.findChild<QTextBrowser*>("PreviewEdit");
    if (!files || files->model()->rowCount() == 0) return;
    files->setCurrentIndex(files->model()->index(files->model()->rowCount() > 1 ? 1 : 0, 1));
    if (!WaitFor(
            [&] {
              return !QApplication::activeModalWidget() && pane && !pane->document()->isEmpty();
            },
            10000))
      qWarning("the preview pane stayed empty");
    QTest::qWait(100);
  };

  // The scan window of the large card, part way through (its question answered No), and the
  // window that collects the results.
  bool scanShot = false, collectionShot = false;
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
      if (!collectionShot) Save(search, "collection-window");
      collectionShot = true;
    }
  });
  auto scanBigCard = [&] {
    w.findChild<QAbstractButton*>("BtnStart")->click();
    probe.start(1);
    list->setCurrentItem(list->topLevelItem(1)->child(0));
    w.startScan();
    WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
    probe.stop();
    w.findChild<QAbstractButton*>("TabScan")->click();
  };

  // What a user meets first, in another language: the pages, the scan window, the stop
  // question, About.
  if (!english) {
    w.findChild<QAbstractButton*>("BtnStart")->click();
    list->setCurrentItem(list->topLevelItem(0)->child(0));
    Save(&w, "disk-page");
    {
      CMessageBox box(CMessageBox::kQuestion, &w, Msg("MSG0709"), 420, 170);
      box.setChoices(SectionText("MessageBox", "MSG0709Yes"),
                     SectionText("MessageBox", "MSG0709No"), CMessageBox::kCancel);
      box.show();
      if (!QTest::qWaitForWindowExposed(&box)) return 4;
      Save(&box, "message-box");
    }
    scanBigCard();
    list->setCurrentItem(list->topLevelItem(0)->child(0));
    w.setPreviewEnabled(false);
    w.startScan();
    WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
    showPhoto();
    Save(&w, "result-page");
    {
      CMessageBox about(CMessageBox::kInformation, &w, AboutText(), 460, 220);
      about.setWindowTitle(Msg("MSG1236"));
      if (auto* t = about.findChild<QLabel*>("title")) t->setText(Msg("MSG1236"));
      about.show();
      if (!QTest::qWaitForWindowExposed(&about)) return 4;
      Save(&about, "about-box");
    }
    if (!ShootUnreadableCard(camera)) qWarning("no picture of a card not readable yet");
    return 0;
  }

  w.findChild<QAbstractButton*>("BtnCreateImageMode")->click();
  Save(&w, "image-mode-page");
  w.findChild<QAbstractButton*>("BtnStart")->click();
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  Save(&w, "disk-page");
  {
    // A question names its actions on its buttons; the harmless one has the focus.
    CMessageBox box(CMessageBox::kQuestion, &w, Msg("MSG0709"), 420, 170);
    box.setChoices(SectionText("MessageBox", "MSG0709Yes"), SectionText("MessageBox", "MSG0709No"),
                   CMessageBox::kCancel);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box)) return 4;
    Save(&box, "message-box");
  }
  {
    CMessageBox box(CMessageBox::kQuestion, &w, Msg("MSG1206"), 420, 170);
    box.setChoices(SectionText("MessageBox", "MSG1206Yes"), SectionText("MessageBox", "MSG1206No"),
                   CMessageBox::kOk);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box)) return 4;
    Save(&box, "resume-question");
  }
  {
    CMessageBox about(CMessageBox::kInformation, &w, AboutText(), 460, 220);
    about.setWindowTitle(Msg("MSG1236"));
    if (auto* t = about.findChild<QLabel*>("title")) t->setText(Msg("MSG1236"));
    about.show();
    if (!QTest::qWaitForWindowExposed(&about)) return 4;
    Save(&about, "about-box");
  }
  // An image file added to the list: its details from the boot sector and the FAT.
  {
    QTreeWidgetItem* image = w.addImageFile(card);
    for (int i = 0; image && i < image->parent()->childCount(); ++i)
      if (image->parent()->child(i)->text(0).endsWith(
              SectionText("MainWnd", "PartitionRow").replace("%d", "1")))
        list->setCurrentItem(image->parent()->child(i));
    WaitFor(
        [&] {
          auto* l = w.findChild<QLabel*>("Label5");
          return l && !l->text().contains(Msg("MSG0960"));
        },
        5000);
    Save(&w, "disk-page-image-file");
  }

  scanBigCard();

  // The camera card, scanned to the end: what was deleted from it.
  w.findChild<QAbstractButton*>("TabScan")->click();
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  probe.start(1);
  w.startScan();
  WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
  probe.stop();
  // A photo shown; then a video, and the same files by folder.
  showPhoto();
  Save(&w, "result-page");
  // A video selected: the pane offers to play it; nothing opens in front of the page.
  if (auto* tree = w.findChild<CFileTreeUI*>("TypeTree"))
    if (QTreeWidgetItem* video = tree->nodeByName("NodeVideo"); video && video->childCount() > 0) {
      tree->setCurrentItem(video->child(0));
      if (auto* files = w.findChild<QTreeView*>("FileList"))
        files->setCurrentIndex(files->model()->index(0, 1));
      QTest::qWait(100);
      Save(&w, "result-page-video");
    }
  w.setPreviewEnabled(false);
  w.showResultView(CMainWnd::kFolderView);
  Save(&w, "result-folders");
  w.showResultView(CMainWnd::kTypeView);
  // Only photos ticked: the page says how many found files that leaves out, and offers them.
  w.findChild<QAbstractButton*>("BtnPrev")->click();
  w.findChild<QAbstractButton*>("BtnPrev")->click();
  for (const char* box : {"ChkMusic", "ChkVideo", "ChkOffice", "ChkArchive", "ChkOther"})
    if (auto* b = w.findChild<QCheckBox*>(box); b && b->isChecked()) b->click();
  Save(&w, "start-page-photos");
  w.findChild<QAbstractButton*>("BtnStart")->click();
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  probe.start(1);
  w.startScan();
  WaitFor([&] { return w.currentPage() == CMainWnd::kResultPage; });
  probe.stop();
  showPhoto();
  Save(&w, "result-page-kinds-left-out");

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
  if (!ShootUnreadableCard(camera)) qWarning("no picture of a card not readable yet");
  return 0;
}
