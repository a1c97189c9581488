// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/device_access.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QVariantMap>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "storage/sector_reader.h"

namespace kestrune {
namespace {

constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
constexpr const char* kBlockPrefix = "/org/freedesktop/UDisks2/block_devices/";
// polkit's question waits for the user; the call is given as long as a person may take.
constexpr int kAuthorisationWaitMs = 10 * 60 * 1000;

// The errors by which UDisks2 says that polkit refused (or the user dismissed its question),
// as opposed to UDisks2 being unable to open the device at all.
bool IsRefusal(const QString& errorName) {
  return errorName.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")) ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? std::string() : real.string();
}

// Whether this process may read files whatever their permission bits (root, as a rule). Such a
// process that still may not read a device is blocked by something no password changes.
bool OverridesFileRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
}

bool PkexecInstalled() {
  return !QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty();
}

// One scan's wait for the descriptors it needs: hands back the outcome once every device has
// been answered. Lives until the last answer.
class AccessRound : public QObject {
 public:
  AccessRound(CDeviceAccess& access, const QStringList& paths,
              std::function<void(const AccessRefusal&)> answered)
      : QObject(&access), waiting_(paths.begin(), paths.end()), answered_(std::move(answered)) {
    connect(&access, &CDeviceAccess::opened, this, [this](const QString& p) { answer(p); });
    connect(&access, &CDeviceAccess::failed, this,
            [this](const QString& p, const QString& why, bool refused) {
              if (!waiting_.contains(p)) return;
              if (refused && refusedPath_.isEmpty()) {
                refusedPath_ = p;
                refusedWhy_ = why;
              } else if (!refused && failedPath_.isEmpty()) {
                failedPath_ = p;
              }
              answer(p);
            });
    for (const QString& p : paths) access.request(p);
  }

 private:
  void answer(const QString& path) {
    if (!waiting_.remove(path) || !waiting_.isEmpty()) return;
    deleteLater();
    // A refusal by the user outweighs a device UDisks2 could not open.
    AccessRefusal outcome;
    if (!refusedPath_.isEmpty())
      outcome = {AccessRefusal::Kind::kRefused, refusedPath_, refusedWhy_, false};
    else if (!failedPath_.isEmpty())
      outcome = {AccessRefusal::Kind::kNoService, failedPath_, QString(), PkexecInstalled()};
    if (answered_) answered_(outcome);
  }

  QSet<QString> waiting_;
  std::function<void(const AccessRefusal&)> answered_;
  QString refusedPath_, refusedWhy_, failedPath_;
};

}  // namespace

QString BlockObjectPath(const QString& devicePath) {
  // UDisks2 names its objects by the kernel's device name, every byte outside [A-Za-z0-9]
  // written as _XX.
  const QByteArray name = QFileInfo(devicePath).fileName().toUtf8();
  QString out = QLatin1String(kBlockPrefix);
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? QString(QLatin1Char(c))
                 : QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
  }
  return out;
}

CDeviceAccess& CDeviceAccess::Instance() {
  static CDeviceAccess* access = new CDeviceAccess(QDBusConnection::systemBus(), qApp);
  return *access;
}

CDeviceAccess::CDeviceAccess(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

CDeviceAccess::~CDeviceAccess() {
  if (installed_) SetDeviceOpener({});
}

void CDeviceAccess::install() {
  SetDeviceOpener([this](const std::string& path) { return descriptor(path); });
  installed_ = true;
}

bool CDeviceAccess::serviceAvailable() const {
  if (!bus_.isConnected() ||
      !(bus_.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
    return false;
  const QDBusConnectionInterface* bus = bus_.interface();
  if (!bus) return false;
  const QString service = QLatin1String(kService);
  if (bus->isServiceRegistered(service).value()) return true;
  return bus->activatableServiceNames().value().contains(service);
}

bool CDeviceAccess::holds(const QString& path) const {
  const std::string p = path.toStdString();
  std::lock_guard<std::mutex> hold(lock_);
  return held_.count(p) > 0;
}

bool CDeviceAccess::readable(const QString& path) const {
  if (holds(path)) return true;
  // The effective rights decide, as they do for open(2).
  if (::faccessat(AT_FDCWD, path.toLocal8Bit().constData(), R_OK, AT_EACCESS) == 0) return true;
  // A path that is missing or broken is not a matter of rights: the scan says what it is.
  return errno != EACCES && errno != EPERM;
}

UniqueFd CDeviceAccess::descriptor(const std::string& path) const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (held_.empty()) return UniqueFd();
  }
  // A descriptor is handed out only while the path still names the device it was opened for:
  // a card taken out and another one put in under the same name is asked for anew.
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return UniqueFd();
  const std::string real = RealPath(path);
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(path);
  if (it == held_.end() && !real.empty()) it = held_.find(real);
  if (it == held_.end()) return UniqueFd();
  struct stat was {};
  if (::fstat(it->second.get(), &was) != 0) return UniqueFd();
  const bool same = S_ISBLK(now.st_mode) ? S_ISBLK(was.st_mode) && now.st_rdev == was.st_rdev
                                         : now.st_dev == was.st_dev && now.st_ino == was.st_ino;
  return same ? UniqueFd(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0)) : UniqueFd();
}

