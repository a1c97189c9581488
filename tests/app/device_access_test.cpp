// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a disk the user may not open, through a descriptor that UDisks2 hands out: a fake
// UDisks2 service on a bus of the test's own stands in for the system's, and the card image
// it opens is made unreadable for the test (root's file capabilities are dropped too).
#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <set>

#include "app/device_access.h"
#include "app_test_support.h"
#include "core/result_codes.h"
#include "lang/display_text.h"
#include "lang/language_manager.h"
#include "results/scan_job_store.h"
#include "scan/scan_session.h"
#include "storage/sector_reader.h"
#include "support/file_rights.h"
#include "ui/access_prompt.h"
#include "ui/disk_list_ui.h"
#include "ui/main_wnd.h"
#include "ui/texts.h"

using namespace kestrune;

namespace {

struct QuietScan : IScanView, ICollectView {
  void stage(const std::string&) override {}
  void progress(const ScanReport&) override {}
  void percent(int32_t) override {}
};

// The names a deleted-files scan of `target` finds (its entries resolved beforehand, while
// the file could still be read); the job store is the scan's own.
std::set<std::string> FoundNames(ScanSession& session) {
  QuietScan view;
  JobControl control;
  session.prepare(kModeDeleted, NoEnginePolicy::kSkip);
  session.run(&view, control);
  std::vector<FoundFile> found;
  session.collect(KindsPattern({}, {}, nullptr), found, &view, control);
  std::set<std::string> names;
  for (const FoundFile& f : found) names.insert(std::string(RecordName(f)));
  return names;
}

QString DeviceText(const char* key, const QString& path) {
  return Qs(FormatText(CLanguageManager::Instance().text("DeviceAccess", key),
                       {path.toStdString(), std::string()}));
}

}  // namespace

class DeviceAccessTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) QSKIP("no dbus-daemon");
    const QString card = test::FixturePath("app_card.img");
    if (card.isEmpty()) QSKIP("fixture app_card.img not made");
    QVERIFY(dir_.isValid());
    // Three copies of the card: one UDisks2 opens, one it refuses, one it does not know; and
    // the camera card (a partition table, a labelled FAT32 volume) for the disk page.
    for (const char* name : {"card.img", "refused.img", "unknown.img"})
      QVERIFY(QFile::copy(card, dir_.filePath(name)));
    const QString camera = test::FixturePath("app_camera.img");
    if (camera.isEmpty()) QSKIP("fixture app_camera.img not made");
    QVERIFY(QFile::copy(camera, dir_.filePath("camera.img")));

    bus_.start("dbus-daemon",
               {"--config-file=" KESTRUNE_PRIVATE_BUS_CONFIG, "--nofork", "--print-address=1"});
    QVERIFY(bus_.waitForReadyRead(10000));
    address_ = QString::fromLocal8Bit(bus_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());

    // The window's own device access is the process-wide one over the system bus: here that
    // bus is the test's.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toLocal8Bit());

    udisks_.start(KESTRUNE_FAKE_UDISKS,
                  {address_, dir_.filePath("card.img"), dir_.filePath("refused.img") + ":refuse",
                   dir_.filePath("camera.img")});
    QVERIFY(udisks_.waitForReadyRead(10000));
    QCOMPARE(udisks_.readLine().trimmed(), QByteArray("ready"));

    // The service holds its descriptors now; from here on nobody else may open the files.
    for (const char* name : {"card.img", "refused.img", "unknown.img", "camera.img"})
      QCOMPARE(::chmod(QFile::encodeName(dir_.filePath(name)).constData(), 0), 0);
  }

  void cleanupTestCase() {
    for (QProcess* p : {&udisks_, &bus_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      p->waitForFinished(5000);
    }
  }

  void scanRunsThroughTheDescriptor() {
    const QString card = dir_.filePath("card.img");
    // What the card holds, read as root would read it (the file is still readable to us here
    // as long as our capabilities are whole, or we own it).
    ::chmod(QFile::encodeName(card).constData(), 0400);
    ScanJobStore plainJobs(dir_.filePath("jobs-plain").toStdString());
    ScanSession plain(MessageTexts(), plainJobs);
    std::string why;
    QCOMPARE(plain.resolve(card.toStdString(), &why), int32_t(kOk));
    const std::set<std::string> expected = FoundNames(plain);
    QVERIFY2(std::any_of(expected.begin(), expected.end(),
                         [](const std::string& n) { return n.ends_with("each.png"); }),
             "the card's deleted picture is found");

    ScanJobStore jobs(dir_.filePath("jobs-udisks").toStdString());
    ScanSession session(MessageTexts(), jobs);
    QCOMPARE(session.resolve(card.toStdString(), &why), int32_t(kOk));
    ::chmod(QFile::encodeName(card).constData(), 0);

    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    CDeviceAccess access(QDBusConnection::connectToBus(address_, "scan"));
    access.install();
    QVERIFY(access.serviceAvailable());
    QVERIFY(!access.readable(card));
    SectorReader reader;
    QCOMPARE(reader.OpenDevicePath(card.toStdString()), int32_t(kAccessDenied));

    int retries = 0;
    QVERIFY(!EnsureDeviceAccess(access, nullptr, {card}, [&] { ++retries; }));
    QTRY_COMPARE_WITH_TIMEOUT(retries, 1, 10000);
    QVERIFY(access.readable(card));
    QVERIFY(udisks_.readAll().contains("OpenDevice r\n"));
    QVERIFY(EnsureDeviceAccess(access, nullptr, {card}, [&] { ++retries; }));
    QCOMPARE(retries, 1);

    QCOMPARE(reader.OpenDevicePath(card.toStdString()), int32_t(kOk));
    QCOMPARE(QFileInfo(card).size(), qint64(reader.totalSectors() * 512));
    QCOMPARE(FoundNames(session), expected);

    // Another card under the same name is not read through the first one's descriptor.
    const QString other = dir_.filePath("other.img");
    QVERIFY(QFile::copy(test::FixturePath("app_card.img"), other));
    QCOMPARE(::chmod(QFile::encodeName(other).constData(), 0), 0);
    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(card).constData()), 0);
    QCOMPARE(reader.OpenDevicePath(card.toStdString()), int32_t(kAccessDenied));
    access.forget(card);
    QVERIFY(!access.holds(card));
  }

  // A card this user may not read and that is not mounted: the listing cannot look at it and
  // says so. Once UDisks2 has handed out the descriptor a scan asks for, the details and the
  // row show what its boot sector and FAT say, read through that descriptor (the file stays
  // unreadable to this process).
  void detailsOfACardAreReadThroughTheDescriptor() {
    const QString camera = dir_.filePath("camera.img");
    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    test::FixtureSystem sys;
    sys.addDisk("sdg", camera, true, {{2048, 96256}});
    CDeviceAccess& access = CDeviceAccess::Instance();
    access.install();
    QVERIFY(access.serviceAvailable());
    CMainWnd w(sys.roots());
    auto* list = w.findChild<CDiskListUI*>("DiskList");
    QVERIFY(list && list->topLevelItemCount() == 1);
    QTreeWidgetItem* row = list->topLevelItem(0)->child(0);
    list->setCurrentItem(row);
    auto shown = [&w](const char* name) { return w.findChild<QLabel*>(name)->text(); };
    const QString unknown = SectionText("MainWnd", "Unknown");
    QCOMPARE(shown("Label2"), Msg("MSG0204") + " " + unknown);
    QCOMPARE(shown("Label3"), Msg("MSG0205") + " " + unknown);
    QCOMPARE(shown("Label5"), Msg("MSG0207") + " " + Msg("MSG0961"));
    QCOMPARE(shown("Label6"), Msg("MSG0208") + " " + unknown);
    QCOMPARE(row->text(CDiskListUI::kFileSystem), QString());

    const QString disk = QString::fromStdString(sys.roots().dev) + "/sdg";
    QSignalSpy opened(&access, &CDeviceAccess::opened);
    access.request(disk);
    QVERIFY(opened.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(shown("Label3"), Msg("MSG0205") + " FAT32", 10000);
    QCOMPARE(shown("Label2"), Msg("MSG0204") + " CAMERA");
    QCOMPARE(row->text(CDiskListUI::kFileSystem), QString("FAT32"));
    QVERIFY2(row->text(CDiskListUI::kName).contains("CAMERA"), qPrintable(row->text(0)));
    QTRY_VERIFY_WITH_TIMEOUT(shown("Label6").endsWith(SectionText("MainWnd", "UnitMB")), 10000);
    QVERIFY2(
        shown("Label5").startsWith(Msg("MSG0207")) && !shown("Label5").contains(Msg("MSG0961")),
        qPrintable(shown("Label5")));
    QVERIFY2(!UniqueFd::Open(camera.toStdString(), O_RDONLY).valid(),
             "read through the descriptor, not the file");
    access.forget(disk);
    SetDeviceOpener({});
  }

  void aWindowGoneMeanwhileIsNotCalledBack() {
    const QString card = dir_.filePath("card.img");
    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    CDeviceAccess access(QDBusConnection::connectToBus(address_, "gone"));
    QSignalSpy opened(&access, &CDeviceAccess::opened);
    auto* window = new QWidget;
    int retries = 0;
    QVERIFY(!EnsureDeviceAccess(access, window, {card}, [&] { ++retries; }));
    delete window;
    QVERIFY(opened.wait(10000));
    QTest::qWait(20);
    QCOMPARE(retries, 0);
  }

  void refusalIsShown() {
    const QString refused = dir_.filePath("refused.img");
    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    CDeviceAccess access(QDBusConnection::connectToBus(address_, "refusal"));
    QSignalSpy failed(&access, &CDeviceAccess::failed);
    test::BoxAnswerer boxes("okbtn");
    int retries = 0;
    QVERIFY(!EnsureDeviceAccess(access, nullptr, {refused}, [&] { ++retries; }));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), qsizetype(1), 10000);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), refused);
    QVERIFY(failed[0][2].toBool());
    const QString why = failed[0][1].toString();
    QVERIFY(why.contains("dismissed"));
    QCOMPARE(boxes.texts[0],
             Qs(FormatText(CLanguageManager::Instance().text("DeviceAccess", "Refused"),
                           {refused.toStdString(), why.toStdString()})));
    QCOMPARE(retries, 0);
    QVERIFY(!access.holds(refused));
  }

  // Without UDisks2 on the bus, or when it does not know the device, the program offers to
  // start again through pkexec; without pkexec it says what else gives the right.
  void fallbackIsOffered_data() {
    QTest::addColumn<bool>("withService");
    QTest::newRow("no UDisks2 on the bus") << false;
    QTest::newRow("a device UDisks2 does not know") << true;
  }
  void fallbackIsOffered() {
    QFETCH(bool, withService);
    const QString unknown = dir_.filePath("unknown.img");
    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    CDeviceAccess access(withService ? QDBusConnection::connectToBus(address_, "fallback")
                                     : QDBusConnection::connectToBus("unix:path=/nonexistent",
                                                                     "nobus"));
    QCOMPARE(access.serviceAvailable(), withService);
    const bool pkexec = !QStandardPaths::findExecutable("pkexec").isEmpty();
    // The restart question is declined (nothing may be started here); a warning has only OK.
    test::BoxAnswerer boxes("okbtn");
    boxes.answerFor(DeviceText("Restart", unknown), "cancelbtn");
    int retries = 0;
    QVERIFY(!EnsureDeviceAccess(access, nullptr, {unknown}, [&] { ++retries; }));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), qsizetype(1), 10000);
    QCOMPARE(boxes.texts[0], DeviceText(pkexec ? "Restart" : "NoPkexec", unknown));
    QVERIFY(boxes.texts[0].contains(unknown));
    QCOMPARE(retries, 0);
  }

  // The device access itself shows nothing: it hands back why, and what can be offered.
  void refusalsAreHandedBackWithoutAWindow() {
    test::WithoutFileRights noRights;
    if (!noRights.ok()) QSKIP("root's file capabilities cannot be dropped here");
    test::BoxAnswerer boxes;
    const bool pkexec = !QStandardPaths::findExecutable("pkexec").isEmpty();
    int answers = 0;
    AccessRefusal answered;
    auto keep = [&](const AccessRefusal& r) {
      ++answers;
      answered = r;
    };
    {  // No UDisks2: at once, with the restart through pkexec where it is installed.
      CDeviceAccess access(QDBusConnection::connectToBus("unix:path=/nonexistent", "handed"));
      const QString unknown = dir_.filePath("unknown.img");
      const AccessRefusal now = RequestDeviceAccess(access, {unknown}, keep);
      QCOMPARE(int(now.kind), int(AccessRefusal::Kind::kNoService));
      QCOMPARE(now.path, unknown);
      QCOMPARE(now.canRestart, pkexec);
    }
    {  // polkit's no: later, with UDisks2's reason.
      CDeviceAccess access(QDBusConnection::connectToBus(address_, "handed-refusal"));
      const QString refused = dir_.filePath("refused.img");
      const AccessRefusal now = RequestDeviceAccess(access, {refused}, keep);
      QCOMPARE(int(now.kind), int(AccessRefusal::Kind::kWaiting));
      QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 10000);
      QCOMPARE(int(answered.kind), int(AccessRefusal::Kind::kRefused));
      QCOMPARE(answered.path, refused);
      QVERIFY(answered.why.contains("dismissed"));
    }
    QTest::qWait(50);
    QCOMPARE(answers, 1);
    QVERIFY(boxes.texts.isEmpty());
  }

  void imageFilesAndReadableDevicesNeedNothing() {
    CDeviceAccess access(QDBusConnection::connectToBus("unix:path=/nonexistent", "none"));
    test::BoxAnswerer boxes;
    const QString readable = dir_.filePath("plain.img");
    QFile f(readable);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // A missing path is no matter of rights either: the scan reports what it is.
    QVERIFY(EnsureDeviceAccess(access, nullptr, {readable, dir_.filePath("missing"), QString()}, {}));
    QVERIFY(EnsureDeviceAccess(access, nullptr, {}, {}));
    QTest::qWait(50);
    QVERIFY(boxes.texts.isEmpty());
  }

  void blockObjectPathsAreEscapedLikeUDisks2s() {
    QCOMPARE(BlockObjectPath("/dev/sdb"), QString("/org/freedesktop/UDisks2/block_devices/sdb"));
    QCOMPARE(BlockObjectPath("/dev/mmcblk0p1"),
             QString("/org/freedesktop/UDisks2/block_devices/mmcblk0p1"));
    QCOMPARE(BlockObjectPath("/dev/dm-0"), QString("/org/freedesktop/UDisks2/block_devices/dm_2d0"));
  }

 private:
  QTemporaryDir dir_;
  QProcess bus_, udisks_;
  QString address_;
};

KESTRUNE_QTEST_MAIN(DeviceAccessTest)
#include "device_access_test.moc"
