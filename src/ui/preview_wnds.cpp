// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/preview_wnds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app/app_settings.h"
#include "app/shutdown.h"
#include "core/result_codes.h"
#include "lang/display_text.h"
#include "lang/ini_file.h"
#include "lang/language_manager.h"
#include "preview/bytes_text.h"
#include "preview/picture.h"
#include "results/categories.h"
#include "storage/whole_disk.h"
#include "ui/desktop_services.h"
#include "ui/message_box.h"
#include "ui/process_wnds.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

constexpr int kFallbackTextBytes = 8192;  // a document no converter could read
constexpr int kParagraphTwips = 1005;      // line height of the pane's notices
constexpr int kPlayerReleaseMs = 1000;     // a stopped player lets go of its file

// The text after the last dot in lower case, without the dot: "Report.PDF" gives "pdf" and
// "a.tar.gz" gives "gz". A name with no dot, or with nothing after it, gives an empty string,
// which onStart() treats as no known type.
std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string e(name.substr(dot + 1));
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

// ---- preview files and players ------------------------------------------------------------

// The files the previews left (document copies, the PDF picture), removed by the next preview
// and at the end. Media files stay while their player runs.
void RemovePreviewFiles();

// The first call also registers the clean-up, through a static that is initialised once, so a run
// without previews registers nothing. Being a set, it takes the same path twice without harm.
std::set<QString>& PreviewFiles() {
  static std::set<QString> files;
  // The last preview's files go when the program ends, however it was left.
  static const bool atExit = [] {
    qAddPostRoutine(RemovePreviewFiles);
    return true;
  }();
  (void)atExit;
  return files;
}

// May be called at any time and repeatedly: removing a file that is already gone just fails
// quietly, and the list is empty afterwards.
void RemovePreviewFiles() {
  for (const QString& f : PreviewFiles()) QFile::remove(f);
  PreviewFiles().clear();
}

// Shared by the Players() list and the signal handlers of its process, so a handler can still read
// it after the list was cleared. The QPointer turns null when the process object deletes itself.
struct Player {
  QPointer<QProcess> process;
  // Set before this program ends the player, so that the exit it causes is not reported to the
  // user as a failure.
  bool stopping = false;
};
std::vector<std::shared_ptr<Player>>& Players() {
  static std::vector<std::shared_ptr<Player>> players;
  return players;
}

// Ends the players this process started, each by its own process; answers whether one ran.
bool StopOwnPlayers() {
  bool any = false;
  for (const auto& p : Players()) {
    if (!p->process || p->process->state() == QProcess::NotRunning) continue;
    any = true;
    // Must be set before terminate(): waitForFinished() below delivers the finished signal from
    // inside the wait, and its handler reads this flag.
    p->stopping = true;
    // The process id is valid only while the process runs, so it is taken before the player is
    // ended.
    ForgetPlayer(static_cast<pid_t>(p->process->processId()));
    p->process->terminate();
    // A player that ignores the polite request is killed after one second and given another to go,
    // so each stubborn player can hold the user interface for up to two seconds.
    if (!p->process->waitForFinished(kPlayerReleaseMs)) {
      p->process->kill();
      p->process->waitForFinished(kPlayerReleaseMs);
    }
  }
  Players().clear();
  return any;
}

// A file that is missing or cannot be opened reads as an empty string, so PlayerCommand() simply
// finds no setting in it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

void AppendNotice(QTextBrowser* pane, const QString& text);

