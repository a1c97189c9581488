// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program as a user meets it, over the camera card (a real-tool FAT32 card with
// photos, a video, a sound and documents, some of them deleted): the whole workflow by
// keyboard alone, the kinds ticked on the start page and what the result page says about the
// rest, no box in front of the result page, a stopped scan saying so, details of image files,
// dropped files, the folders the dialogs remember, and names sorted as people read them.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QFontDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTreeView>
#include <QUrl>

#include <sys/stat.h>

#include "app/device_access.h"
#include "app_test_support.h"
#include "support/file_rights.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "ui/desktop_services.h"
#include "ui/disk_list_ui.h"
#include "ui/file_list_model.h"
#include "ui/file_tree_ui.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/process_wnds.h"
#include "ui/texts.h"

using namespace kestrune;
using test::BoxAnswerer;
using test::Find;
using test::FixtureSystem;

namespace {

constexpr uint64_t kCameraStart = 2048, kCameraSectors = 96256;  // 48 MiB card, 1 MiB in

// Presses Tab until `target` has the focus; false when it is not in the Tab order.
bool TabTo(QWidget* window, QWidget* target) {
  for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) {
    QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(from, Qt::Key_Tab);
  }
  return QApplication::focusWidget() == target;
}

// The kinds ticked on the start page: only these category boxes stay checked.
void TickOnly(CMainWnd& w, const QStringList& boxes) {
  for (const char* b :
       {"ChkPhoto", "ChkMusic", "ChkVideo", "ChkOffice", "ChkArchive", "ChkOther"}) {
    auto* box = Find<QCheckBox>(&w, b);
    if (box->isChecked() != boxes.contains(b)) box->click();
  }
}

// The desktop's notification service, as far as the program uses it.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList summaries, bodies;
  QString app;
 public slots:
  Q_SCRIPTABLE uint Notify(const QString& appName, uint, const QString&, const QString& summary,
                           const QString& body, const QStringList&, const QVariantMap&, int) {
    app = appName;
    summaries << summary;
    bodies << body;
    return static_cast<uint>(summaries.size());
  }
};

}  // namespace

class WorkflowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void keyboardAloneRecoversAFile();
  void modeButtonsFollowTheTickedKinds();
  void resultSaysWhatTheKindsLeaveOut();
  void noBoxInFrontOfTheResultPage();
  void stoppedScanSaysSo();
  void imageFileDetails();
  void spaceOfADeviceNotYetReadable();
  void droppedImageFilesAreListed();
  void groupRowsFoldOnDoubleClick();
  void imageCopyNamedAndNeverOntoItsSource();
  void dialogsRememberTheirFolders();
  void missingFontForTheLanguageIsSaid();
  void fontCheckAsksTheInstalledFonts_data();
  void fontCheckAsksTheInstalledFonts();
  void longWorkEndingBehindOtherWindowsIsNotified();
  void namesSortAsPeopleReadThem_data();
  void namesSortAsPeopleReadThem();

 private:
  // Scans the camera card from the disk page with the kinds now ticked.
  void scanCamera(CMainWnd& w);
  QString camera_, card_, big_;
};

void WorkflowTest::initTestCase() {
  camera_ = test::FixturePath("app_camera.img");
  card_ = test::FixturePath("app_card.img");
  big_ = test::FixturePath("app_big.img");
  if (camera_.isEmpty() || !QFileInfo::exists(camera_))
    QSKIP("app_camera.img missing (KESTRUNE_FIXTURES)");
}

void WorkflowTest::scanCamera(CMainWnd& w) {
  w.setPreviewEnabled(false);
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  QTimer::singleShot(0, &w, [&w] { w.startScan(); });
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
}

