// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <memory>

namespace kestrune {
namespace {
constexpr int kWaitMs = 1500;
// The request: "show", one "image <percent-encoded path>" line per image, "end".
const QByteArray kShow = "show\n";
const QByteArray kImage = "image ";
const QByteArray kEnd = "end\n";
const QByteArray kShown = "shown\n";
constexpr qsizetype kMaxRequest = 1 << 20;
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
      auto request = std::make_shared<QByteArray>();
      connect(s, &QLocalSocket::readyRead, this, [this, s, request] {
        *request += s->readAll();
        if (request->size() > kMaxRequest) {  // not one of ours
          s->abort();
          return;
        }
        if (!request->startsWith(kShow) || !request->endsWith(kEnd)) return;  // more to come
        QStringList images;
        for (const QByteArray& line : request->split('\n'))
          if (line.startsWith(kImage))
            images << QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(kImage.size())));
        request->clear();
        emit showRequested();
        if (!images.isEmpty()) emit imagesRequested(images);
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

CSingleInstance::Outcome CSingleInstance::start(const QStringList& images) {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  lock_->setStaleLockTime(0);  // only a dead owner's lock is stale
  if (lock_->tryLock(0)) return Outcome::kFirst;
  if (lock_->error() == QLockFile::LockFailedError && lock_->removeStaleLockFile() && lock_->tryLock(0))
    return Outcome::kFirst;
  lock_.reset();
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (socket.waitForConnected(kWaitMs)) {
    QByteArray request = kShow;
    for (const QString& image : images)
      request += kImage + QFileInfo(image).absoluteFilePath().toUtf8().toPercentEncoding() + '\n';
    request += kEnd;
    socket.write(request);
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
