// SPDX-License-Identifier: GPL-3.0-or-later
// The previews, driven through the real windows by control name: every kind of found file on a
// card made by real tools (make_preview_fixtures.sh) shown in the pane and in the preview
// window, the outside player, cancelling an extraction, and the preview window's stepping and
// single-file recovery.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <map>

#include "support/null_engine.h"
#include "app_test_support.h"
#include "core/result_codes.h"
#include "preview/office_runner.h"
#include "results/categories.h"
#include "results/scan_job_store.h"
#include "scan/engine_factory.h"
#include "ui/preview_wnds.h"
#include "ui/texts.h"

using namespace kestrune;
using test::BoxAnswerer;

namespace {

// The pictures in a pane, by their sizes as drawn from the stored image.
// The pictures in the pane, in pixels; `ratios` gets the pixel ratio each is drawn at.
std::vector<QSize> PicturesIn(QTextBrowser* pane, std::vector<qreal>* ratios = nullptr) {
  std::vector<QSize> sizes;
  for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat f = it.fragment().charFormat();
      if (!f.isImageFormat()) continue;
      const QImage image = pane->document()
                               ->resource(QTextDocument::ImageResource, QUrl(f.toImageFormat().name()))
                               .value<QImage>();
      sizes.push_back(image.size());
      if (ratios) ratios->push_back(image.devicePixelRatio());
    }
  return sizes;
}

// Waits (running the event loop) until pred holds; false after the timeout.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 20000) {
  // The condition is tested before the clock, so one that already holds returns true without
  // handling any events. Handling them here keeps windows and timers alive, also when the call
  // comes from inside a modal window's callback.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Gives the first visible top-level window of that name or, with child, the control inside it. The
// search ends at that first window, so a missing child or a wrong type gives nullptr, which
// callers that wait must test for.
template <typename T = QWidget>
T* TopLevel(const char* objectName, const char* child = nullptr) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != QLatin1String(objectName) || !w->isVisible()) continue;
    if (!child) return qobject_cast<T*>(w);
    return w->findChild<T*>(QLatin1String(child));
  }
  return nullptr;
}

// Runs then() from the event loop once the top-level window of that name is on screen.
void WhenShown(const char* objectName, std::function<void()> then) {
  // The calls under test return only once their window closes, so the steps to do inside it are
  // armed beforehand and polled for every 20 ms.
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, objectName, then] {
    if (!TopLevel(objectName)) return;
    // Stopping comes before then(), because then() may run events itself and the timer would fire
    // into it a second time. The deletion is deferred because the timer owns the lambda that is
    // running.
    timer->stop();
    timer->deleteLater();
    then();
  });
  timer->start();
}

// Each call replaces the whole file, so an empty argument leaves a bare [Desktop] section; the
// player tests use that to drop their Player line. A failed QVERIFY here leaves only this helper,
// not the calling test.
void WriteSettings(const QString& desktopLines) {
  const QString dir = test::PrivateFolder("config") + "/Kestrune";
  QDir().mkpath(dir);
  QFile f(dir + "/config.ini");
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(("[Desktop]\n" + desktopLines + "\n").toUtf8());
}

// An engine whose reads take long and report often: what a large video on a slow card does.
class SlowEngine final : public test::NullEngine {
 public:
  int32_t ReadFileData(const FoundFile*, std::string& tempPath, uint8_t*, uint32_t&,
                       DataProgressCallback progress, void* user) override {
    tempPath.clear();
    for (int i = 0; i < 3000; ++i) {
      if (int32_t r = progress(user, i / 30, 0); r != 0) return r;
      QThread::msleep(5);
    }
    return 0;
  }
};