void WorkflowTest::keyboardAloneRecoversAFile() {
  FixtureSystem sys;
  sys.addDisk("sdc", camera_, true, {{kCameraStart, kCameraSectors}});
  CMainWnd w(sys.roots());
  w.setPreviewEnabled(false);
  QTemporaryDir dest;
  w.setDialogs({[&](QWidget*, const QString&) { return dest.path(); }, {}, {}});
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QApplication::setActiveWindow(&w);
  // The start page: Start has the focus. Tab reaches the kinds (Space unticks and ticks one)
  // and the mode buttons, and comes round to Start again; Space presses it.
  auto* start = Find<QAbstractButton>(&w, "BtnStart");
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(start));
  auto* photos = Find<QCheckBox>(&w, "ChkPhoto");
  QVERIFY(TabTo(&w, photos));
  QTest::keyClick(photos, Qt::Key_Space);
  QVERIFY(!photos->isChecked());
  QTest::keyClick(photos, Qt::Key_Space);
  QVERIFY(photos->isChecked());
  QVERIFY(TabTo(&w, Find<QWidget>(&w, "BtnDeepRecovery")));
  QVERIFY(TabTo(&w, start));
  QTest::keyClick(start, Qt::Key_Space);
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
  // The disk page: the list has the focus with the card's partition selected; Enter scans it.
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
  QVERIFY(list->currentItem() && list->currentItem()->parent());
  QTest::keyClick(list, Qt::Key_Up);  // to the disk row and back with the arrows
  QTest::keyClick(list, Qt::Key_Down);
  QVERIFY(list->currentItem()->parent());
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  QTimer::singleShot(0, list, [list] { QTest::keyClick(list, Qt::Key_Return); });
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  QCOMPARE(w.currentPage(), CMainWnd::kResultPage);
  // (The offscreen platform does not give the window back its activation when the modal
  // scan window closes, as a window manager does.)
  QApplication::setActiveWindow(&w);
  // The file list has the focus; arrows move, Space ticks the row.
  auto* files = Find<QTreeView>(&w, "FileList");
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(files));
  QVERIFY(files->currentIndex().isValid());
  QTest::keyClick(files, Qt::Key_Down);
  QTest::keyClick(files, Qt::Key_Space);
  QCOMPARE(w.checkedFiles().count(), size_t{1});
  QTest::keyClick(files, Qt::Key_Space);
  QCOMPARE(w.checkedFiles().count(), size_t{0});
  QTest::keyClick(files, Qt::Key_Space);
  // The type tree too: Tab reaches it, arrows choose a type (the list shows its files) and
  // back again; the ticked file stays ticked.
  auto* types = Find<CFileTreeUI>(&w, "TypeTree");
  QVERIFY(TabTo(&w, types));
  QTreeWidgetItem* was = types->currentItem();
  const int shownBefore = w.fileListModel()->rowCount();
  QTest::keyClick(types, Qt::Key_Down);
  QVERIFY(types->currentItem() != was);
  QTest::keyClick(types, Qt::Key_Up);
  QCOMPARE(types->currentItem(), was);
  QCOMPARE(w.fileListModel()->rowCount(), shownBefore);
  QCOMPARE(w.checkedFiles().count(), size_t{1});
  // Recover is reached by Tab and pressed with Space. The recovery window ends with its Finish
  // button focused: Enter closes it.
  auto* recover = Find<QAbstractButton>(&w, "BtnRecover");
  QVERIFY(recover->isEnabled());
  QVERIFY(TabTo(&w, recover));
  int done = 0;
  RecoverySummary summary;
  connect(&w, &CMainWnd::recoveryDone, this, [&](const RecoverySummary& s) {
    summary = s;
    ++done;
  });
  // The recovery window runs its own loop: it is watched from a timer. When it is done, its
  // Finish button has the focus and Enter closes it.
  bool finishFocused = false;
  QTimer probe;
  connect(&probe, &QTimer::timeout, [&] {
    auto* window = qobject_cast<CRecoverProcessWnd*>(QApplication::activeModalWidget());
    if (!window) return;
    auto* finish = window->findChild<QAbstractButton*>("FinishBtn");
    if (!finish || !finish->isVisible()) return;
    // The window manager activates a modal window; the offscreen platform does not.
    if (QApplication::activeWindow() != window) QApplication::setActiveWindow(window);
    if (QApplication::focusWidget() == finish) {
      finishFocused = true;
      QTest::keyClick(finish, Qt::Key_Return);
    }
  });
  probe.start(20);
  QTimer::singleShot(0, recover, [recover] { QTest::keyClick(recover, Qt::Key_Space); });
  QTRY_COMPARE_WITH_TIMEOUT(done, 1, 30000);
  probe.stop();
  QVERIFY(finishFocused);
  // Scanning again would let go of the ticked file: asked first, and Escape keeps it.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Tab);
  bool asked = false;
  QTimer::singleShot(0, &w, [&] {
    QTimer::singleShot(50, [&] {
      auto* box = qobject_cast<CMessageBox*>(QApplication::activeModalWidget());
      asked = box && box->findChild<QAbstractButton*>("okbtn")->text() ==
                         SectionText("MessageBox", "MSG0826Yes");
      if (box) QTest::keyClick(box, Qt::Key_Escape);
    });
    w.startScan();
  });
  QTRY_VERIFY(asked);
  QCOMPARE(w.checkedFiles().count(), size_t{1});
  QCOMPARE(w.currentPage(), CMainWnd::kResultPage);
  QCOMPARE(summary.done, 1u);
  QCOMPARE(summary.failed, 0u);
  int recovered = 0;
  for (const QString& sub : QDir(dest.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    recovered += static_cast<int>(QDir(dest.path() + "/" + sub).entryList(QDir::Files).size());
  QCOMPARE(recovered, 1);
}

void WorkflowTest::modeButtonsFollowTheTickedKinds() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  const char* modes[] = {"BtnStart", "BtnDeletedRecovery", "BtnFormattedRecovery",
                         "BtnDeepRecovery"};
  TickOnly(w, {});
  for (const char* m : modes) QVERIFY2(!Find<QAbstractButton>(&w, m)->isEnabled(), m);
  // Copying into an image file does not depend on the kinds.
  QVERIFY(Find<QAbstractButton>(&w, "BtnCreateImageMode")->isEnabled());
  Find<QAbstractButton>(&w, "BtnDeepRecovery")->click();
  QCOMPARE(w.currentPage(), CMainWnd::kStartPage);
  TickOnly(w, {"ChkVideo"});
  for (const char* m : modes) QVERIFY2(Find<QAbstractButton>(&w, m)->isEnabled(), m);
}

