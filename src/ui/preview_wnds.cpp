#include "ui/preview_wnds.h"

namespace kestrune {

bool PreviewInPane(QWidget*, QTextBrowser*, IFileRecoveryParse*, const FoundFile&) {
  return false;
}

int OpenPreviewWindow(QWidget*, IFileRecoveryParse*, const FoundFile&, const IPreviewList*, size_t,
                      const std::vector<std::string>&) {
  return 0;
}

void StopPreviewPlayers() {}

}  // namespace kestrune
