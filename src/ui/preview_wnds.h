// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Previews of found files: in the result page's pane and in the preview window, with the
// extraction window in front of both, and the outside player for audio and video.
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "core/recovery_engine.h"
#include "preview/document_view.h"
#include "ui/popup_wnd.h"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QTextBrowser;
class QWidget;

namespace kestrune {

// The photos the preview window steps through with previous/next: the rows of the list shown.
class IPreviewList {
 public:
  virtual ~IPreviewList() = default;
  virtual size_t count() const = 0;
  // Row i's engine and record; false when it cannot be read.
  virtual bool at(size_t i, IFileRecoveryParse*& engine, FoundFile& record) const = 0;
};

// Previews one found file in the result page's pane ("PreviewEdit", a QTextBrowser): a folder
// gets its text; otherwise the extraction window runs (modal, cancellable), then the picture,
// text, document text, PDF page 1 or archive listing is shown in the pane, or audio/video go to
// the outside player. Returns false when it was cancelled or failed (the pane then says so or
// stays empty).
// Audio and video are only read and played when `play` is set (the user asked for it): on
// selection the pane says how to play them. A player that cannot start says so in the pane.
bool PreviewInPane(QWidget* owner, QTextBrowser* pane, IFileRecoveryParse* engine,
                   const FoundFile& record, bool play = false);
// The pane's link that plays the file it shows.
inline constexpr const char* kPlayLink = "kestrune:play";
// True for a record whose preview is the outside player (audio and video).
bool IsMediaRecord(const FoundFile& record);

// The preview window (600 × 500, modal) of one file, with previous/next over the photos of
// `list` (may be null) starting at row `current`, and its single-file recovery.
// `notices` (may be null) is where a player that cannot start says so.
int OpenPreviewWindow(QWidget* owner, IFileRecoveryParse* engine, const FoundFile& record,
                      const IPreviewList* list, size_t current,
                      const std::vector<std::string>& scannedDevices,
                      QTextBrowser* notices = nullptr);

// Stops the outside players this process started and removes the preview files (called at
// exit; the start-up clean-up code may call it).
void StopPreviewPlayers();

// True when `destination` lies on one of the scanned block devices (the device itself or one
// of its partitions holds the destination's file system). Image files never count: writing
// beside an image cannot overwrite what it holds.
bool DestinationOnScannedDevice(const std::string& destination,
                                const std::vector<std::string>& scannedDevices);

// The command line of the outside player: the setting "Player" of the section "Desktop"
// (split into program and arguments, never given to a shell), else "mpv --force-window" when
// mpv is installed, else "xdg-open". The media file is added as the last argument.
QStringList PlayerCommand();

// How the preview window asks for the recovery folder (a folder dialog; tests replace it).
using FolderChooser = std::function<QString(QWidget* owner, const QString& title)>;
void SetRecoveryFolderChooser(FolderChooser chooser);

// What an extraction produced.
struct PreviewOutcome {
  static constexpr uint32_t kBufferBytes = 0x1400000;  // 20 MiB for files read into memory

  FoundFile record{};
  IFileRecoveryParse* engine = nullptr;
  QString tempPath;            // empty when the data went to the buffer
  std::vector<uint8_t> buffer;
  uint32_t byteCount = 0;
  bool isMedia = false, isAudio = false, isDocument = false, isPdf = false;
  std::string extension;       // lowercase, without the dot
  std::unique_ptr<IDocumentView> converter;
  int32_t result = 0;          // the engine's answer
};

// The extraction window: the engine copies the file out on a worker thread while this window
// shows its progress; the close and stop buttons ask MSG0903 first.
class CPreviewProcessWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  static constexpr int kFailed = 3;
  CPreviewProcessWnd(QWidget* owner, IFileRecoveryParse* engine, const FoundFile& record,
                     PreviewOutcome* outcome);
  ~CPreviewProcessWnd() override;

 protected:
  void onStart() override;
  const char* cancelQuestion() const override { return "MSG0903"; }
  void onEscape() override { onCloseRequest(); }

 private:
  static int32_t OnData(void* user, int32_t percent, int32_t error);
  void showPercent();

  IFileRecoveryParse* engine_;
  FoundFile record_;
  PreviewOutcome* outcome_;
  bool waitForPlayer_ = false;
  CLatest<int32_t> percent_;
  QLabel *name_, *stage_, *percentText_;
  QProgressBar* progress_;
};

// The preview window: the file's picture or text, previous/next over the photos of the list,
// and recovery of the file shown.
class CPreviewWnd : public QDialog {
  Q_OBJECT
 public:
  CPreviewWnd(QWidget* owner, std::unique_ptr<PreviewOutcome> outcome, const IPreviewList* list,
              size_t current, std::vector<std::string> scannedDevices);
  ~CPreviewWnd() override;

  const PreviewOutcome& outcome() const { return *outcome_; }
  size_t currentRow() const { return current_; }
  // Steps to the previous or next photo of the list (what the buttons do).
  void step(int direction);

 signals:
  void shown();

 private:
  void showOutcome();
  void recover();
  // Escape and the window's close button close it as "CancelBtn" does.
  void reject() override { done(CPopUpWnd::kCancelled); }

  std::unique_ptr<PreviewOutcome> outcome_;
  const IPreviewList* list_;
  size_t current_;
  std::vector<std::string> devices_;
  QWidget* form_ = nullptr;
  QTextBrowser* pane_ = nullptr;
  QLabel* name_ = nullptr;
};

}  // namespace kestrune