// Starts the outside player on a media file. That it could not start is said in `pane` (the
// result page's preview pane) when there is one, else in a message box.
void StartPlayer(QWidget* owner, const QString& media, QTextBrowser* pane) {
  QPointer<QWidget> box(owner);
  QPointer<QTextBrowser> notices(pane);
  auto failed = [box, notices] {
    if (notices) {
      notices->clear();
      AppendNotice(notices, Msg("MSG1207"));
    } else {
      CMessageBox::Show(CMessageBox::kInformation, box, Msg("MSG1207"));
    }
  };
  QStringList command = PlayerCommand();
  if (command.isEmpty()) {
    failed();
    return;
  }
  auto player = std::make_shared<Player>();
  auto* process = new QProcess();
  player->process = process;
  process->setProgram(command.takeFirst());
  process->setArguments(command << media);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::errorOccurred, process, [process, player, failed](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    process->deleteLater();
    if (!player->stopping) QTimer::singleShot(0, failed);
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, player, failed](int code, QProcess::ExitStatus status) {
                     ForgetPlayer(static_cast<pid_t>(process->processId()));
                     process->deleteLater();
                     // A player that could not open the file ends at once with an error.
                     if (!player->stopping && (status != QProcess::NormalExit || code != 0))
                       QTimer::singleShot(0, failed);
                   });
  process->start();
  if (process->waitForStarted(3000)) RememberPlayer(static_cast<pid_t>(process->processId()));
  Players().push_back(player);
}

FolderChooser& Chooser() {
  static FolderChooser chooser = [](QWidget* owner, const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, title, LastFolder("recovery"),
                                                             QFileDialog::ShowDirsOnly);
    RememberFolder("recovery", chosen);
    return chosen;
  };
  return chooser;
}

// ---- the pane ------------------------------------------------------------------------------

// Appends a paragraph: alignment, optionally a minimum line height, start indent 0.
void AppendParagraph(QTextBrowser* pane, const QString& text, Qt::Alignment align,
                     int minimumTwips = 0) {
  if (pane->document()->isEmpty() && minimumTwips == 0 && align == Qt::AlignLeft) {
    // A whole text set at once is laid out many times faster than one inserted: 20 MiB of
    // short lines take about a second instead of ten.
    pane->document()->setUndoRedoEnabled(false);
    // The text takes the pane's current format: never that of a picture shown before.
    pane->setCurrentCharFormat(QTextCharFormat());
    pane->setPlainText(text);
    return;
  }
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  // An empty document already has one block; inserting another would leave a blank line at the
  // top.
  if (!pane->document()->isEmpty()) cursor.insertBlock();
  QTextBlockFormat format;
  format.setAlignment(align);
  format.setIndent(0);
  format.setTextIndent(0);
  // A twip is a twentieth of a point and a point is 1/72 inch: 1005 twips are 50.25 points, which
  // at 96 dpi make 67 pixels. As a minimum height it still lets larger text grow the line.
  if (minimumTwips > 0)
    format.setLineHeight(minimumTwips / 20.0 * pane->logicalDpiY() / 72.0,
                         QTextBlockFormat::MinimumHeight);
  cursor.setBlockFormat(format);
  cursor.insertText(text, QTextCharFormat());
}

void AppendNotice(QTextBrowser* pane, const QString& text) {
  AppendParagraph(pane, text, Qt::AlignHCenter, kParagraphTwips);
}

// The picture of the file, centred and drawn to fit the pane (a page only to its width, to be
// read by scrolling); false when it cannot be read or is no bigger than 2 × 2 pixels.
bool InsertPicture(QTextBrowser* pane, const QString& path, std::string_view extension,
                   bool page = false, qreal pixelRatio = 1.0) {
  QImage image = LoadPicture(path, extension);
  if (image.isNull() || image.width() <= 2 || image.height() <= 2) return false;
  // A page drawn for a 2× screen has twice the pixels of its size on the screen.
  image.setDevicePixelRatio(pixelRatio);
  static int serial = 0;
  const QUrl name(QStringLiteral("kestrune-preview://picture/%1").arg(++serial));
  pane->document()->addResource(QTextDocument::ImageResource, name, image);
  QSizeF size = image.deviceIndependentSize();
  const QSize room = pane->viewport()->size() - QSize(24, 24);
  if (page && room.width() > 32 && size.width() > room.width())
    size.scale(room.width(), size.height() * room.width() / size.width(), Qt::KeepAspectRatio);
  else if (!page && room.width() > 32 && room.height() > 32 &&
           (size.width() > room.width() || size.height() > room.height()))
    size.scale(room, Qt::KeepAspectRatio);
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  if (!pane->document()->isEmpty()) cursor.insertBlock();
  QTextBlockFormat block;
  block.setAlignment(Qt::AlignHCenter);
  cursor.setBlockFormat(block);
  QTextImageFormat format;
  format.setName(name.toString());
  format.setWidth(size.width());
  format.setHeight(size.height());
  cursor.insertImage(format);
  return true;
}

