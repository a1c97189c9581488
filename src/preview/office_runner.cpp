// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview/office_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "core/result_codes.h"

namespace kestrune {

QString OfficeProgram() {
  const QString forced = qEnvironmentVariable("KESTRUNE_SOFFICE");
  if (!forced.isEmpty()) return QFileInfo(forced).isExecutable() ? forced : QString();
  for (const char* name : {"soffice", "libreoffice"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty()) return found;
  }
  return {};
}

int32_t ConvertWithOffice(const QString& input, const QString& format, const QString& workFolder,
                          QString& output, int timeoutMs) {
  output.clear();
  const QString program = OfficeProgram();
  if (program.isEmpty()) return kFileNotFound;
  if (!QDir().mkpath(workFolder)) return kInvalidParameter;
  ::chmod(QFile::encodeName(workFolder).constData(), 0700);
  // The document goes in under a fixed name: a name read from the disk never reaches the
  // command line, where a leading "-" would be taken for an option.
  QString ext = QFileInfo(input).suffix().toLower();
  ext.removeIf([](QChar c) { return !(c.isLetterOrNumber() && c.unicode() < 128); });
  const QString in = workFolder + "/in." + (ext.isEmpty() ? QStringLiteral("bin") : ext);
  if (!QFile::copy(input, in)) return kInvalidParameter;
  QFile::setPermissions(in, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QString outDir = workFolder + "/out";
  QDir().mkpath(outDir);
  // A profile of its own keeps a LibreOffice the user has open out of it; it sits beside the
  // document (in the ScanLog folder) so that it is made once.
  const QString profile = QFileInfo(input).absolutePath() + "/office-profile";

  QProcess office;
  office.setProgram(program);
  office.setArguments({"--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
                       "--nolockcheck",
                       "-env:UserInstallation=" + QUrl::fromLocalFile(profile).toString(),
                       "--convert-to", format, "--outdir", outDir, in});
  office.setProcessChannelMode(QProcess::MergedChannels);
  office.setStandardInputFile(QProcess::nullDevice());
  office.setStandardOutputFile(QProcess::nullDevice());
  // Its own process group: the launcher script starts the real office program as its child,
  // and the watchdog must reach that one too, without touching any other process.
  office.setChildProcessModifier([] { ::setpgid(0, 0); });
  office.start();
  if (!office.waitForStarted(5000)) return kInvalidParameter;
  const pid_t group = static_cast<pid_t>(office.processId());
  if (!office.waitForFinished(timeoutMs)) {
    // The launcher has not been reaped, so its group id is still ours: the signal reaches
    // the launcher and the office program it started, and no other process.
    ::kill(-group, SIGKILL);
    office.waitForFinished(2000);
    return kInvalidParameter;
  }
  const QString converted = outDir + "/in." + format;
  if (office.exitStatus() != QProcess::NormalExit || !QFileInfo::exists(converted))
    return kInvalidParameter;
  output = converted;
  return kOk;
}

}  // namespace kestrune
