#include "app/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kestrune {
namespace {
constexpr int kWaitMs = 1500;
const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";
}  // namespace

CSingleInstance::CSingleInstance(QString folder, QString name) : name_(std::move(name)) {
  if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  QDir().mkpath(folder);
  lockPath_ = QDir(folder).filePath("kestrune.lock");
  // The server's name is per user (the lock folder is): two users may each run a copy.
  name_ = QDir(folder).filePath(name_ + ".socket");
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        if (!s->readAll().contains("show")) return;
        emit showRequested();
        s->write(kShown);
        s->flush();
      });
    }
  });
}

CSingleInstance::~CSingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

CSingleInstance::Outcome CSingleInstance::start() {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  lock_->setStaleLockTime(0);  // only a dead owner's lock is stale
  if (lock_->tryLock(0)) return Outcome::kFirst;
  if (lock_->error() == QLockFile::LockFailedError && lock_->removeStaleLockFile() && lock_->tryLock(0))
    return Outcome::kFirst;
  lock_.reset();
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (socket.waitForConnected(kWaitMs)) {
    socket.write(kShow);
    socket.flush();
    if (socket.waitForReadyRead(kWaitMs) && socket.readAll().contains("shown"))
      return Outcome::kShownOther;
  }
  // The other copy is still starting: its window (and its server) do not exist yet.
  return Outcome::kOtherStarting;
}

void CSingleInstance::listen() {
  QLocalServer::removeServer(name_);  // a socket file left by a copy that crashed
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(name_);
}

}  // namespace kestrune