// Reads at most the given number of bytes, fewer from a shorter file; a file that cannot be opened
// gives an empty text.
QString FileStartAsText(const QString& path, qint64 bytes) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = f.read(bytes);
  return BytesAsText(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
}

// Only the archive lister takes labels; any other converter fails the cast and is left as it is.
// They have to be set before Convert(), which produces the listing.
void GiveLabels(IDocumentView* converter) {
  if (auto* lister = dynamic_cast<CZIP*>(converter)) {
    CZIP::Labels l;
    l.modified = SectionText("PreviewWnd", "ListModified");
    l.size = SectionText("PreviewWnd", "ListSize");
    l.name = SectionText("PreviewWnd", "ListName");
    l.entries = SectionText("PreviewWnd", "ListEntries");
    l.more = SectionText("PreviewWnd", "ListMore");
    lister->setLabels(std::move(l));
  }
}

// Shows an extraction's outcome in a pane: pictures, documents (converted, or their first
// bytes when no converter could read them), PDF page 1, archive listings, or the buffer.
// `pictureFailure` is the notice for a picture that cannot be drawn.
void ShowOutcome(QTextBrowser* pane, PreviewOutcome& o, const QString& pictureFailure) {
  pane->clear();
  if (o.tempPath.isEmpty()) {
    if (o.byteCount == 0)
      AppendNotice(pane, Msg("MSG0909"));
    else
      AppendParagraph(pane,
                      BytesAsText(o.buffer.data(), std::min<size_t>(o.byteCount, o.buffer.size())),
                      Qt::AlignLeft);
    return;
  }
  if (!o.isMedia) PreviewFiles().insert(o.tempPath);
  if (!o.converter) {
    if (!InsertPicture(pane, o.tempPath, o.extension)) {
      pane->clear();
      AppendNotice(pane, pictureFailure);
    }
    return;
  }
  GiveLabels(o.converter.get());
  const qreal ratio = pane->devicePixelRatioF();
  if (o.isPdf) static_cast<CPDF*>(o.converter.get())->setPixelRatio(ratio);
  QString text;
  // A conversion through LibreOffice takes seconds: the pointer says so meanwhile.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const int32_t r = o.converter->Convert(o.tempPath, text);
  QApplication::restoreOverrideCursor();
  if (o.isPdf && r == kOk) {
    const QString picture = static_cast<CPDF*>(o.converter.get())->picturePath();
    PreviewFiles().insert(picture);
    if (!InsertPicture(pane, picture, "png", true, ratio)) {
      pane->clear();
      AppendNotice(pane, pictureFailure);
    }
  } else if (o.isPdf || o.isDocument) {
    const QString shown = r == kOk ? text : FileStartAsText(o.tempPath, kFallbackTextBytes);
    // A document without a word says so instead of leaving the pane blank.
    if (shown.trimmed().isEmpty())
      AppendNotice(pane, Msg("MSG0909"));
    else
      AppendParagraph(pane, shown, Qt::AlignLeft);
  } else if (!InsertPicture(pane, o.tempPath, o.extension)) {
    pane->clear();
    AppendNotice(pane, pictureFailure);
  }
  o.converter.reset();
}