// Offers a fixed set of rows, all read through one engine that it does not own and that must
// outlive it. It does not filter by type, so leaving out files that are no photos is up to the
// preview window.
class PhotoList final : public IPreviewList {
 public:
  PhotoList(IFileRecoveryParse* engine, std::vector<FoundFile> rows) : engine_(engine), rows_(std::move(rows)) {}
  size_t count() const override { return rows_.size(); }
  bool at(size_t i, IFileRecoveryParse*& engine, FoundFile& record) const override {
    // Past the end, both outputs stay as the caller had them.
    if (i >= rows_.size()) return false;
    engine = engine_;
    record = rows_[i];
    return true;
  }

 private:
  IFileRecoveryParse* engine_;
  std::vector<FoundFile> rows_;
};

QString Name(const FoundFile& f) { return QString::fromStdString(std::string(RecordName(f))); }

}  // namespace

// The card is scanned once in initTestCase, and all tests share the engine, the records and one
// pane. The pane therefore still holds the previous test's content when a test starts.
class PreviewTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanup();
  void paneShowsEveryKind_data();
  void paneShowsEveryKind();
  void folderAndTempFiles();
  void audioGoesToThePlayer();
  void playerThatDoesNotStart();
  void cancelledExtractionShowsNothing();
  void previewWindowStepsAndRecovers();
  void previewWindowShowsDocumentsAndNotices();
  void destinationOnScannedDevice();

 private:
  // The record whose name ends with `tail` (the deleted short names lose their first letter).
  FoundFile record(const QString& tail) const;
  // Folder with the original files, used to compare extracted and recovered bytes.
  QString docs_;
  std::unique_ptr<IFileRecoveryParse> engine_;
  std::vector<FoundFile> records_;
  QTextBrowser pane_;
};

void PreviewTest::initTestCase() {
  const QString card = test::FixturePath("preview/preview_card.img");
  if (card.isEmpty() || !QFileInfo::exists(card)) QSKIP("preview_card.img not made (make_preview_fixtures.sh)");
  docs_ = test::FixturePath("preview/docs");
  engine_ = CreateEngineForImage(card.toStdString(), 1, kModeDeleted, ScanJobStore::Instance());
  QVERIFY(engine_);
  QCOMPARE(engine_->Scan(nullptr), 0);
  QCOMPARE(engine_->ListByExtensions(typePattern({}), records_), 0);
  std::vector<FoundFile> root;
  QCOMPARE(engine_->ListChildren(nullptr, 0, root), 0);
  for (const FoundFile& f : root)
    if (f.isFolder) records_.push_back(f);
  QVERIFY(records_.size() >= 13);
  pane_.resize(480, 400);
  pane_.show();
}

// Runs after each test and each data row, also after a failed check, so a player that sleeps for
// 30 seconds does not live on into the next test.
void PreviewTest::cleanup() { StopPreviewPlayers(); }

FoundFile PreviewTest::record(const QString& tail) const {
  // At most one character may stand before the tail. For "ld.doc" (6 characters) a name of 7 fits,
  // while "world.doc" has 3 more and does not. The first match wins; with none, the record is all
  // zero, which callers detect by its empty name.
  for (const FoundFile& f : records_)
    if (Name(f).endsWith(tail, Qt::CaseInsensitive) && Name(f).size() - tail.size() <= 1) return f;
  return FoundFile{};
}

