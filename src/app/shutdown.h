// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What start-up checks and what the end of the program cleans up: the picture formats the
// previews need, the media players Kestrune itself started (by process id, never by name),
// and the temporary preview video.
#include <QString>
#include <QObject>
#include <QStringList>
#include <functional>
#include <sys/types.h>

namespace kestrune {

// The picture formats every preview needs (Qt's image plugins). Empty when all are readable,
// else the missing ones.
QStringList MissingPictureFormats();

// Players started by the preview register here; StopStartedPlayers ends exactly those.
void RememberPlayer(pid_t pid);
void ForgetPlayer(pid_t pid);
// Sends SIGTERM to every remembered player that still runs; returns how many were signalled.
int StopStartedPlayers();

// SIGTERM (what a logout sends), SIGINT and SIGHUP reach `onSignal` on the thread of `owner`
// (through a pipe the handler writes to): the program ends its work cleanly instead of dying
// at once. A second signal while that runs ends the program as the signal would have.
void WatchTerminationSignals(QObject* owner, std::function<void()> onSignal);

// The temporary preview video: <XDG data folder>/Kestrune/ScanLog/tmp.avi (the folder is not
// created).
QString PreviewVideoPath();
// Deletes it; a missing file is not an error.
void RemovePreviewVideo();

}  // namespace kestrune
