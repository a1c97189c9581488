#pragma once
// Previews of found files: in the result page's pane and in the preview window, with the
// extraction window in front of both, and the outside player for audio and video.
#include <cstddef>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "core/recovery_engine.h"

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
bool PreviewInPane(QWidget* owner, QTextBrowser* pane, IFileRecoveryParse* engine,
                   const FoundFile& record);

// The preview window (600 × 500, modal) of one file, with previous/next over the photos of
// `list` (may be null) starting at row `current`, and its single-file recovery.
int OpenPreviewWindow(QWidget* owner, IFileRecoveryParse* engine, const FoundFile& record,
                      const IPreviewList* list, size_t current,
                      const std::vector<std::string>& scannedDevices);

// Stops the outside players this process started and removes the preview files (called at
// exit; the start-up clean-up code may call it).
void StopPreviewPlayers();

}  // namespace kestrune