void WorkflowTest::resultSaysWhatTheKindsLeaveOut() {
  FixtureSystem sys;
  sys.addDisk("sdc", camera_, true, {{kCameraStart, kCameraSectors}});
  CMainWnd w(sys.roots());
  w.show();
  TickOnly(w, {"ChkPhoto"});
  scanCamera(w);
  const size_t listed = w.results().size();
  QVERIFY(listed >= 2);  // the two deleted photos
  QVERIFY2(w.allFound() > listed, "a video and a PDF were deleted too");
  const size_t hidden = w.allFound() - listed;
  QCOMPARE(w.hiddenByKinds(), hidden);
  auto* txt2 = Find<QLabel>(&w, "Txt2");
  QVERIFY2(txt2->text().contains(
               MsgFormat(hidden == 1 ? "MSG0821" : "MSG0822", {std::to_string(hidden)})),
           qPrintable(txt2->text()));
  auto* showAll = Find<QAbstractButton>(&w, "BtnShowAllKinds");
  QVERIFY(showAll->isVisible());
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  QTimer::singleShot(0, showAll, [showAll] { showAll->click(); });
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  // Every found file is listed now, each type under its own category.
  QCOMPARE(w.results().size(), listed + hidden);
  QCOMPARE(w.hiddenByKinds(), size_t{0});
  QVERIFY(!showAll->isVisible());
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  QVERIFY(!tree->nodeByName("NodeVideo")->isHidden());
  QVERIFY(!tree->nodeByName("NodeOffice")->isHidden());
}

void WorkflowTest::noBoxInFrontOfTheResultPage() {
  // A player that would say it failed: it must not be started, nor its failure shown in a box.
  FixtureSystem sys;
  sys.addDisk("sdc", camera_, true, {{kCameraStart, kCameraSectors}});
  CMainWnd w(sys.roots());
  w.show();
  TickOnly(w, {"ChkVideo"});
  BoxAnswerer boxes("okbtn");
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  QTimer::singleShot(0, &w, [&w] { w.startScan(); });
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  QVERIFY(w.results().size() >= 1);
  QVERIFY(
      QString::fromUtf8(w.results().name(0).data(), static_cast<int>(w.results().name(0).size()))
          .endsWith(".mp4"));
  // Row 0 (the video) is current: the pane offers to play it; no extraction window, no box.
  auto* pane = Find<QTextBrowser>(&w, "PreviewEdit");
  QTRY_VERIFY(pane->toPlainText().contains(Msg("MSG0906")));
  auto* files = Find<QTreeView>(&w, "FileList");
  QTest::keyClick(files, Qt::Key_Down);  // an arrow key onto it: the same
  QTest::keyClick(files, Qt::Key_Up);
  QTest::qWait(200);
  QCOMPARE(boxes.texts, QStringList());
  QVERIFY(!QApplication::activeModalWidget());
}