// Runs the extraction window for one record; 1 when the data was extracted.
int Extract(QWidget* owner, IFileRecoveryParse* engine, const FoundFile& record, PreviewOutcome& outcome) {
  // The window keeps a pointer to the outcome and its worker writes through it, so the outcome has
  // to live until exec() returns.
  CPreviewProcessWnd window(owner, engine, record, &outcome);
  return window.exec();
}

}  // namespace

// The first usable Desktop/Player entry wins, the user's settings before the config.ini in the
// data folder. A missing or blank entry falls through to the next file, then to mpv, then to the
// desktop's default application. The result holds the program first and its arguments after it.
QStringList PlayerCommand() {
  const CLanguageManager& lang = CLanguageManager::Instance();
  for (const std::string& file : {lang.userSettingsPath(), lang.dataFolder() + "config.ini"}) {
    if (file.empty()) continue;
    const auto ini = ParseIni(DecodeIniBytes(ReadFile(file)));
    if (const std::string* v = FindIniValue(ini, "Desktop", "Player")) {
      // Splits at spaces but respects double quotes, so a program path containing spaces can be
      // written in quotes.
      const QStringList parts = QProcess::splitCommand(QString::fromStdString(*v).trimmed());
      if (!parts.isEmpty()) return parts;
    }
  }
  // The option makes mpv open a window for audio too, which gives the user something to close.
  if (!QStandardPaths::findExecutable("mpv").isEmpty()) return {"mpv", "--force-window"};
  return {"xdg-open"};
}

void SetRecoveryFolderChooser(FolderChooser chooser) { Chooser() = std::move(chooser); }

bool DestinationOnScannedDevice(const std::string& destination,
                                const std::vector<std::string>& scannedDevices) {
  struct stat d{};
  if (::stat(destination.c_str(), &d) != 0) return false;
  // The destination's own device, or the disk that device is a partition of.
  const std::optional<dev_t> holder = WholeDiskOf(d.st_dev);
  for (const std::string& device : scannedDevices) {
    struct stat s{};
    if (::stat(device.c_str(), &s) != 0 || !S_ISBLK(s.st_mode)) continue;
    if (s.st_rdev == d.st_dev || (holder && *holder == s.st_rdev)) return true;
  }
  return false;
}

// ---- extraction window ---------------------------------------------------------------------

CPreviewProcessWnd::CPreviewProcessWnd(QWidget* owner, IFileRecoveryParse* engine,
                                       const FoundFile& record, PreviewOutcome* outcome)
    : CPopUpWnd("PreviewProcessWnd", "PreviewProcessWnd", owner, QSize(450, 250)),
      engine_(engine),
      record_(record),
      outcome_(outcome) {
  name_ = Control<QLabel>(this, "FileName");
  stage_ = Control<QLabel>(this, "stage");
  percentText_ = Control<QLabel>(this, "percent");
  progress_ = Control<QProgressBar>(this, "progress");
  const QString name = QString::fromUtf8(record.name, static_cast<int>(RecordName(record).size()));
  if (name_) name_->setText(name);
  if (stage_) stage_->setText(Qs(FormatText("%s %s", {CLanguageManager::Instance().text("Messages", "MSG0902"),
                                                       name.toStdString()})));
  if (progress_) progress_->setRange(0, 100);
  if (auto* cancel = Control<QAbstractButton>(this, "CancelBtn"))
    connect(cancel, &QAbstractButton::clicked, this, [this] { onCloseRequest(); });
}

CPreviewProcessWnd::~CPreviewProcessWnd() = default;

// Called by the engine on the worker thread with the window as its user pointer, so it touches no
// widget. It hands the percentage over through percent_ and posts showPercent() only when the
// previous value was taken; the window as context drops the call if it is gone by then.
int32_t CPreviewProcessWnd::OnData(void* user, int32_t percent, int32_t) {
  auto* w = static_cast<CPreviewProcessWnd*>(user);
  if (w->control().shouldStop()) return kCancelled;
  if (w->percent_.put(percent))
    QMetaObject::invokeMethod(w, [w] { w->showPercent(); }, Qt::QueuedConnection);
  return 0;
}

