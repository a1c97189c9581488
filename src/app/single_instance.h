// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One running copy per user session: a lock file "kestrune.lock" in the runtime folder and a
// local server "kestrune". A second start asks the first copy to show its window (and to list
// the image files it was given); when the first copy has no window yet it says "Kestrune is
// running." instead.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace kestrune {

class CSingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { kFirst, kShownOther, kOtherStarting };

  // folder: where the lock lives (the runtime folder); name: the server's name.
  explicit CSingleInstance(QString folder = {}, QString name = QStringLiteral("kestrune"));
  ~CSingleInstance() override;

  // Takes the lock, or tells the running copy to show itself and to list `images` (made
  // absolute here: the running copy has another working folder). A lock left by a copy that
  // crashed is taken over.
  Outcome start(const QStringList& images = {});
  // The first copy: its window exists now, so a second start can bring it to the front.
  void listen();
  const QString& lockPath() const { return lockPath_; }
  const QString& serverName() const { return name_; }

 signals:
  // A second copy asked this one to show its window.
  void showRequested();
  // The image files a second copy was started with.
  void imagesRequested(const QStringList& images);

 private:
  QString lockPath_, name_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace kestrune