void WorkflowTest::stoppedScanSaysSo() {
  if (big_.isEmpty() || !QFileInfo::exists(big_)) QSKIP("app_big.img missing");
  FixtureSystem sys;
  sys.addDisk("sdd", big_, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.setPreviewEnabled(false);
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  // The stop question names its answers; "Stop scanning" stops, and the page says so.
  BoxAnswerer answers("okbtn");
  bool asked = false;
  QTimer probe;
  connect(&probe, &QTimer::timeout, [&] {
    auto* scan = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
    if (scan && !asked && scan->lastReport().percent >= 5) {
      asked = true;
      Find<QAbstractButton>(scan, "cancelbtn")->click();
    }
  });
  probe.start(5);
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  QTimer::singleShot(0, &w, [&w] { w.startScan(); });
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 120000);
  probe.stop();
  QVERIFY(asked);
  QCOMPARE(answers.texts, QStringList{Msg("MSG0709")});
  QCOMPARE(Find<QLabel>(&w, "Txt1")->text(), Msg("MSG0824"));
  QVERIFY2(w.windowTitle().contains(SectionText("MainWnd", "StageStopped")),
           qPrintable(w.windowTitle()));
  QVERIFY(w.windowTitle().contains("sdd"));
}

void WorkflowTest::imageFileDetails() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  QTreeWidgetItem* row = w.addImageFile(card_);
  QVERIFY(row);
  // The partition row of the image: what its boot sector says, as for a device.
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QTreeWidgetItem* partition = nullptr;
  for (int i = 0; i < row->parent()->childCount(); ++i)
    if (row->parent()->child(i)->text(0).endsWith(
            SectionText("MainWnd", "PartitionRow").replace("%d", "1")))
      partition = row->parent()->child(i);
  QVERIFY(partition);
  QCOMPARE(partition->text(CDiskListUI::kFileSystem), QString("FAT16"));
  list->setCurrentItem(partition);
  QCOMPARE(Find<QLabel>(&w, "Label2")->text(), Msg("MSG0204") + " KESTCARD");
  QCOMPARE(Find<QLabel>(&w, "Label3")->text(), Msg("MSG0205") + " FAT16");
  QCOMPARE(Find<QLabel>(&w, "Label4")->text(), Msg("MSG0206") + " " + SizeText(14336ull * 512));
  // Used and free space come from the FAT, read on a worker; never shown as "0". The card
  // holds a picture, a text and a page (a deleted picture's clusters are free): a few KiB.
  QTRY_VERIFY(!Find<QLabel>(&w, "Label5")->text().contains(Msg("MSG0960")));
  const QString used = Find<QLabel>(&w, "Label5")->text(),
                free = Find<QLabel>(&w, "Label6")->text();
  QVERIFY2(used.startsWith(Msg("MSG0207")) && used.endsWith(SectionText("MainWnd", "UnitKB")),
           qPrintable(used));
  QVERIFY2(free.startsWith(Msg("MSG0208")) && free.endsWith(SectionText("MainWnd", "UnitMB")),
           qPrintable(free));
  // An image without a file system anybody knows (wiped to zeros) has no figures, and says why.
  QTemporaryDir dir;
  QFile zeros(dir.filePath("wiped.img"));
  QVERIFY(zeros.open(QIODevice::WriteOnly));
  QVERIFY(zeros.resize(4 << 20));
  zeros.close();
  QTreeWidgetItem* wiped = w.addImageFile(zeros.fileName());
  QVERIFY(wiped);
  list->setCurrentItem(wiped);
  QCOMPARE(Find<QLabel>(&w, "Label3")->text(),
           Msg("MSG0205") + " " + SectionText("MainWnd", "Unknown"));
  QTRY_COMPARE(Find<QLabel>(&w, "Label5")->text(), Msg("MSG0207") + " " + Msg("MSG0962"));
  QCOMPARE(Find<QLabel>(&w, "Label6")->text(),
           Msg("MSG0208") + " " + SectionText("MainWnd", "Unknown"));
}