void PreviewTest::paneShowsEveryKind_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QSize>("picture");  // the picture shown, or empty for text
  QTest::addColumn<QString>("text");   // text the pane holds
  QTest::newRow("jpeg") << "hoto.jpg" << QSize(64, 48) << QString();
  QTest::newRow("png") << "hoto.png" << QSize(96, 64) << QString();
  QTest::newRow("camera raw") << "amera.dng" << QSize(64, 48) << QString();
  // A row with a default QSize, which is invalid, takes the text branch of the test: no picture
  // may be present and the text need only be contained in the pane.
  QTest::newRow("text") << "otes.txt" << QSize() << "Shopping list\nbread\nmilk";
  QTest::newRow("pdf page 1") << "oc.pdf" << QSize(794, 1123) << QString();
  QTest::newRow("docx") << "letter.docx" << QSize() << "Dear reader,\nKestrune letter body";
  QTest::newRow("odt") << "tory.odt" << QSize() << "Story title\nOnce upon a  time";
  // The sheet's text is expected as one run, so a separator added between the cells would fail
  // this row.
  QTest::newRow("xlsx") << "sheet.xlsx" << QSize() << "A1B1A242RichTRUE";
  QTest::newRow("zip listing") << "undle.zip" << QSize() << "inner/beta.txt";
  QTest::newRow("legacy doc") << "ld.doc" << QSize() << "Kestrune letter body";
  // A picture that cannot be shown still counts as a preview: PreviewInPane must return true, with
  // the message in place of the image.
  QTest::newRow("broken picture") << "roken.jpg" << QSize() << Msg("MSG0905");
}

void PreviewTest::paneShowsEveryKind() {
  QFETCH(QString, file);
  QFETCH(QSize, picture);
  QFETCH(QString, text);
  if (file == "ld.doc" && (OfficeProgram().isEmpty() || !QFileInfo::exists(docs_ + "/old.doc")))
    QSKIP("LibreOffice is not installed");
  const FoundFile r = record(file);
  QVERIFY2(r.name[0], qPrintable(file));
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), r));
  std::vector<qreal> ratios;
  const std::vector<QSize> pictures = PicturesIn(&pane_, &ratios);
  // A PDF page is drawn for the screen's pixels (twice as many at 2x: app.preview_test_2x
  // runs this at QT_SCALE_FACTOR=2); a photo is shown with its own.
  if (file.endsWith(".pdf")) {
    const qreal ratio = pane_.devicePixelRatioF();
    picture = (QSizeF(picture) * ratio).toSize();
    QCOMPARE(ratios.size(), size_t(1));
    QCOMPARE(ratios[0], ratio);
  }
  if (picture.isValid()) {
    QCOMPARE(pictures.size(), size_t(1));
    QVERIFY2(std::abs(pictures[0].width() - picture.width()) <= 2 &&
                 std::abs(pictures[0].height() - picture.height()) <= 2,
             qPrintable(QString("%1x%2").arg(pictures[0].width()).arg(pictures[0].height())));
  } else {
    QVERIFY(pictures.empty());
    QVERIFY2(pane_.toPlainText().contains(text), qPrintable(pane_.toPlainText()));
  }
}

void PreviewTest::folderAndTempFiles() {
  FoundFile folder{};
  for (const FoundFile& f : records_)
    if (f.isFolder) folder = f;
  QVERIFY(folder.isFolder);
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), folder));
  QCOMPARE(pane_.toPlainText(), Msg("MSG0904"));

  // Preview files stay in the ScanLog folder, readable by the user only, and each preview
  // removes the files of the one before.
  const QString scanLog = test::PrivateFolder("data") + "/Kestrune/ScanLog";
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("letter.docx")));
  QVERIFY(QFileInfo::exists(scanLog + "/letter.docx"));
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("oc.pdf")));
  QVERIFY(!QFileInfo::exists(scanLog + "/letter.docx"));
  // A PDF leaves two files behind, the extracted document and tmp.jpg, and both must be private.
  for (const char* name : {"!oc.pdf", "tmp.jpg"}) {
    struct stat st{};
    QVERIFY2(::stat(QFile::encodeName(scanLog + "/" + name).constData(), &st) == 0, name);
    // The mask keeps only the permission bits. A file made with the common default of 0644 would
    // fail.
    QCOMPARE(st.st_mode & 0777, 0600u);
  }
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("hoto.png")));
  QVERIFY(!QFileInfo::exists(scanLog + "/!oc.pdf"));
  // The last preview has no successor to remove its files, so stopping the players must do it.
  StopPreviewPlayers();
  QVERIFY(!QFileInfo::exists(scanLog + "/tmp.jpg"));
  // Nothing was written anywhere else under the private folders.
  QDirIterator all(test::PrivateFolder("data"), QDir::Files, QDirIterator::Subdirectories);
  while (all.hasNext()) {
    const QString f = all.next();
    // Other files may exist outside ScanLog; only a path containing "tmp." fails there.
    QVERIFY2(f.startsWith(scanLog + "/") || !f.contains("tmp."), qPrintable(f));
  }
}

