// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/process_wnds.h"

#include "results/scan_job_store.h"
#include "scan/scan_session.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <functional>

#include "core/result_codes.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "storage/image_copy.h"
#include "ui/desktop_services.h"
#include "ui/message_box.h"
#include "ui/skin.h"
#include "ui/texts.h"
#include "ui/window_messages.h"

namespace kestrune {
namespace {

// A null label (a control the form does not have) is skipped. Empty text also hides the label, so
// a line with nothing to say leaves no blank label behind.
void SetShown(QLabel* label, const std::string& text) {
  if (!label) return;
  label->setText(Qs(text));
  label->setVisible(!text.empty());
}

// The caption comes from the "Messages" section under `id`, and "%%" prints one percent sign: 42
// gives the caption followed by "42%". The number is not clamped here.
QString PercentText(const char* id, int percent) {
  return Qs(FormatText("%s %d%%", {CLanguageManager::Instance().text("Messages", id), percent}));
}

// Centres on the owner's outer frame while the owner is visible, else on the usable area of the
// window's screen. An owner at (100,100) of 800 × 600 has its centre at (499,399); a 450 × 250
// window has its own at (224,124), so it moves to (275,275).
void CentreOn(QWidget* window, QWidget* owner) {
  const QRect area = owner && owner->isVisible() ? owner->frameGeometry()
                     : window->screen()             ? window->screen()->availableGeometry()
                                                    : QRect();
  // Without a visible owner or a screen the rectangle is invalid and the window stays where it is.
  if (area.isValid()) window->move(area.center() - window->rect().center());
}

}  // namespace

// ---- scan ---------------------------------------------------------------------------------

class CScanProcessWnd::View : public IScanView {
 public:
  explicit View(CScanProcessWnd* w) : w_(w) {}
  // Runs on the scan's worker thread, which must not touch widgets. The text is parked in
  // `stage_`, and a queued call to showStage() is posted only when put() returns true. The call is
  // posted to `w_`, so Qt drops it if the window is destroyed first.
  void stage(const std::string& text) override {
    if (stage_.put(text))
      QMetaObject::invokeMethod(w_, [w = w_] { w->showStage(); }, Qt::QueuedConnection);
  }
  // Same hand-over as stage(), with a slot of its own, so a progress report does not displace a
  // waiting stage text.
  void progress(const ScanReport& report) override {
    if (report_.put(report))
      QMetaObject::invokeMethod(w_, [w = w_] { w->showReport(); }, Qt::QueuedConnection);
  }
  // Public because showStage() and showReport() take the values from here on the window's thread.
  CLatest<std::string> stage_;
  CLatest<ScanReport> report_;