void WorkflowTest::spaceOfADeviceNotYetReadable() {
  // A card whose partition is not mounted and that this user may not read (as a card is to a
  // user outside the "disk" group): its map cannot be read before UDisks2 gives a descriptor.
  QTemporaryDir dir;
  const QString card = dir.filePath("card.img");
  QVERIFY(QFile::copy(camera_, card));
  FixtureSystem sys;
  sys.addDisk("sdf", card, true, {{kCameraStart, kCameraSectors}});
  test::WithoutFileRights noRights;
  if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
  QCOMPARE(::chmod(QFile::encodeName(card).constData(), 0), 0);
  CMainWnd w(sys.roots());
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  QCOMPARE(Find<QLabel>(&w, "Label5")->text(), Msg("MSG0207") + " " + Msg("MSG0961"));
  QCOMPARE(Find<QLabel>(&w, "Label6")->text(),
           Msg("MSG0208") + " " + SectionText("MainWnd", "Unknown"));
  QCOMPARE(Find<QLabel>(&w, "Label2")->text(),
           Msg("MSG0204") + " " + SectionText("MainWnd", "Unknown"));
  // Once it may be read (here: its rights back, as a descriptor would give them), the space
  // comes from its FAT.
  QCOMPARE(::chmod(QFile::encodeName(card).constData(), 0400), 0);
  emit CDeviceAccess::Instance().opened(QString::fromStdString(sys.roots().dev) + "/sdf");
  QTRY_VERIFY(Find<QLabel>(&w, "Label6")->text().endsWith(SectionText("MainWnd", "UnitMB")));
  QVERIFY2(Find<QLabel>(&w, "Label5")->text().startsWith(Msg("MSG0207")) &&
               !Find<QLabel>(&w, "Label5")->text().contains(Msg("MSG0961")),
           qPrintable(Find<QLabel>(&w, "Label5")->text()));
}

void WorkflowTest::droppedImageFilesAreListed() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(card_), QUrl::fromLocalFile("/no/such/file.img")});
  const QPoint at(w.width() / 2, w.height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &drop);
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QVERIFY(list->currentItem());
  QCOMPARE(list->currentItem()->toolTip(0), card_);
  // Something that is no file is not taken.
  QMimeData text;
  text.setText("hello");
  QDragEnterEvent refused(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  refused.setAccepted(false);
  QApplication::sendEvent(&w, &refused);
  QVERIFY(!refused.isAccepted());
}

void WorkflowTest::groupRowsFoldOnDoubleClick() {
  FixtureSystem sys;
  sys.addDisk("sdc", camera_, true, {{kCameraStart, kCameraSectors}});
  CMainWnd w(sys.roots());
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QTreeWidgetItem* disk = list->topLevelItem(0);
  QVERIFY(disk->isExpanded());
  const QPoint at = list->visualItemRect(disk).center();
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QVERIFY(!disk->isExpanded());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QVERIFY(disk->isExpanded());
  // Enter on it does the same.
  list->setCurrentItem(disk);
  QTest::keyClick(list, Qt::Key_Return);
  QVERIFY(!disk->isExpanded());
}

void WorkflowTest::imageCopyNamedAndNeverOntoItsSource() {
  // A copy of an image file's partition: the name proposed holds the label and the size, and
  // the image file itself as the destination is refused as the source, not for lack of room.
  QTemporaryDir dir;
  const QString source = dir.filePath("card.img");
  QVERIFY(QFile::copy(card_, source));
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  QStringList proposals;
  int asked = 0;
  w.setDialogs({{}, {}, [&](QWidget*, const QString&, const QString& proposed, const QString&) {
                  proposals << proposed;
                  return ++asked == 1 ? source : QString();  // then cancelled
                }});
  Find<QAbstractButton>(&w, "BtnCreateImageMode")->click();
  QTreeWidgetItem* row = w.addImageFile(source);
  QVERIFY(row);
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  for (int i = 0; i < row->parent()->childCount(); ++i)
    if (row->parent()->child(i)->text(0).endsWith(
            SectionText("MainWnd", "PartitionRow").replace("%d", "1")))
      list->setCurrentItem(row->parent()->child(i));
  BoxAnswerer answers("okbtn");
  w.createImage();
  QCOMPARE(asked, 2);
  QCOMPARE(answers.texts, QStringList{Msg("MSG0218")});
  QVERIFY2(proposals[0].contains("KESTCARD") && proposals[0].contains(SizeText(14336ull * 512)) &&
               !proposals[0].contains("(,"),
           qPrintable(proposals[0]));
  QCOMPARE(QFileInfo(source).size(), QFileInfo(card_).size());  // untouched
}