void PreviewTest::audioGoesToThePlayer() {
  QTemporaryDir dir;
  const QString script = dir.filePath("player.sh"), args = dir.filePath("args");
  QFile s(script);
  QVERIFY(s.open(QIODevice::WriteOnly));
  s.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KESTRUNE_TEST_ARGS.part\"\n"
          "mv \"$KESTRUNE_TEST_ARGS.part\" \"$KESTRUNE_TEST_ARGS\"\nsleep 30\n");
  s.close();
  s.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("KESTRUNE_TEST_ARGS", args.toUtf8());
  WriteSettings("Player=\"" + script + "\" --volume 50");
  QCOMPARE(PlayerCommand(), QStringList({script, "--volume", "50"}));

  // Selected, an audio file is only offered: nothing is read, no player starts.
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("ong.wav")));
  QVERIFY(pane_.toPlainText().contains(Msg("MSG0906")));
  QVERIFY(pane_.toHtml().contains(kPlayLink));
  QTest::qWait(300);
  QVERIFY(!QFileInfo::exists(args));
  QVERIFY(!QFileInfo::exists(test::PrivateFolder("data") + "/Kestrune/ScanLog/tmp.avi"));
  // Asked to play, it is read and played.
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("ong.wav"), true));
  QVERIFY(WaitFor([&] { return QFileInfo::exists(args); }));
  QFile a(args);
  QVERIFY(a.open(QIODevice::ReadOnly));
  const QStringList got = QString::fromUtf8(a.readAll()).split('\n', Qt::SkipEmptyParts);
  const QString media = test::PrivateFolder("data") + "/Kestrune/ScanLog/tmp.avi";
  QCOMPARE(got, QStringList({"--volume", "50", media}));
  QFile played(media), original(docs_ + "/song.wav");
  QVERIFY(played.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
  QCOMPARE(played.readAll(), original.readAll());
  // The player still runs (sleep 30); stopping ends exactly it and removes the media file.
  StopPreviewPlayers();
  QVERIFY(!QFileInfo::exists(media));
  WriteSettings("");
}

void PreviewTest::playerThatDoesNotStart() {
  // A player that cannot start says so in the pane, not in a box in front of the window.
  WriteSettings("Player=/nonexistent/player");
  BoxAnswerer answers("okbtn");
  QVERIFY(PreviewInPane(nullptr, &pane_, engine_.get(), record("ong.wav"), true));
  QVERIFY(WaitFor([&] { return pane_.toPlainText().contains(Msg("MSG1207")); }));
  QTest::qWait(100);
  QVERIFY(answers.texts.isEmpty());
  WriteSettings("");
}

void PreviewTest::cancelledExtractionShowsNothing() {
  SlowEngine slow;
  FoundFile video{};
  std::strcpy(video.name, "holiday.avi");
  video.fileSize = 1 << 30;
  BoxAnswerer answers("okbtn");
  bool clicked = false;
  WhenShown("UIPreviewProcessWnd", [&] {
    auto* window = TopLevel("UIPreviewProcessWnd");
    QVERIFY(window);
    QCOMPARE(window->size(), QSize(450, 250));
    QVERIFY(TopLevel<QLabel>("UIPreviewProcessWnd", "stage")->text().contains("holiday.avi"));
    QVERIFY(WaitFor([] { return TopLevel<QLabel>("UIPreviewProcessWnd", "percent")->text().startsWith(Msg("MSG0901")); }));
    TopLevel<QAbstractButton>("UIPreviewProcessWnd", "CancelBtn")->click();
    clicked = true;
  });
  pane_.setPlainText("before");
  QVERIFY(!PreviewInPane(nullptr, &pane_, &slow, video, true));
  QVERIFY(clicked);
  QCOMPARE(answers.texts, QStringList({Msg("MSG0903")}));
  QVERIFY(pane_.toPlainText().isEmpty());
}