 private:
  CScanProcessWnd* w_;
};

CScanProcessWnd::CScanProcessWnd(QWidget* owner, std::vector<TargetEntry*> targets, uint32_t mode)
    : CPopUpWnd("ScanProcessWnd", "ScanWnd", owner, QSize(450, 250)),
      targets_(std::move(targets)),
      mode_(mode),
      view_(std::make_unique<View>(this)) {
  stage_ = Control<QLabel>(this, "stage");
  percent_ = Control<QLabel>(this, "percent");
  time_ = Control<QLabel>(this, "time");
  sectors_ = Control<QLabel>(this, "sectors");
  totalFile_ = Control<QLabel>(this, "totalfile");
  notice_ = Control<QLabel>(this, "notice");
  // The notice stays hidden until a report carries text for it.
  SetShown(notice_, "");
  progress_ = Control<QProgressBar>(this, "progress");
  if (progress_) progress_->setRange(0, 100);
  if (auto* cancel = Control<QAbstractButton>(this, "cancelbtn"))
    connect(cancel, &QAbstractButton::clicked, this, [this] { onCloseRequest(); });
  // Only a single target has one length to compare the scan's total with; with several targets the
  // member is left as it is, and showReport() relies on it to spot a partial sweep.
  if (targets_.size() == 1 && targets_.front()) volumeSectors_ = targets_.front()->target.length;
  CentreOn(this, owner);
}

// Defaulted here rather than inline: destroying the unique_ptr to View needs the complete class,
// which is defined above.
CScanProcessWnd::~CScanProcessWnd() = default;

// The scan takes two worker runs with the questions between them: the first fills `plan_`, its end
// callback asks about unfinished scans on the window's thread, and askResumeThenRun() then starts
// the second run, which scans.
void CScanProcessWnd::onStart() {
  // Making the engines reads the devices' first sectors: never on this thread.
  // The user's own store of scan jobs: the desktop program scans for the user.
  runWorker([this] { plan_ = PrepareScan(targets_, mode_, ScanJobStore::Instance()); },
            [this] { askResumeThenRun(); });
}

// Runs on the window's thread after PrepareScan has ended, so `plan_` can be changed freely here.
// Every decision must be made before the second runWorker, because from then on the worker uses
// the plan.
void CScanProcessWnd::askResumeThenRun() {
  // A scan asked for again scans again: an earlier complete scan that ran to its end is not
  // reused from the window (nor asked about as "unfinished").
  for (TargetEntry* entry : FinishedTargets(plan_)) DecideResume(*entry, false);
  // The resume question is this window's, asked before the scan starts.
  for (TargetEntry* entry : ResumableTargets(plan_)) {
    // Emitted before the box opens, since Ask returns only with the user's answer.
    emit resumeAsked();
    // Going on is the harmless answer: starting anew throws the unfinished scan away.
    const bool resume = CMessageBox::Ask(CMessageBox::kQuestion, this, "MSG1206",
                                         CMessageBox::kOk) == CMessageBox::kOk;
    // Only kOk passes true; any other answer passes false. Each resumable target gets its own
    // question, so one can go on while another starts anew.
    DecideResume(*entry, resume);
  }
  // Copied into the plan before the worker starts, as RunScanDriver is given the plan and not this
  // window's setting.
  plan_.quickPass = quickPass_;
  runWorker([this] { result_ = RunScanDriver(plan_, view_.get(), control(), MessageTexts()); },
            [this] {
              // Leaves before anything is posted, so the owner gets no kMsgScanFinished for a scan
              // that had no engine.
              if (result_ == kNoEngine) {
                done(kCouldNotStart);
                return;
              }
              // Logs that could not be written: the box says which folder, how much room is
              // needed and how to choose another; nothing is collected (there is nothing).
              for (const TargetEntry* entry : plan_.ready)
                if (const auto& fault = entry->outcome.logFault) {
                  // The advice on choosing another folder names the user's settings file;
                  // LogFolderFaultText receives it as a finished string.
                  const std::string how =
                      MsgFormat("MSG0721", {CLanguageManager::Instance().userSettingsPath()})
                          .toStdString();
                  CMessageBox::Show(CMessageBox::kError, this,
                                    Qs(LogFolderFaultText(*fault, MessageTexts(), how)), 460, 240);
                  // The first log fault ends the window. Returning here skips both the read-error
                  // box and kMsgScanFinished, so the owner does not start collecting.
                  done(kCancelled);
                  return;
                }
              // Kept separately because the window also closes with kFinished after a cancel; the
              // return code alone does not tell a stopped scan from a whole one.
              stopped_ = control().cancel;
              // A scan that met unreadable sectors, or failed, says so before the window
              // closes: a failing card's result is never shown as a plain success.
              if (!control().cancel) {
                // One box serves all targets: texts "A" and "B" become "A", a blank line, then
                // "B". Targets with no text add nothing, and an empty result shows no box.
                std::string said;
                for (const TargetEntry* entry : plan_.ready) {
                  const std::string text = ReadErrorText(entry->outcome, MessageTexts());
                  if (!text.empty()) said += (said.empty() ? "" : "\n\n") + text;
                }
                if (!said.empty()) CMessageBox::Show(CMessageBox::kWarning, this, Qs(said), 400, 200);
              }
              // Also after a confirmed cancel: what was found so far is collected and shown.
              if (owner()) PostWindowMessage(owner(), kMsgScanFinished);
              done(kFinished);
            });
}

// Asks only while a worker runs and no cancel is confirmed yet, so a second press during the
// wind-down does nothing. It does not close the window: the worker's end callback does, after
// reading the cancel flag.
void CScanProcessWnd::onCloseRequest() {
  if (workerRunning() && !control().cancel) askCancel();
}

void CScanProcessWnd::showStage() {
  if (stage_) stage_->setText(Qs(view_->stage_.take()));
}

// Runs on the window's thread through the queued call from View::progress(). The report is kept in
// `shown_`, so the latest figures outlast the labels made from them.
void CScanProcessWnd::showReport() {
  shown_ = view_->report_.take();
  ScanLabels labels = ComposeScanLabels(shown_, MessageTexts());
  // The bar's range is 0 to 100, and QProgressBar ignores values outside its range, so the figure
  // is clamped first.
  if (progress_) progress_->setValue(std::clamp(shown_.percent, 0, 100));
  SetShown(percent_, labels.percent);
  SetShown(time_, labels.time);
  // A sweep of the free space counts only those sectors: the line says so, beside the
  // volume's own length, so that it is not read as the size of the card.
  const bool part = shown_.sectorsTotal != 0 && volumeSectors_ > shown_.sectorsTotal;
  // With a total of 1,000 sectors on a volume of 8,000, `part` is true and the line names the free
  // space. A total of 0 (not known yet) or one equal to the volume keeps the ordinary text.
  if (part)
    labels.sectors = FormatText(CLanguageManager::Instance().text("ScanWnd", "SectorsOfFree"),
                                {static_cast<unsigned long long>(shown_.sectorsDone),
                                 static_cast<unsigned long long>(shown_.sectorsTotal)});
  // The empty string matters: it clears a tooltip set by an earlier, partial report.
  if (sectors_)
    sectors_->setToolTip(
        part ? Qs(FormatText(CLanguageManager::Instance().text("ScanWnd", "SectorsOfFreeTip"),
                             {static_cast<unsigned long long>(shown_.sectorsTotal),
                              static_cast<unsigned long long>(volumeSectors_)}))
             : QString());
  if (shown_.remainingSeconds >= 0)
    labels.time = Msg("MSG0708").trimmed().toStdString() + " " +
                  DurationText(shown_.remainingSeconds).toStdString();
  SetShown(sectors_, labels.sectors);
  SetShown(totalFile_, labels.totalFiles);
  SetShown(notice_, labels.notice);
}

namespace {

// The controls of a window on the collection window's form: the percent label and the
// progress bar (0 to 100), and the Stop button, which asks `stop`.
void WireProgressForm(QWidget* w, QLabel*& percent, QProgressBar*& progress,
                      const std::function<void()>& stop) {
  // The label and bar are passed by reference, so the calling window's own members are filled in.
  // Either may be null if the form lacks the control; ShowPercent() allows for that.
  percent = Control<QLabel>(w, "percent");
  progress = Control<QProgressBar>(w, "progress");
  if (progress) progress->setRange(0, 100);
  // The connection keeps its own copy of `stop`, so callers may pass a temporary lambda, and it
  // ends when `w` is destroyed.
  if (auto* cancel = Control<QAbstractButton>(w, "cancelbtn"))
    QObject::connect(cancel, &QAbstractButton::clicked, w, stop);
}

// Bar and text use the same clamped figure, so they cannot disagree: 130 shows as 100 and -5 as 0.
void ShowPercent(QLabel* percent, QProgressBar* progress, int32_t value) {
  const int p = std::clamp(value, 0, 100);
  if (progress) progress->setValue(p);
  if (percent) percent->setText(PercentText("MSG1204", p));
}

}  // namespace

// ---- result collection --------------------------------------------------------------------

class CSearchProcessWnd::View : public ICollectView {
 public:
  explicit View(CSearchProcessWnd* w) : w_(w) {}
  // Called on the collecting worker; the label is written by the queued call. Capturing this view
  // is sound because the window owns it and the call is bound to the window.
  void stage(const std::string& text) override {
    if (stage_.put(text))
      QMetaObject::invokeMethod(
          w_, [w = w_, this] { if (w->stage_) w->stage_->setText(Qs(stage_.take())); },
          Qt::QueuedConnection);
  }
  void percent(int32_t value) override {
    if (percent_.put(value))
      QMetaObject::invokeMethod(
          w_,
          [w = w_, this] { ShowPercent(w->percent_, w->progress_, percent_.take()); },
          Qt::QueuedConnection);
  }