void WorkflowTest::longWorkEndingBehindOtherWindowsIsNotified() {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) QSKIP("no dbus-daemon");
  QProcess bus;
  bus.start("dbus-daemon",
            {"--config-file=" KESTRUNE_PRIVATE_BUS_CONFIG, "--nofork", "--print-address=1"});
  QVERIFY(bus.waitForReadyRead(10000));
  const QString address = QString::fromLocal8Bit(bus.readLine()).trimmed();
  {
    FakeNotifications fake;
    QDBusConnection service = QDBusConnection::connectToBus(address, "notifications-service");
    QVERIFY(service.registerService("org.freedesktop.Notifications"));
    QVERIFY(service.registerObject("/org/freedesktop/Notifications", &fake,
                                   QDBusConnection::ExportScriptableSlots));
    QDBusConnection client = QDBusConnection::connectToBus(address, "notifications-client");
    FixtureSystem sys;
    CMainWnd w(sys.roots());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // In front, or short: nothing is said.
    QApplication::setActiveWindow(&w);
    if (QApplication::activeWindow())
      QVERIFY(!NotifyIfAway(&w, kNotifyAfterMs + 1, "Scan finished", "sdc1", client));
    QVERIFY(!NotifyIfAway(&w, kNotifyAfterMs - 1, "Scan finished", "sdc1", client));
    // Behind other windows (minimised here) after a long scan: the desktop is told.
    w.showMinimized();
    QVERIFY(NotifyIfAway(&w, kNotifyAfterMs + 1, "Scan finished", "sdc1", client));
    QTRY_COMPARE(fake.summaries, QStringList{"Scan finished"});
    QCOMPARE(fake.bodies, QStringList{"sdc1"});
    QCOMPARE(fake.app, QString("Kestrune"));
    QDBusConnection::disconnectFromBus("notifications-client");
    QDBusConnection::disconnectFromBus("notifications-service");
  }
  bus.terminate();
  bus.waitForFinished(5000);
}

void WorkflowTest::missingFontForTheLanguageIsSaid() {
  // No CJK font installed: English needs none, Chinese says which packages give one.
  SetFontFamilies([](int script) {
    return script == QFontDatabase::SimplifiedChinese ? QStringList() : QStringList{"DejaVu Sans"};
  });
  BoxAnswerer boxes("okbtn");
  QVERIFY(LanguageFontInstalled());
  WarnWhenNoLanguageFont(nullptr);
  QCOMPARE(boxes.texts.size(), 0);
  CLanguageManager::Instance().SetLanguage("Chinese");
  QVERIFY(!LanguageFontInstalled());
  WarnWhenNoLanguageFont(nullptr);
  QCOMPARE(boxes.texts.size(), 1);
  QVERIFY(boxes.texts[0].contains("fonts-noto-cjk") &&
          boxes.texts[0].contains("fonts-wqy-microhei"));
  QVERIFY(boxes.texts[0].startsWith(Msg("MSG1232")));
  // Said in English as well: without the font the Chinese words are boxes.
  QVERIFY(boxes.texts[0].contains("No font for Chinese is installed"));
  // With one installed, nothing is said.
  SetFontFamilies([](int) { return QStringList{"WenQuanYi Micro Hei"}; });
  QVERIFY(LanguageFontInstalled());
  CLanguageManager::Instance().SetLanguage("English");
  SetFontFamilies([](int script) {
    return QFontDatabase::families(static_cast<QFontDatabase::WritingSystem>(script));
  });
}