void PreviewTest::previewWindowStepsAndRecovers() {
  std::vector<FoundFile> rows;
  // The text file sits between photos on purpose: stepping has to pass over index 1.
  for (const char* n : {"hoto.jpg", "otes.txt", "hoto.png", "econd.jpg"}) rows.push_back(record(n));
  for (const FoundFile& f : rows) QVERIFY(f.name[0]);
  PhotoList list(engine_.get(), rows);
  QTemporaryDir dest;
  SetRecoveryFolderChooser([&](QWidget*, const QString& title) {
    // QCOMPARE returns without a value on failure, which a lambda returning a string cannot do, so
    // it runs in an inner lambda of its own.
    [&] { QCOMPARE(title, Msg("MSG0806")); }();
    return dest.path() + "/";
  });
  QStringList names;
  QList<QSize> pictures;
  // Waits for a picture, then notes the file name and the picture size; both lists are compared
  // after the window has closed.
  auto shown = [&] {
    QVERIFY(WaitFor([] {
      auto* pane = TopLevel<QTextBrowser>("UIPreviewWnd", "PreviewEdit");
      return pane && !PicturesIn(pane).empty();
    }));
    names << TopLevel<QLabel>("UIPreviewWnd", "FileName")->text();
    pictures << PicturesIn(TopLevel<QTextBrowser>("UIPreviewWnd", "PreviewEdit")).front();
  };
  auto click = [](const char* button) {
    // Emptying the pane first makes shown() wait for the new picture instead of accepting the old
    // one.
    TopLevel<QTextBrowser>("UIPreviewWnd", "PreviewEdit")->clear();
    TopLevel<QAbstractButton>("UIPreviewWnd", button)->click();
  };
  bool recovered = false;
  WhenShown("UIPreviewWnd", [&] {
    shown();
    QCOMPARE(TopLevel("UIPreviewWnd")->size(), QSize(600, 500));
    QVERIFY(TopLevel("UIPreviewWnd", "NextBar")->isVisible());
    click("NextBtn");  // skips the text file
    shown();
    click("NextBtn");
    shown();
    click("NextBtn");  // wraps to the first photo
    shown();
    click("PrevBtn");  // and back round to the last
    shown();
    // Recovery of the file shown, alone.
    WhenShown("UIRecoverProcessWnd", [&] {
      QVERIFY(WaitFor([] {
        auto* finish = TopLevel<QAbstractButton>("UIRecoverProcessWnd", "FinishBtn");
        return finish && finish->isVisible();
      }));
      TopLevel<QAbstractButton>("UIRecoverProcessWnd", "FinishBtn")->click();
      recovered = true;
    });
    TopLevel<QAbstractButton>("UIPreviewWnd", "RecoveryBtn")->click();
    TopLevel<QAbstractButton>("UIPreviewWnd", "CancelBtn")->click();
  });
  // The start index must agree with the record passed, here row 0, because stepping goes on from
  // it.
  const int r = OpenPreviewWindow(nullptr, engine_.get(), rows[0], &list, 0, {});
  // The result reflects how the window was closed, so it is kCancelled although a file was
  // recovered.
  QCOMPARE(r, int(CPopUpWnd::kCancelled));
  QVERIFY(recovered);
  // The rows visited are 0, 2, 3, 0 and 3: two steps forward, one that wraps past the end, and one
  // back across the start.
  QCOMPARE(names, QStringList({Name(rows[0]), Name(rows[2]), Name(rows[3]), Name(rows[0]), Name(rows[3])}));
  QCOMPARE(pictures, QList<QSize>({{64, 48}, {96, 64}, {120, 90}, {64, 48}, {120, 90}}));
  // The recovered photo is byte for byte the one copied onto the card.
  QString found;
  QDirIterator it(dest.path(), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) found = it.next();
  // Only the ending is compared, since the deleted name has lost its first letter.
  QVERIFY2(found.endsWith("econd.jpg"), qPrintable(found));
  QFile a(found), b(docs_ + "/second.jpg");
  QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  QCOMPARE(a.readAll(), b.readAll());
}