 private:
  CSearchProcessWnd* w_;
  CLatest<std::string> stage_;
  CLatest<int32_t> percent_;
};

CSearchProcessWnd::CSearchProcessWnd(QWidget* owner, std::vector<TargetEntry*> entries,
                                     std::string pattern, ResultSet* found, size_t* allFound)
    : CPopUpWnd("SearchProcessWnd", "SearchProcessWnd", owner, QSize(450, 220)),
      entries_(std::move(entries)),
      pattern_(std::move(pattern)),
      found_(found),
      allFound_(allFound),
      view_(std::make_unique<View>(this)) {
  // `found` and `allFound` belong to the caller and either may be null. They are written only when
  // the worker has ended, so they must live until the window is done.
  stage_ = Control<QLabel>(this, "stage");
  WireProgressForm(this, percent_, progress_, [this] { onCloseRequest(); });
  CentreOn(this, owner);
}

CSearchProcessWnd::~CSearchProcessWnd() = default;

void CSearchProcessWnd::onStart() {
  runWorker(
      [this] {
        // Collects into the window's own `collected_`, not the caller's set, so the caller never
        // sees a half-filled list while the worker runs.
        complete_ = CollectResults(entries_, pattern_, collected_, view_.get(), control(),
                                   MessageTexts());
        // Starting value for the count of all files; it stands when the second pass below is not
        // needed or does not finish.
        allCount_ = collected_.size();
        // What the chosen kinds leave out is counted, so that the result page can say so.
        const std::string every = KindsPattern({}, {}, nullptr);
        // The second pass is skipped when nobody wants the count, when the first pass was
        // incomplete or cancelled, and when the pattern already takes every kind, as it would give
        // the same number.
        if (allFound_ && complete_ && !control().cancel && pattern_ != every) {
          // This set serves only for its size and is dropped afterwards. The null view keeps the
          // second pass from reporting progress over the first one's.
          ResultSet all;
          // With 40 files collected and 100 of every kind, the count becomes 100. If this pass
          // fails or is cancelled it stays 40, and std::max keeps it from falling below the number
          // listed.
          if (CollectResults(entries_, every, all, nullptr, control(), MessageTexts()) &&
              !control().cancel)
            allCount_ = std::max(all.size(), collected_.size());
        }
      },
      [this] {
        // Runs on the window's thread after the worker, and both results are handed over before
        // the message is posted, so they are in place when the owner handles it.
        if (allFound_) *allFound_ = allCount_;
        if (found_) *found_ = std::move(collected_);
        // A cancelled collection still shows what it gathered.
        if (complete_ && owner()) PostWindowMessage(owner(), kMsgResultsCollected);
        // The code follows the user's answer while the message follows `complete_`, so a cancelled
        // collection can both notify the owner and return kCancelled.
        done(cancelled_ ? kCancelled : kFinished);
      });
}

// Stores the answer itself: a refusal leaves `cancelled_` false, so the question can be asked
// again, and a confirmation silences later presses.
void CSearchProcessWnd::onCloseRequest() {
  if (workerRunning() && !cancelled_) cancelled_ = askCancel();
}

// ---- arranging by folder ------------------------------------------------------------------

CFolderLayoutWnd::CFolderLayoutWnd(QWidget* owner, const ResultSet* found,
                                   std::vector<FolderNode>* nodes)
    : CPopUpWnd("SearchProcessWnd", "FolderLayoutWnd", owner, QSize(450, 220)),
      found_(found),
      nodes_(nodes) {
  // `found` is read on the worker thread without a null check, so it must be a real set that stays
  // unchanged until the window is done.
  WireProgressForm(this, percentLabel_, progress_, [this] { onCloseRequest(); });
  CentreOn(this, owner);
}

CFolderLayoutWnd::~CFolderLayoutWnd() = default;

void CFolderLayoutWnd::onStart() {
  runWorker(
      [this] {
        laid_ = LayOutFolders(
            *found_,
            [this](size_t done, size_t total) {
              // Returning false asks LayOutFolders to stop; `complete_` then tells the end
              // callback whether the tree is whole.
              if (control().shouldStop()) return false;
              // Whole-number percentage: 37 of 250 gives 3700 / 250 = 14. A total of 0 counts as
              // 100, which also avoids dividing by zero.
              const auto p = static_cast<int32_t>(total ? done * 100 / total : 100);
              if (percent_.put(p))
                QMetaObject::invokeMethod(
                    this,
                    [this] { ShowPercent(percentLabel_, progress_, percent_.take()); },
                    Qt::QueuedConnection);
              return true;
            },
            &complete_);
      },
      [this] {
        // Only a whole tree reaches the caller; after a stop, the caller's nodes keep what they
        // held.
        if (complete_ && nodes_) *nodes_ = std::move(laid_);
        // Decided by `complete_`, not by the user's answer: a cancel confirmed after the layout
        // was already whole still counts as finished.
        done(complete_ ? kFinished : kCancelled);
      });
}

void CFolderLayoutWnd::onCloseRequest() {
  if (workerRunning() && !cancelled_) cancelled_ = askCancel();
}

// ---- recovery -----------------------------------------------------------------------------

class CRecoverProcessWnd::View : public IRecoveryView {
 public:
  explicit View(CRecoverProcessWnd* w) : w_(w) {}
  // One report travels as a unit, so the percentage, path and counts shown together come from the
  // same moment.
  struct Progress {
    int32_t percent = 0;
    std::string path;
    uint32_t done = 0, total = 0, failed = 0;
  };
  void onProgress(int32_t percent, const std::string& path, uint32_t done, uint32_t total,
                  uint32_t failed) override {
    if (progress_.put({percent, path, done, total, failed}))
      QMetaObject::invokeMethod(w_, [this] { showProgress(); }, Qt::QueuedConnection);
  }
  // Every file needs its row in the details, so results are queued in a list rather than kept as
  // the latest value only, as progress is.
  void onFileDone(const FileResult& result) override {
    bool first;
    {
      std::lock_guard hold(lock_);
      // An empty list means no showResults() is waiting, so one must be posted. While the list is
      // not empty, the call already posted will take the later results too, which keeps thousands
      // of files from flooding the event queue.
      first = results_.empty();
      results_.push_back(result);
    }
    if (first) QMetaObject::invokeMethod(w_, [this] { showResults(); }, Qt::QueuedConnection);
  }
  void showProgress() {
    const Progress p = progress_.take();
    if (w_->progress_) w_->progress_->setValue(std::clamp(p.percent, 0, 100));
    if (w_->current_) w_->current_->setText(Qs(p.path));
    if (w_->percent_) w_->percent_->setText(PercentText("MSG1101", p.percent));
    // `done` includes the failures, so the recovered count is the difference: 10 done with 3
    // failed shows 7 recovered.
    if (w_->recovered_)
      w_->recovered_->setText(MsgFormat("MSG1102", {p.done, p.total, p.done - p.failed, p.failed}));
  }
  // Swaps the list out under the lock and builds the rows after releasing it, so the worker does
  // not wait for the widgets. A call that finds the list empty does nothing.
  void showResults() {
    std::vector<FileResult> results;
    {
      std::lock_guard hold(lock_);
      results.swap(results_);
    }
    for (const FileResult& r : results) w_->addDetail(r);
  }