void CDeviceAccess::forget(const QString& path) {
  const std::string p = path.toStdString();
  const std::string real = RealPath(p);
  std::lock_guard<std::mutex> hold(lock_);
  held_.erase(p);
  if (!real.empty()) held_.erase(real);
}

void CDeviceAccess::request(const QString& path) {
  if (pending_.contains(path)) return;
  if (holds(path)) {
    QTimer::singleShot(0, this, [this, path] { emit opened(path); });
    return;
  }
  pending_.insert(path);
  const QString real = QFileInfo(path).canonicalFilePath();
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kManagerPath),
                                                     QLatin1String(kManagerInterface),
                                                     QStringLiteral("ResolveDevice"));
  call << QVariantMap{{QStringLiteral("path"), real.isEmpty() ? path : real}} << QVariantMap{};
  auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QList<QDBusObjectPath>> reply = *w;
    if (reply.isError()) {
      // UDisks2 before 2.7.3 has no ResolveDevice: its objects are named after the device.
      if (reply.error().type() == QDBusError::UnknownMethod)
        openBlock(path, BlockObjectPath(QFileInfo(path).canonicalFilePath().isEmpty()
                                            ? path
                                            : QFileInfo(path).canonicalFilePath()));
      else
        finish(path, UniqueFd(), reply.error().message(), IsRefusal(reply.error().name()));
      return;
    }
    const QList<QDBusObjectPath> objects = reply.value();
    if (objects.isEmpty()) {
      finish(path, UniqueFd(), QStringLiteral("UDisks2 does not know the device"), false);
      return;
    }
    openBlock(path, objects.front().path());
  });
}

void CDeviceAccess::openBlock(const QString& path, const QString& objectPath) {
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), objectPath,
                                                     QLatin1String(kBlockInterface),
                                                     QStringLiteral("OpenDevice"));
  call << QStringLiteral("r") << QVariantMap{};
  // polkit may ask the user; that is the point of the call.
  call.setInteractiveAuthorizationAllowed(true);
  auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAuthorisationWaitMs), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) {
      finish(path, UniqueFd(), reply.error().message(), IsRefusal(reply.error().name()));
      return;
    }
    const QDBusUnixFileDescriptor received = reply.value();
    UniqueFd fd(received.isValid() ? ::fcntl(received.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1);
    // Only a read-only descriptor is kept: nothing here may ever be able to write a device.
    const int mode = fd ? ::fcntl(fd.get(), F_GETFL) : -1;
    if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY) {
      finish(path, UniqueFd(), QStringLiteral("UDisks2 handed out no read-only descriptor"), false);
      return;
    }
    finish(path, std::move(fd), QString(), false);
  });
}

void CDeviceAccess::finish(const QString& path, UniqueFd fd, const QString& why, bool refused) {
  pending_.remove(path);
  if (!fd) {
    emit failed(path, why, refused);
    return;
  }
  const std::string p = path.toStdString();
  const std::string real = RealPath(p);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!real.empty() && real != p) held_[real] = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    held_[p] = std::move(fd);
  }
  emit opened(path);
}

AccessRefusal RequestDeviceAccess(CDeviceAccess& access, const QStringList& devices,
                                  std::function<void(const AccessRefusal&)> answered) {
  QStringList missing;
  for (const QString& d : devices)
    if (!d.isEmpty() && !missing.contains(d) && !access.readable(d)) missing << d;
  if (missing.isEmpty()) return {};
  // A container or a security policy, for example.
  if (OverridesFileRights())
    return {AccessRefusal::Kind::kBlocked, missing.front(), QString(), false};
  // A second press while polkit still asks changes nothing: the first round answers.
  bool allPending = true;
  for (const QString& d : missing) allPending = allPending && access.pending(d);
  if (allPending) return {AccessRefusal::Kind::kWaiting, QString(), QString(), false};
  if (!access.serviceAvailable())
    return {AccessRefusal::Kind::kNoService, missing.front(), QString(), PkexecInstalled()};
  new AccessRound(access, missing, std::move(answered));
  return {AccessRefusal::Kind::kWaiting, QString(), QString(), false};
}

bool RestartThroughPkexec() {
  const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  if (pkexec.isEmpty()) return false;
  if (!QProcess::startDetached(pkexec, QStringList{QCoreApplication::applicationFilePath()} +
                                                  QCoreApplication::arguments().mid(1)))
    return false;
  // This copy ends, so that the one pkexec starts is the only one.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  return true;
}

}  // namespace kestrune
