// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview/document_view.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poppler-qt6.h>
#include <unistd.h>

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <string>

#include "core/result_codes.h"

namespace kestrune {

// Picks the converter for a document by its extension and implements two of them: a PDF's first
// page becomes a picture file, an archive becomes a text listing. CreateDocumentView searches the
// five lists below in a fixed order and hands the caller an object to run Convert on. CPDF renders
// and encodes in memory, shrinking a page that would be too large, and WritePrivate then puts the
// finished file in place. CZIP reads entry headers until the end, an error or the entry limit, and
// sets the text only on success.
const char* const kWordList = "*.doc|*.dot|*.docx|*.dotx|*.docm|*.dotm|*.rtf|*.odt";
const char* const kPresentationList = "*.ppt|*.pptx|*.pptm|*.pps|*.ppsx|*.ppsm|*.odp";
const char* const kSpreadsheetList =
    "*.xls|*.xlsx|*.xlsm|*.csv|*.odc|*.vsd|*.vsdm|*.vsdx|*.pub|*.mpp|*.ics|*.vcf|*.msg";
const char* const kPdfList = "*.pdf";
const char* const kArchiveListerList =
    "*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso";

std::unique_ptr<IDocumentView> CreateDocumentView(std::string_view extension,
                                                  const QString& scanLogFolder) {
  // An empty string is found at position 0 of every list, so without this test a file without an
  // extension would go to CWord.
  if (extension.empty()) return nullptr;
  auto in = [&](const char* list) { return std::string_view(list).find(extension) != std::string_view::npos; };
  if (in(kWordList)) return std::make_unique<CWord>();
  if (in(kPresentationList)) return std::make_unique<CPPT>();
  if (in(kSpreadsheetList)) return std::make_unique<CExcel>();
  if (in(kPdfList)) return std::make_unique<CPDF>(scanLogFolder);
  if (in(kArchiveListerList)) return std::make_unique<CZIP>();
  return nullptr;
}

// ---- PDF -----------------------------------------------------------------------------------

namespace {
constexpr double kPdfDpi = 96.0;
constexpr int kPdfMaxSide = 4000;  // a page of giant size is drawn smaller, not refused

// Writes bytes to path with mode 0600, replacing what is there (never following a link).
bool WritePrivate(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  const QByteArray temp = name + ".part";
  ::unlink(temp.constData());
  // O_EXCL makes the open fail if something has taken the name again since the unlink, so the
  // bytes always go into a file made here.
  const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) break;
    done += n;
  }
  // The close comes first in the condition so that the descriptor is released after a short write
  // too. The rename then replaces the old picture in one step, and a failure leaves that picture
  // as it was.
  const bool ok = ::close(fd) == 0 && done == bytes.size();
  if (!ok || ::rename(temp.constData(), name.constData()) != 0) {
    ::unlink(temp.constData());
    return false;
  }
  return true;
}
}  // namespace

QString CPDF::picturePath() const { return folder_ + "/tmp.jpg"; }

int32_t CPDF::Convert(const QString& path, QString&) {
  std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
  if (!doc || doc->isLocked() || doc->numPages() < 1) return kInvalidParameter;
  doc->setRenderHint(Poppler::Document::Antialiasing, true);
  doc->setRenderHint(Poppler::Document::TextAntialiasing, true);
  std::unique_ptr<Poppler::Page> page = doc->page(0);
  if (!page) return kInvalidParameter;
  const QSizeF points = page->pageSizeF();
  // PDF sizes are in points, 72 to the inch. A side of 7200 points at 96 dpi would be 9600 pixels,
  // so dpi becomes 96 * 4000 / 9600 = 40, which gives exactly 4000.
  double dpi = kPdfDpi * ratio_;
  const double side = std::max(points.width(), points.height()) * dpi / 72.0;
  if (side > kPdfMaxSide) dpi = dpi * kPdfMaxSide / side;
  // A page so long that the scaling leaves half a dot per inch or less is refused; the negated
  // test would turn away a NaN as well.
  if (!(dpi > 0.5)) return kInvalidParameter;
  QImage image = page->renderToImage(dpi, dpi);
  if (image.isNull()) return kInvalidParameter;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // A buffer has no file name to take the format from, so it is named here. Encoding before
  // writing means a failure here does not touch the existing picture.
  if (!image.save(&buffer, "PNG")) return kInvalidParameter;
  return WritePrivate(picturePath(), png) ? kOk : FromErrno(errno);
}

// ---- archives ------------------------------------------------------------------------------

int32_t CZIP::Convert(const QString& path, QString& text) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return kOutOfMemory;
  // Filters and formats must be registered before the open, which uses them to recognise the data.
  // The raw format is not part of "all" and is added separately.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  // A lone compressed file (.gz, .bz2) is listed as its one member.
  archive_read_support_format_raw(a.get());
  if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK)
    return kInvalidParameter;
  // The widths of the time, the size and the name with the gaps between them, 75 dashes in all;
  // the 19 and 12 recur in the rows, heading and totals and must change together.
  const QString rule(19 + 2 + 12 + 2 + 40, QChar('-'));
  QString rows;
  int entries = 0;
  int64_t bytes = 0;
  bool more = false;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    // The raw reader takes any bytes: only a compressed stream counts as an archive.
    if (entries == 0 && archive_format(a.get()) == ARCHIVE_FORMAT_RAW &&
        archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE)
      return kInvalidParameter;
    // Tested after a header was read, so "more" is set only when an entry beyond the limit really
    // exists.
    if (entries == kArchiveListEntries) {
      more = true;
      break;
    }
    ++entries;
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    QString name = utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(raw ? raw : "");
    // Names come from the archive: control characters would break the listing's lines.
    for (QChar& c : name)
      if (c.category() == QChar::Other_Control) c = QChar(0xFFFD);
    if (archive_entry_filetype(entry) == AE_IFDIR && !name.endsWith('/')) name += '/';
    // -1 marks an unknown size: its column stays blank and the total leaves it out.
    const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (size > 0) bytes += size;
    const QString when =
        archive_entry_mtime_is_set(entry)
            ? QDateTime::fromSecsSinceEpoch(archive_entry_mtime(entry)).toString("yyyy-MM-dd hh:mm:ss")
            : QString(19, QChar(' '));
    // The name is filled in last: a "%1" or "%2" inside it would otherwise be replaced by a later
    // arg().
    rows += QString("%1  %2  %3\n").arg(when).arg(size >= 0 ? QString::number(size) : QString(), 12).arg(name);
  }
  // Failing on the first header means an unreadable file, while an empty archive gives a listing
  // with zero totals. An error after some entries keeps the rows read so far.
  if (entries == 0 && r != ARCHIVE_EOF) return kInvalidParameter;
  text = QString("%1  %2  %3\n").arg(labels_.modified, -19).arg(labels_.size, 12).arg(labels_.name);
  text += rule + '\n' + rows + rule + '\n';
  text += QString("%1  %2  ").arg(QString(), 19).arg(bytes, 12);
  text += (more ? labels_.more : labels_.entries).arg(entries) + '\n';
  return kOk;
}

}  // namespace kestrune