void CPreviewProcessWnd::showPercent() {
  // take() also reopens percent_ for the next post, so it has to run even when the skin has no
  // progress controls. Values outside 0 to 100 are clamped.
  const int32_t p = std::clamp(percent_.take(), 0, 100);
  if (progress_) progress_->setValue(p);
  if (percentText_)
    percentText_->setText(Qs(FormatText("%s %d%%", {CLanguageManager::Instance().text("Messages", "MSG0901"), p})));
}

// Prepares the outcome on the user-interface thread before the worker may touch it. Each field is
// reset because CPreviewWnd::step() passes the same outcome in again. StopOwnPlayers() stands
// first in its condition on purpose: the other way round, a preview that is not media would leave
// the old player running.
void CPreviewProcessWnd::onStart() {
  PreviewOutcome& o = *outcome_;
  o.record = record_;
  o.engine = engine_;
  if (o.buffer.size() != PreviewOutcome::kBufferBytes) o.buffer.assign(PreviewOutcome::kBufferBytes, 0);
  // Goes to the engine as the buffer's capacity and comes back, through count, as the number the
  // engine left there.
  o.byteCount = PreviewOutcome::kBufferBytes;
  o.isMedia = o.isAudio = o.isDocument = o.isPdf = false;
  o.converter.reset();
  o.extension = LowerExtension(RecordName(record_));
  if (!o.extension.empty()) {
    if (InList(o.extension, kAudioList)) o.isAudio = o.isMedia = true;
    if (InList(o.extension, kVideoList)) o.isMedia = true;
    if (InList(o.extension, kPreviewDocumentList)) o.isDocument = true;
  }
  // The players hold the last media file; only those this program started are stopped.
  waitForPlayer_ = StopOwnPlayers() && o.isMedia;
  if (o.isDocument) {
    o.isPdf = o.extension == "pdf";
  }
  // The previous preview's files go before the engine writes the next.
  if (!o.tempPath.isEmpty()) {
    QFile::remove(o.tempPath);
    o.tempPath.clear();
  }
  RemovePreviewFiles();
  runWorker(
      [this] {
        PreviewOutcome& out = *outcome_;
        // The pause for a stopped player to release its file is spent in the worker, so the window
        // stays responsive.
        if (waitForPlayer_) QThread::msleep(kPlayerReleaseMs);
        std::string path;
        uint32_t count = out.byteCount;
        out.result = engine_ ? engine_->ReadFileData(&out.record, path, out.buffer.data(), count, &OnData, this)
                             : kInvalidParameter;
        out.byteCount = count;
        out.tempPath = QString::fromStdString(path);
      },
      [this] {
        PreviewOutcome& out = *outcome_;
        // Made only for a document whose data reached a file. Without a converter ShowOutcome()
        // treats the file as a picture.
        if (out.result == kOk && out.isDocument && !out.tempPath.isEmpty())
          out.converter = CreateDocumentView(out.extension, QFileInfo(out.tempPath).absolutePath());
        // A cancelled or failed extraction may leave part of a file; it is removed here, and the
        // empty path tells later steps that there is none.
        if (out.result != kOk && !out.tempPath.isEmpty()) {
          QFile::remove(out.tempPath);
          out.tempPath.clear();
        }
        // Translates the engine's result into the window's close code, so that callers can tell a
        // cancel, which needs no message, from a failure.
        done(out.result == kOk ? kFinished : out.result == kCancelled ? kCancelled : kFailed);
      });
}

// ---- preview window ------------------------------------------------------------------------

