// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Document converters: a found document, written to a temporary file by the extraction, becomes
// something the preview pane can show — the opening text of a word-processing document, the
// top-left cells of a spreadsheet, the texts of the first slides, a picture of a PDF's first
// page, or an archive's listing.
#include <QString>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrune {

class IDocumentView {
 public:
  // Converts the document at `path`; on success (0) `text` holds the result (CPDF writes its
  // picture file instead and leaves the text alone). Otherwise an error number (87 for a
  // document that cannot be read); the caller then shows the file's first bytes.
  virtual int32_t Convert(const QString& path, QString& text) = 0;
  virtual ~IDocumentView() = default;
};

// The converter for an extension (lowercase, without the dot), or nullptr. The lists are tried
// in the order CWord, CPPT, CExcel, CPDF, CZIP; the first that holds the extension as a plain
// substring decides. `scanLogFolder` is where CPDF puts its picture.
std::unique_ptr<IDocumentView> CreateDocumentView(std::string_view extension,
                                                  const QString& scanLogFolder);

// The extension lists of the converters ("*.doc|*.dot|…"), in the factory's order.
extern const char* const kWordList;
extern const char* const kPresentationList;
extern const char* const kSpreadsheetList;
extern const char* const kPdfList;
extern const char* const kArchiveListerList;

// The bounds that keep a preview short.
constexpr int kWordTextChars = 2048;
constexpr int kSpreadsheetRows = 10, kSpreadsheetColumns = 10;
constexpr int kPresentationSlides = 20;
constexpr int kArchiveListEntries = 10000;

// Word processing: OOXML (docx, docm, dotx, dotm) and ODF text read directly; doc, dot and rtf
// through LibreOffice.
class CWord : public IDocumentView {
 public:
  int32_t Convert(const QString& path, QString& text) override;
};

// Spreadsheets: OOXML and CSV read directly; the rest through LibreOffice. The texts of the
// cells of rows 1…R and columns 1…C, R and C being the used range's row and column counts
// (at most 10 each), run together.
class CExcel : public IDocumentView {
 public:
  int32_t Convert(const QString& path, QString& text) override;
};

// Presentations: OOXML and ODF read directly; ppt and pps through LibreOffice. The text of
// every shape with a text frame of the first 20 slides, each followed by a line feed.
class CPPT : public IDocumentView {
 public:
  int32_t Convert(const QString& path, QString& text) override;
};

// PDF: page 1 rendered in process and saved as "tmp.jpg" (a PNG picture, mode 0600) in the
// ScanLog folder.
class CPDF : public IDocumentView {
 public:
  explicit CPDF(QString scanLogFolder) : folder_(std::move(scanLogFolder)) {}
  int32_t Convert(const QString& path, QString& text) override;
  // The picture file a successful conversion wrote.
  QString picturePath() const;
  // Screen pixels per point of the pane the page is shown in (2 on a 2× screen): the page is
  // drawn with that many more pixels, so that it is sharp there.
  void setPixelRatio(double ratio) { ratio_ = ratio > 0.5 && ratio < 8 ? ratio : 1.0; }

 private:
  QString folder_;
  double ratio_ = 1.0;
};

// Archives: the listing of the archive's entries (at most kArchiveListEntries): a heading,
// a rule, one line per entry (time, size, name), a rule and the totals.
class CZIP : public IDocumentView {
 public:
  // The words of the listing, in the language shown ("%1" in the totals is the count).
  struct Labels {
    QString modified = QStringLiteral("Modified"), size = QStringLiteral("Size"),
            name = QStringLiteral("Name"), entries = QStringLiteral("%1 entries"),
            more = QStringLiteral("%1 entries listed, more follow");
  };
  void setLabels(Labels labels) { labels_ = std::move(labels); }
  int32_t Convert(const QString& path, QString& text) override;

 private:
  Labels labels_;
};

}  // namespace kestrune