void WorkflowTest::fontCheckAsksTheInstalledFonts_data() {
  QTest::addColumn<bool>("withCjkFont");
  QTest::addColumn<QString>("language");
  QTest::addColumn<QString>("answer");
  QTest::newRow("Chinese, no CJK font") << false << "Chinese"
                                        << "no";
  QTest::newRow("English, no CJK font") << false << "English"
                                        << "yes";
  QTest::newRow("Chinese, a CJK font") << true << "Chinese"
                                       << "yes";
}

void WorkflowTest::fontCheckAsksTheInstalledFonts() {
  // The machine's own fonts through fontconfig, as the program asks them (no stand-in): a
  // fontconfig setup of the test's own holds a Latin font, and a CJK one or not. Qt's fallback
  // would draw boxes and is not what is asked.
  QFETCH(bool, withCjkFont);
  QFETCH(QString, language);
  QFETCH(QString, answer);
  auto folderOf = [](const QString& pattern) {
    QProcess list;
    list.start("fc-list", {pattern, "file"});
    if (!list.waitForFinished(20000)) return QString();
    for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split('\n'))
      if (const QString file = line.section(':', 0, 0).trimmed(); !file.isEmpty())
        return QFileInfo(file).absolutePath();
    return QString();
  };
  const QString cjk = folderOf(":lang=zh-cn"), latin = folderOf(":family=DejaVu Sans");
  if (QStandardPaths::findExecutable("fc-list").isEmpty() || cjk.isEmpty() || latin.isEmpty() ||
      cjk == latin)
    QSKIP("needs fontconfig with DejaVu Sans and a CJK font in folders of their own");
  QTemporaryDir dir;
  QFile conf(dir.filePath("fonts.conf"));
  QVERIFY(conf.open(QIODevice::WriteOnly));
  conf.write(
      QString("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
              "<fontconfig><dir>%1</dir>%2<cachedir>%3</cachedir></fontconfig>\n")
          .arg(latin, withCjkFont ? "<dir>" + cjk + "</dir>" : QString(), dir.filePath("cache"))
          .toUtf8());
  conf.close();
  QProcess probe;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FONTCONFIG_FILE", conf.fileName());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  probe.setProcessEnvironment(env);
  probe.start(KESTRUNE_FONT_PROBE, {language});
  QVERIFY(probe.waitForFinished(60000));
  QCOMPARE(probe.exitCode(), 0);
  QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), answer);
}

void WorkflowTest::dialogsRememberTheirFolders() {
  QTemporaryDir a, b;
  QCOMPARE(LastFolder("open-image"), QDir::homePath());
  RememberFolder("open-image", a.path() + "/card.img");
  RememberFolder("recovery", b.path());
  QCOMPARE(LastFolder("open-image"), a.path());
  QCOMPARE(LastFolder("recovery"), b.path());
  // A folder that has gone since is not offered.
  const QString gone = b.path();
  b.remove();
  QCOMPARE(LastFolder("recovery"), QDir::homePath());
  (void)gone;
}

void WorkflowTest::namesSortAsPeopleReadThem_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  QTest::addColumn<int>("order");
  QTest::newRow("numbers by value") << "2764.jpg"
                                    << "10032.jpg" << -1;
  QTest::newRow("numbers inside names") << "IMG_9.jpg"
                                        << "IMG_10.jpg" << -1;
  QTest::newRow("case is ignored") << "beach.png"
                                   << "Holiday.png" << -1;
  QTest::newRow("leading zeros: same value, fewer zeros first") << "IMG_9.jpg"
                                                                << "IMG_0009.jpg" << -1;
  QTest::newRow("a name before its longer form") << "IMG"
                                                 << "IMG_1" << -1;
  QTest::newRow("equal") << "a1b"
                         << "A1B" << 0;
  QTest::newRow("a long number") << "99999999999999999999999.txt"
                                 << "100000000000000000000000.txt" << -1;
}

void WorkflowTest::namesSortAsPeopleReadThem() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(int, order);
  const std::string x = a.toStdString(), y = b.toStdString();
  QCOMPARE(CFileListModel::CompareNatural(x, y), order);
  QCOMPARE(CFileListModel::CompareNatural(y, x), -order);
}

KESTRUNE_QTEST_MAIN(WorkflowTest)
#include "workflow_test.moc"