CPreviewWnd::CPreviewWnd(QWidget* owner, std::unique_ptr<PreviewOutcome> outcome,
                         const IPreviewList* list, size_t current,
                         std::vector<std::string> scannedDevices)
    : QDialog(owner),
      outcome_(std::move(outcome)),
      list_(list),
      current_(current),
      devices_(std::move(scannedDevices)) {
  setObjectName("UIPreviewWnd");
  setModal(true);
  form_ = LoadSkin("PreviewWnd", this, DesktopSettings::Instance().skinFolder);
  LocalizeControls(this, "PreviewWnd");
  setWindowTitle(SectionText("PreviewWnd", "title"));
  resize(QSize(600, 500).expandedTo(minimumSizeHint()));
  pane_ = Control<QTextBrowser>(this, "PreviewEdit");
  name_ = Control<QLabel>(this, "FileName");
  if (pane_) pane_->setOpenLinks(false);
  // Previous and next step through photos; they need a list and a picture shown.
  const bool stepping = list_ && !outcome_->tempPath.isEmpty() && InList(outcome_->extension, kPhotoList);
  // Both bars are hidden unless there is a list to step through and the file shown is a photo with
  // a file of its own.
  for (const char* bar : {"PrevBar", "NextBar"})
    if (auto* w = Control<QWidget>(this, bar)) w->setVisible(stepping);
  if (auto* b = Control<QAbstractButton>(this, "PrevBtn"))
    connect(b, &QAbstractButton::clicked, this, [this] { step(-1); });
  if (auto* b = Control<QAbstractButton>(this, "NextBtn"))
    connect(b, &QAbstractButton::clicked, this, [this] { step(+1); });
  if (auto* b = Control<QAbstractButton>(this, "RecoveryBtn"))
    connect(b, &QAbstractButton::clicked, this, [this] { recover(); });
  if (auto* b = Control<QAbstractButton>(this, "CancelBtn"))
    connect(b, &QAbstractButton::clicked, this, [this] { done(CPopUpWnd::kCancelled); });
  // Waits for the event loop that exec() starts, when the window is on screen and the pane has the
  // size that InsertPicture() fits the picture to.
  QTimer::singleShot(0, this, [this] { showOutcome(); });
}

// Empties the pane before deleting what it showed. A media file is left alone, while
// RemovePreviewFiles() also takes the page picture of a PDF.
CPreviewWnd::~CPreviewWnd() {
  if (pane_) pane_->clear();
  if (!outcome_->isMedia && !outcome_->tempPath.isEmpty()) QFile::remove(outcome_->tempPath);
  RemovePreviewFiles();
}

void CPreviewWnd::showOutcome() {
  if (name_) name_->setText(QString::fromUtf8(outcome_->record.name,
                                              static_cast<int>(RecordName(outcome_->record).size())));
  if (pane_) ShowOutcome(pane_, *outcome_, "\n" + SectionText("PreviewWnd", "NoPicture"));
  emit shown();
}

void CPreviewWnd::step(int direction) {
  if (!list_) return;
  const size_t n = list_->count();
  if (n == 0 || current_ >= n) return;
  // From the row after (before) the current one to the end (start), then round from the
  // other end back to the current row: with one photo, that photo is shown again.
  for (size_t k = 1; k <= n; ++k) {
    // Adding n keeps the unsigned value from going below zero: with 5 rows, stepping back from row
    // 0 gives (0 + 5 - 1) % 5 = 4. In the last round k equals n and both directions arrive at the
    // current row.
    const size_t i = direction > 0 ? (current_ + k) % n : (current_ + n - k % n) % n;
    IFileRecoveryParse* engine = nullptr;
    FoundFile record{};
    if (!list_->at(i, engine, record) || record.isFolder) continue;
    if (!InList(LowerExtension(RecordName(record)), kPhotoList)) continue;
    if (Extract(this, engine, record, *outcome_) != CPopUpWnd::kFinished) return;
    // Moves on only after a finished extraction, so after a cancelled one the next step starts
    // from the same row.
    current_ = i;
    QTimer::singleShot(0, this, [this] { showOutcome(); });
    return;
  }
}