 private:
  CRecoverProcessWnd* w_;
  CLatest<Progress> progress_;
  // Guards `results_` alone, which the worker fills and the window's thread empties.
  std::mutex lock_;
  std::vector<FileResult> results_;
};

CRecoverProcessWnd::CRecoverProcessWnd(QWidget* owner, std::string destination,
                                       std::vector<RecoverySource> sources,
                                       std::vector<FoundFile> records)
    : CPopUpWnd("RecoverProcessWnd", "RecoverProcessWnd", owner, QSize(500, 250)),
      destination_(std::move(destination)),
      sources_(std::move(sources)),
      records_(std::move(records)),
      view_(std::make_unique<View>(this)) {
  current_ = Control<QLabel>(this, "current");
  recovered_ = Control<QLabel>(this, "recovered");
  percent_ = Control<QLabel>(this, "percent");
  progress_ = Control<QProgressBar>(this, "progress");
  open_ = Control<QAbstractButton>(this, "OpenBtn");
  finish_ = Control<QAbstractButton>(this, "FinishBtn");
  cancel_ = Control<QAbstractButton>(this, "CancelBtn");
  detail_ = Control<QAbstractButton>(this, "DetailBtn");
  details_ = Control<QTreeWidget>(this, "DetailList");
  if (progress_) progress_->setRange(0, 100);
  // A file name may contain characters that look like markup; plain text shows the path exactly as
  // it is.
  if (current_) current_->setTextFormat(Qt::PlainText);
  if (details_) {
    details_->setColumnCount(2);
    details_->setHeaderHidden(true);
    details_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    details_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // With this left on, the last column would stretch whatever its resize mode, instead of
    // fitting the message and leaving the spare width to the path.
    details_->header()->setStretchLastSection(false);
    details_->hide();
    // Shown, the list takes the room the window grows by.
    if (auto* box = details_->parentWidget() ? qobject_cast<QBoxLayout*>(details_->parentWidget()->layout()) : nullptr)
      box->setStretchFactor(details_, 1);
  }
  if (open_)
    connect(open_, &QAbstractButton::clicked, this,
            [this] { OpenFolderOrSay(this, Qs(destination_)); });
  if (finish_) connect(finish_, &QAbstractButton::clicked, this, [this] { done(kFinished); });
  if (cancel_) connect(cancel_, &QAbstractButton::clicked, this, [this] { onCloseRequest(); });
  if (detail_) connect(detail_, &QAbstractButton::clicked, this, [this] { toggleDetails(); });
  baseSize_ = size();
  CentreOn(this, owner);
}

CRecoverProcessWnd::CRecoverProcessWnd(QWidget* owner, std::string destination, const ResultSet* found,
                                       std::vector<uint32_t> rows, bool keepFolders)
    : CRecoverProcessWnd(owner, std::move(destination), {}, {}) {
  // A set here is what makes onStart() read records by row while recovering, instead of using the
  // lists, which this constructor leaves empty. The worker reads the set, so it must outlive the
  // run.
  found_ = found;
  rows_ = std::move(rows);
  keepFolders_ = keepFolders;
}

CRecoverProcessWnd::~CRecoverProcessWnd() = default;

void CRecoverProcessWnd::onStart() {
  // Takes the size again at the start, replacing the constructor's figure; toggleDetails() returns
  // to this size.
  baseSize_ = size();
  runWorker(
      [this] {
        if (!found_) {
          summary_ = RecoverFiles(destination_, sources_, records_, view_.get(), control());
          return;
        }
        // `i` counts the chosen rows, not the rows of the result set: with `rows_` {4, 9}, i = 1
        // reads record 9. A record that cannot be read gives a null engine.
        const RecordAt recordAt = [this](size_t i, FoundFile& out) -> IFileRecoveryParse* {
          return found_->record(rows_[i], out) == kOk ? found_->engine(rows_[i]) : nullptr;
        };
        // Stays an empty function when folders are not kept, and is passed on as such.
        DestinationOf underFolders;
        if (keepFolders_)
          underFolders = [this](size_t i, const FoundFile& record) {
            // Remains empty when the row has no engine, and FolderKeepingPathFor then gets no
            // original folder.
            std::string folders;
            if (IFileRecoveryParse* e = found_->engine(rows_[i])) e->GetRecordPath(record, folders);
            return FolderKeepingPathFor(destination_, folders, record);
          };
        summary_ = RecoverFiles(destination_, rows_.size(), recordAt, underFolders, view_.get(),
                                control(), journal_);
      },
            [this] {
              // Called directly, not through the queue: the worker has ended, so this puts the
              // last figures and remaining rows on screen before Finish appears. Queued calls that
              // arrive later find no rows left to add.
              view_->showProgress();
              view_->showResults();
              // The user closes the window when done reading.
              if (finish_) finish_->show();
              if (cancel_) cancel_->hide();
              if (finish_) finish_->setFocus();
              // Tells listeners that the recovery has ended; the window itself stays open until
              // done() is called.
              emit finished();
            });
}

// Once the worker has ended there is nothing to cancel, so closing counts as Finish, even after a
// confirmed stop.
void CRecoverProcessWnd::onCloseRequest() {
  if (!workerRunning()) {
    done(kFinished);
    return;
  }
  if (!control().cancel && askCancel()) {
    // The worker stops at its next report; its end shows Finish.
  }
}

// After the worker ends Escape does nothing, so a stray key press does not dismiss the results.
void CRecoverProcessWnd::onEscape() {
  if (workerRunning()) onCloseRequest();
}

void CRecoverProcessWnd::toggleDetails() {
  if (!details_) return;
  if (details_->isVisible()) {
    details_->hide();
    // Hiding the list does not shrink the window by itself, so the size from the start is
    // restored.
    resize(baseSize_);
  } else {
    details_->show();
    resize(baseSize_ + QSize(kDetailGrowWidth, kDetailGrowHeight));
  }
  if (detail_) detail_->setDown(false);
  // resize() keeps the top left corner, so the window is centred again after growing or shrinking.
  CentreOn(this, owner());
}

// Runs on the window's thread, from showResults(). The tree takes ownership of the row once it is
// inserted.
void CRecoverProcessWnd::addDetail(const FileResult& result) {
  if (!details_) return;
  auto* row = new QTreeWidgetItem(
      QStringList{Qs(result.path), result.before ? Msg("MSG0828") : Qs(result.message)});
  row->setToolTip(0, Qs(result.path));
  // Success is recognised by this exact text, so any other message counts as a failure, unless
  // `before` is set, which replaces the message shown and never turns red.
  if (result.message != "Success" && !result.before) {
    // Failures go to the top, in red, where they are seen first.
    row->setForeground(0, QColor(0xFF, 0x00, 0x00));
    row->setForeground(1, QColor(0xFF, 0x00, 0x00));
    // Each failure goes above the earlier ones: A fails, B succeeds, C fails gives C, A, B.
    details_->insertTopLevelItem(0, row);
  } else {
    details_->addTopLevelItem(row);
  }
}

// ---- image copy ---------------------------------------------------------------------------

CCreateImageProcessWnd::CCreateImageProcessWnd(QWidget* owner, std::string sourcePath,
                                               uint64_t startSector, uint64_t sectorCount,
                                               std::string imagePath, ImageCopyOptions options)
    : CPopUpWnd("CreateImageProcessWnd", "CreateImageWnd", owner, QSize(450, 250)),
      source_(std::move(sourcePath)),
      image_(std::move(imagePath)),
      start_(startSector),
      count_(sectorCount),
      options_(options) {
  stage_ = Control<QLabel>(this, "stage");
  percent_ = Control<QLabel>(this, "percent");
  time_ = Control<QLabel>(this, "time");
  sectors_ = Control<QLabel>(this, "sectors");
  progress_ = Control<QProgressBar>(this, "progress");
  if (progress_) progress_->setRange(0, 100);
  if (auto* cancel = Control<QAbstractButton>(this, "cancelbtn"))
    connect(cancel, &QAbstractButton::clicked, this, [this] { onCloseRequest(); });
  CentreOn(this, owner);
}

// Called by the copy on the worker thread, with `user` being the window passed to CopyToImage.
// Returning kCancelled asks the copy to stop and 0 lets it go on; the figures reach the labels
// through a queued showReport().
int32_t CCreateImageProcessWnd::OnProgress(void* user, int32_t percent, uint64_t done,
                                           uint64_t total, int32_t remaining) {
  auto* w = static_cast<CCreateImageProcessWnd*>(user);
  if (w->control().shouldStop()) return kCancelled;
  if (w->latest_.put({percent, remaining, done, total}))
    QMetaObject::invokeMethod(w, [w] { w->showReport(); }, Qt::QueuedConnection);
  return 0;
}

void CCreateImageProcessWnd::onStart() {
  if (stage_) stage_->setText(Qs(FormatText("%s %s", {CLanguageManager::Instance().text("Messages", "MSG0302"), image_})));
  runWorker(
      [this] {
        // The end callback checks the result before the cancel flag: 0 is kFinished even if a
        // cancel came at the last moment, another value is kCancelled when the user stopped it,
        // else kCouldNotStart.
        result_ = CopyToImage(source_, start_, count_, image_, options_, OnProgress, this, &report_);
      },
      [this] { done(result_ == 0 ? kFinished : control().cancel ? kCancelled : kCouldNotStart); });
}

// Asks once at most after a confirmation; the window closes when the copy has returned, not here.
void CCreateImageProcessWnd::onCloseRequest() {
  if (workerRunning() && !control().cancel) askCancel();
}

void CCreateImageProcessWnd::showReport() {
  const Report r = latest_.take();
  if (progress_) progress_->setValue(std::clamp(r.percent, 0, 100));
  if (percent_) percent_->setText(PercentText("MSG0301", r.percent));
  if (sectors_)
    sectors_->setText(Qs(FormatText("%s %llu / %llu", {CLanguageManager::Instance().text("Messages", "MSG0303"),
                                                        static_cast<unsigned long long>(r.done),
                                                        static_cast<unsigned long long>(r.total)})));
  // A negative remaining time means there is no estimate, so a fixed text takes the place of a
  // duration.
  if (time_)
    time_->setText(r.remaining < 0 ? Msg("MSG0304")
                                   : Msg("MSG0305") + " " + DurationText(r.remaining));
}

}  // namespace kestrune
