// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune [IMAGE…]: the desktop program. Only one copy runs per user; it only ever reads
// devices. Each disk image file named on the command line is listed in the disk list.
#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/device_access.h"
#include "app/shutdown.h"
#include "app/single_instance.h"
#include "core/crash_report.h"
#include "ui/desktop_services.h"
#include "scan/scan_session.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/popup_wnd.h"
#include "ui/readable_style.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace {

constexpr int kExitUsage = 2;

// --version and --help are answered before Qt starts, so that they need no display.
bool AnsweredAtOnce(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kestrune %s\n", KESTRUNE_VERSION);
      return true;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: kestrune [IMAGE...]\n       kestrune --version\n");
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that a fault anywhere later still leaves a report in D-Error.
  kestrune::InstallCrashReporter("kestrune");
  using namespace kestrune;
  if (AnsweredAtOnce(argc, argv)) return 0;
  // The desktop's own file dialogs through the XDG portal, when Qt's portal theme is installed
  // and nothing else was chosen (KDE's theme reaches the same dialogs its own way). The theme
  // takes over the file dialogs only; everything else stays as the desktop draws it.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME") &&
      !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
      !qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains("KDE", Qt::CaseInsensitive) &&
      QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                    "/platformthemes/libqxdgdesktopportal.so"))
    qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestrune");
  QApplication::setDesktopFileName("kestrune");
  QApplication::setWindowIcon(SkinIcon("kestrune"));
  // Check boxes framed so that they show in a dark palette too.
  UseReadableStyle();

  // Qt has taken its own options (-platform, -style …) out of the arguments; the rest are images.
  QStringList images;
  {
    QStringList args = QApplication::arguments();
    args.removeFirst();
    bool optionsEnd = false;
    for (const QString& a : args) {
      if (!optionsEnd && a == "--") {
        optionsEnd = true;
      } else if (!optionsEnd && a.startsWith('-')) {
        std::fprintf(stderr, "%s\n", qPrintable(MsgFormat("MSG0507", {a.toStdString()})));
        return kExitUsage;
      } else {
        images << a;
      }
    }
  }

  CSingleInstance instance;
  switch (instance.start(images)) {
    case CSingleInstance::Outcome::kShownOther: return 0;
    case CSingleInstance::Outcome::kOtherStarting:
      // A fixed text: the first copy may not have read its language yet either.
      CMessageBox::Show(CMessageBox::kInformation, nullptr, "Kestrune is running.", 400, 160);
      return 0;
    case CSingleInstance::Outcome::kFirst: break;
  }

  if (!MissingPictureFormats().isEmpty()) {
    QMessageBox::information(
        nullptr, "Information",
        "COM component registration failed, the application can not complete initialization!");
    return 0;
  }

  // The scan logs go where the setting LogFolder of [Scan] says, else to the default folder.
  ChooseScanLogFolder("");
  // Disks this user may not open are read through descriptors UDisks2 hands out.
  CDeviceAccess::Instance().install();
  {
    CMainWnd window;
    window.fitToScreen();
    if (const QScreen* screen = window.screen())
      window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    window.activateWindow();
    // An image that cannot be read is said in a message box; the others are still listed.
    for (const QString& image : images) window.addImageFile(image);
    QObject::connect(&instance, &CSingleInstance::showRequested, &window, [&window] {
      window.showNormal();
      window.raise();
      window.activateWindow();
    });
    // Images given to a second start are listed here, as if this copy had been given them.
    QObject::connect(&instance, &CSingleInstance::imagesRequested, &window,
                     [&window](const QStringList& more) {
                       for (const QString& image : more) window.addImageFile(image);
                     });
    instance.listen();
    // Texts in a script no installed font draws: the user is told which package gives one.
    QTimer::singleShot(0, &window, [&window] { WarnWhenNoLanguageFont(&window); });
    // A logout's SIGTERM (or Ctrl-C in a terminal) stops the work as Stop does, keeping a
    // scan's job for the next start, then ends the program.
    WatchTerminationSignals(&window, [] { StopAllWorkThen([] { QApplication::quit(); }); });
    QApplication::exec();
  }

  StopStartedPlayers();
  RemovePreviewVideo();
  return 0;
}