void CPreviewWnd::recover() {
  QString dest = Chooser()(this, Msg("MSG0806"));
  if (dest.isEmpty()) return;
  if (dest.size() > 1 && (dest.endsWith('/') || dest.endsWith('\\'))) dest.chop(1);
  if (DestinationOnScannedDevice(dest.toStdString(), devices_) &&
      CMessageBox::Ask(CMessageBox::kConfirm, this, "MSG0805") != CMessageBox::kOk)
    return;
  CRecoverProcessWnd window(this, dest.toStdString(),
                            {RecoverySource{outcome_->record.driveLetter, outcome_->engine}},
                            {outcome_->record});
  window.exec();
}

// ---- the functions of the result page ------------------------------------------------------

bool IsMediaRecord(const FoundFile& record) {
  const std::string e = LowerExtension(RecordName(record));
  return !record.isFolder && !e.empty() && (InList(e, kAudioList) || InList(e, kVideoList));
}

bool PreviewInPane(QWidget* owner, QTextBrowser* pane, IFileRecoveryParse* engine,
                   const FoundFile& record, bool play) {
  if (!pane) return false;
  pane->clear();
  if (record.isFolder) {
    AppendNotice(pane, Msg("MSG0904"));
    return true;
  }
  if (IsMediaRecord(record) && !play) {
    // Reading a video and starting a player on a mere selection (or an arrow key) is not
    // what the user asked for: the pane offers to play it.
    AppendNotice(pane, Msg("MSG0906"));
    QTextCursor cursor(pane->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    QTextCharFormat link;
    link.setAnchor(true);
    link.setAnchorHref(kPlayLink);
    link.setFontUnderline(true);
    // A palette's dark link blue cannot be read on a dark pane: a light blue there.
    QColor colour = pane->palette().color(QPalette::Link);
    if (pane->palette().color(QPalette::Base).lightness() < 128 && colour.lightness() < 140)
      colour = QColor(0x8c, 0xc4, 0xff);
    link.setForeground(colour);
    cursor.insertText(Msg("MSG0907"), link);
    return true;
  }
  PreviewOutcome outcome;
  const int r = Extract(owner, engine, record, outcome);
  if (r != CPopUpWnd::kFinished) {
    if (r == CPreviewProcessWnd::kFailed) AppendNotice(pane, Msg("MSG0905"));
    return false;
  }
  if (outcome.isMedia && !outcome.tempPath.isEmpty()) {
    AppendNotice(pane, Msg("MSG0908"));
    StartPlayer(owner, outcome.tempPath, pane);
    return true;
  }
  ShowOutcome(pane, outcome, Msg("MSG0905"));
  return true;
}

int OpenPreviewWindow(QWidget* owner, IFileRecoveryParse* engine, const FoundFile& record,
                      const IPreviewList* list, size_t current,
                      const std::vector<std::string>& scannedDevices, QTextBrowser* notices) {
  if (record.isFolder) return CPopUpWnd::kCancelled;
  auto outcome = std::make_unique<PreviewOutcome>();
  const int r = Extract(owner, engine, record, *outcome);
  if (r != CPopUpWnd::kFinished) return r;
  if (outcome->isMedia && !outcome->tempPath.isEmpty()) {
    if (notices) {
      notices->clear();
      AppendNotice(notices, Msg("MSG0908"));
    }
    StartPlayer(owner, outcome->tempPath, notices);
    return CPopUpWnd::kFinished;
  }
  CPreviewWnd window(owner, std::move(outcome), list, current, scannedDevices);
  return window.exec();
}

// Players are ended before the preview files are removed, so that no player started here is still
// reading a file when it goes.
void StopPreviewPlayers() {
  StopOwnPlayers();
  StopStartedPlayers();
  RemovePreviewFiles();
  RemovePreviewVideo();
}

}  // namespace kestrune
