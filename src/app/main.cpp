// kestrune: the desktop program. Only one copy runs per user; it only ever reads devices.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include "app/device_access.h"
#include "app/shutdown.h"
#include "app/single_instance.h"
#include "core/crash_report.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/skin.h"

int main(int argc, char** argv) {
  // First, so that a fault anywhere later still leaves a report in D-Error.
  kestrune::InstallCrashReporter("kestrune");
  using namespace kestrune;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestrune");
  QApplication::setDesktopFileName("kestrune");
  QApplication::setWindowIcon(SkinIcon("kestrune"));

  CSingleInstance instance;
  switch (instance.start()) {
    case CSingleInstance::Outcome::kShownOther:
      return 0;
    case CSingleInstance::Outcome::kOtherStarting:
      // A fixed text: the first copy may not have read its language yet either.
      CMessageBox::Show(CMessageBox::kInformation, nullptr, "Kestrune is running.", 400, 160);
      return 0;
    case CSingleInstance::Outcome::kFirst:
      break;
  }

  if (!MissingPictureFormats().isEmpty()) {
    QMessageBox::information(
        nullptr, "Information",
        "COM component registration failed, the application can not complete initialization!");
    return 0;
  }

  // Disks this user may not open are read through descriptors UDisks2 hands out.
  CDeviceAccess::Instance().install();
  {
    CMainWnd window;
    if (const QScreen* screen = window.screen())
      window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    window.activateWindow();
    QObject::connect(&instance, &CSingleInstance::showRequested, &window, [&window] {
      window.showNormal();
      window.raise();
      window.activateWindow();
    });
    instance.listen();
    QApplication::exec();
  }

  StopStartedPlayers();
  RemovePreviewVideo();
  return 0;
}