void PreviewTest::previewWindowShowsDocumentsAndNotices() {
  struct Case {
    const char* file;
    QString text;
  } cases[] = {{"letter.docx", "Kestrune letter body"},
               {"roken.jpg", "\n" + SectionText("PreviewWnd", "NoPicture")}};
  for (const Case& c : cases) {
    QString shown;
    // Starts as true so that a callback that never ran fails the last check.
    bool stepping = true;
    WhenShown("UIPreviewWnd", [&] {
      // The result is ignored: after a timeout the text stays empty and the check on it fails with
      // what was shown.
      WaitFor([] {
        auto* pane = TopLevel<QTextBrowser>("UIPreviewWnd", "PreviewEdit");
        return pane && !pane->toPlainText().isEmpty();
      });
      shown = TopLevel<QTextBrowser>("UIPreviewWnd", "PreviewEdit")->toPlainText();
      stepping = TopLevel("UIPreviewWnd", "NextBar")->isVisible();
      TopLevel<QAbstractButton>("UIPreviewWnd", "CancelBtn")->click();
    });
    QCOMPARE(OpenPreviewWindow(nullptr, engine_.get(), record(c.file), nullptr, 0, {}),
             int(CPopUpWnd::kCancelled));
    QVERIFY2(shown.contains(c.text), qPrintable(shown));
    QVERIFY(!stepping);  // no list, and no photo: nothing to step through
  }
}

void PreviewTest::destinationOnScannedDevice() {
  QTemporaryDir dir;
  const std::string here = dir.path().toStdString();
  // With no scanned device, or one that does not exist, the answer is no rather than an error.
  QVERIFY(!DestinationOnScannedDevice(here, {}));
  QVERIFY(!DestinationOnScannedDevice(here, {"/nonexistent/device"}));
  // An image file is never "the device": writing beside it cannot overwrite it.
  QVERIFY(!DestinationOnScannedDevice(here, {test::FixturePath("preview/preview_card.img").toStdString()}));
  // The block device holding the folder, where its node can be found.
  struct stat st{};
  QCOMPARE(::stat(here.c_str(), &st), 0);
  // The folder's device number leads to its sysfs entry, whose DEVNAME line names the node:
  // "DEVNAME=sda1" becomes /dev/sda1, as the prefix is 8 characters long.
  QFile uevent(QString("/sys/dev/block/%1:%2/uevent").arg(major(st.st_dev)).arg(minor(st.st_dev)));
  QString node;
  if (uevent.open(QIODevice::ReadOnly))
    for (const QByteArray& line : uevent.readAll().split('\n'))
      if (line.startsWith("DEVNAME=")) node = "/dev/" + QString::fromUtf8(line.mid(8));
  struct stat ns{};
  // The node counts only if its own device number equals that of the folder's file system;
  // otherwise the positive case cannot be tested here.
  if (node.isEmpty() || ::stat(QFile::encodeName(node).constData(), &ns) != 0 || ns.st_rdev != st.st_dev)
    QSKIP("the folder's block device has no node here");
  QVERIFY(DestinationOnScannedDevice(here, {node.toStdString()}));
}

// The .moc include that follows is needed because a class with Q_OBJECT is declared in this .cpp.
KESTRUNE_QTEST_MAIN(PreviewTest)
#include "preview_test.moc"
