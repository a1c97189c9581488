// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_wnd.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QWindow>

#include "app/app_settings.h"
#include "ui/assist_menu.h"
#include "ui/desktop_services.h"
#include "ui/disk_list_ui.h"
#include "ui/disk_page.h"
#include "ui/popup_wnd.h"
#include "ui/result_page.h"
#include "ui/skin.h"
#include "ui/start_page.h"
#include "ui/texts.h"
#include "ui/window_messages.h"
#include "ui/wnd_shadow.h"
#include "scan/scan_session.h"

namespace kestrune {

QString MainText(const char* key) { return SectionText("MainWnd", key); }

CMainWnd::CMainWnd(SystemRoots roots, QWidget* parent) : QWidget(parent) {
  setObjectName("FileRecoveryWnd");
  setWindowTitle("Kestrune");
  setWindowIcon(SkinIcon("kestrune"));
  const DesktopSettings& settings = DesktopSettings::Instance();
  form_ = LoadSkin("MainWnd", this, settings.skinFolder);
  // The smallest layout fits 1280 × 720 logical pixels with room to spare (a 1366 × 768 screen
  // at 125 %, or 2560 × 1440 at 2×); the first size is the comfortable one where it fits.
  resize(kComfortableSize);
  pages_ = Control<QStackedWidget>(this, "TabPage");
  // The type page holds data only; its size must not widen the window.
  if (QWidget* types = Control(this, "TypePage"))
    types->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  start_ = std::make_unique<CStartPage>(*this);
  disk_ = std::make_unique<CDiskPage>(*this, std::move(roots));
  result_ = std::make_unique<CResultPage>(*this);
  menu_ = new CAssistMenu(this, this);
  if (settings.frameless) {
    setWindowFlag(Qt::FramelessWindowHint);
    shadow_ = new CWndShadow(this);
    shadow_->setSize(4);
    shadow_->setPosition(0, 0);
    shadow_->setColor(QColor(0x2D, 0x2D, 0x2D));
    // The window draws its own chrome: the title strip moves it, its buttons are shown.
    for (const char* name : {"minbtn", "maxbtn", "closebtn"})
      if (QWidget* b = Control(this, name)) b->setVisible(true);
    for (const char* name : {"ToolBar1", "ToolBar2"})
      if (QWidget* strip = Control(this, name)) strip->installEventFilter(this);
  }
  // The desktop's own dialogs (through the XDG portal where the desktop has one), each
  // starting in the folder the same kind of choice took last time.
  dialogs_.folder = [](QWidget* owner, const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, title, LastFolder("recovery"),
                                                             QFileDialog::ShowDirsOnly);
    RememberFolder("recovery", chosen);
    return chosen;
  };
  dialogs_.openFile = [](QWidget* owner, const QString& title, const QString& filter) {
    const QString chosen =
        QFileDialog::getOpenFileName(owner, title, LastFolder("open-image"), filter);
    RememberFolder("open-image", chosen);
    return chosen;
  };
  dialogs_.saveFile = [](QWidget* owner, const QString& title, const QString& proposed, const QString& filter) {
    // The dialog itself asks before an existing file is replaced.
    const QString chosen = QFileDialog::getSaveFileName(
        owner, title, QDir(LastFolder("save-image")).filePath(proposed), filter);
    RememberFolder("save-image", chosen);
    return chosen;
  };
  // Image files dropped on the window are listed as "Open Image File" lists them.
  setAcceptDrops(true);
  wireControls();
  applyTexts();
  fillDiskList(kFresh);
  start_->applyAllSections();
  showPage(kStartPage);
  updateTitle();
  applyLogo();
}

void CMainWnd::applyLogo() {
  // The logo in the palette's light or dark form, drawn for the screen's pixels.
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  if (auto* logo = Control<QLabel>(this, "ToolBar1Logo")) {
    logo->setScaledContents(false);
    logo->setPixmap(SkinLogo(28, dark, devicePixelRatioF()));
  }
}

void CMainWnd::fitToScreen() {
  const QScreen* s = screen();
  if (!s) return;
  // Room for the window manager's frame and title bar, which the size does not include.
  const QSize room = s->availableGeometry().size() - QSize(16, 48);
  const QSize least = minimumSize().expandedTo(minimumSizeHint());
  resize(kComfortableSize.boundedTo(room).expandedTo(least.boundedTo(room)));
}

void CMainWnd::updateTitle() {
  // "Kestrune — sdb1 — Scan finished": the target and the stage, as a task bar shows it.
  QStringList parts{"Kestrune"};
  if (!titleTarget_.isEmpty()) parts << titleTarget_;
  switch (currentPage()) {
    case kDiskPage:
      parts << MainText(disk_ && disk_->imageMode() ? "StageImage" : "StageChoose");
      break;
    case kResultPage:
      parts << (scanStopped_ ? MainText("StageStopped") : MainText("StageResults"));
      break;
    default: break;
  }
  if (scanning_) parts << MainText("StageScanning");
  parts.removeAll(QString());
  setWindowTitle(parts.join(QStringLiteral(" — ")));
}

void CMainWnd::setTitleTarget(const QString& target) {
  titleTarget_ = target;
  updateTitle();
}

CMainWnd::~CMainWnd() {
  if (result_) result_->detach();
  delete shadow_;  // a top-level window of its own
}

// The controls of the frame and of page switching; each page wires its own.
void CMainWnd::wireControls() {
  if (auto* b = Control<QAbstractButton>(this, "BtnAssist")) {
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      menu_->refresh();
      menu_->popup(b->mapToGlobal(QPoint(0, b->height())));
    });
  }
  if (auto* b = Control<QAbstractButton>(this, "BtnPrev"))
    connect(b, &QAbstractButton::clicked, this, [this] {
      if (currentPage() == kDiskPage) showPage(kStartPage);
      else if (currentPage() == kResultPage)
        if (auto* tab = Control<QAbstractButton>(this, "TabScan")) tab->click();
    });
  if (auto* tab = Control<QAbstractButton>(this, "TabScan"))
    connect(tab, &QAbstractButton::toggled, this, [this](bool on) { if (on) showPage(kDiskPage); });
  if (auto* tab = Control<QAbstractButton>(this, "TabRecover"))
    connect(tab, &QAbstractButton::toggled, this, [this](bool on) { if (on) showPage(kResultPage); });
  if (auto* b = Control<QAbstractButton>(this, "minbtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showMinimized);
  if (auto* b = Control<QAbstractButton>(this, "maxbtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showMaximized);
  if (auto* b = Control<QAbstractButton>(this, "restorebtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::showNormal);
  if (auto* b = Control<QAbstractButton>(this, "closebtn"))
    connect(b, &QAbstractButton::clicked, this, &QWidget::close);
  if (auto* b = Control<QAbstractButton>(this, "BtnShowAllKinds"))
    connect(b, &QAbstractButton::clicked, this, &CMainWnd::showAllKinds);
}

void CMainWnd::applyTexts() {
  LocalizeControls(this, "MainWnd");
  if (auto* l = Control<QLabel>(this, "LblProductName")) l->setText(Msg("MSG1209"));
  result_->applyTexts();
  disk_->applyTexts();
  start_->applyTexts();
}

void CMainWnd::applyPageTexts() {
  if (!disk_ || !result_) return;  // a palette change while the window is still being built
  auto* txt1 = Control<QLabel>(this, "Txt1");
  auto* txt2 = Control<QLabel>(this, "Txt2");
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  auto colour = [dark](QColor c) { return (dark ? c.lighter(190) : c).name(); };
  applyLogo();
  const bool imageMode = disk_->imageMode();
  if (currentPage() == kDiskPage) {
    if (auto* tab = Control<QAbstractButton>(this, "TabScan"))
      tab->setText(Msg(imageMode ? "MSG0211" : "MSG0503"));
    if (txt1) {
      txt1->setText(Msg(imageMode ? "MSG0212" : "MSG0501"));
      txt1->setStyleSheet("color: " + colour(QColor(0x00, 0x89, 0xBE)));
    }
    if (txt2) txt2->setText(Msg(imageMode ? "MSG0213" : "MSG0502"));
  } else if (currentPage() == kResultPage) {
    if (txt1) {
      txt1->setText(scanStopped_ ? Msg("MSG0824") : Msg("MSG0801"));
      txt1->setStyleSheet("color: " + colour(QColor(0x31, 0x6D, 0x1E)));
    }
    // One file is "1 file was found", not "1 files"; what the ticked kinds leave out is said,
    // with a button that lists it too.
    const size_t listed = result_->listedCount(), hidden = hiddenByKinds();
    QString said = listed == 1 ? Msg("MSG0813") : MsgFormat("MSG0802", {std::to_string(listed)});
    if (hidden > 0)
      said += " " + MsgFormat(hidden == 1 ? "MSG0821" : "MSG0822", {std::to_string(hidden)});
    // The scan window counted every entry it met (folders, and a file found both in the file
    // system and by its contents): the difference is said, so that the two counts agree.
    // It is said in the bar's tool tip: the bar holds two lines, and the sentence above fills
    // them in some languages.
    const uint64_t everyKind = std::max<uint64_t>(allFound_, listed);
    if (txt2) {
      txt2->setText(said);
      txt2->setToolTip(scanCounted_ > everyKind
                           ? MsgFormat("MSG0825", {std::to_string(scanCounted_)})
                           : QString());
    }
    if (auto* b = Control<QAbstractButton>(this, "BtnShowAllKinds")) b->setVisible(hidden > 0);
    result_->updateSummary();
  }
}

// ---- pages --------------------------------------------------------------------------------

void CMainWnd::showPage(Page page) {
  auto show = [this](const char* name, bool on) {
    if (QWidget* w = Control(this, name)) w->setVisible(on);
  };
  if (!pages_) return;
  const bool imageMode = disk_->imageMode();
  switch (page) {
    case kStartPage:
      for (const char* n : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2"}) show(n, false);
      show("SubBar1", true);
      show("SubBar2", false);
      pages_->setCurrentIndex(kStartPage);
      if (auto* b = Control(this, "BtnStart")) b->setFocus();
      break;
    case kDiskPage:
      // Image mode copies instead of scanning: no scan, no result tab.
      show("BtnScan", !imageMode);
      show("BtnRecover", false);
      show("TabRecover", !imageMode);
      show("BtnLoadImage", !imageMode);
      show("BtnCreateImage", imageMode);
      show("ChkSkipBad", imageMode);
      show("SkipBadNote", imageMode);
      show("ChkQuickPass", !imageMode);
      show("QuickPassNote", !imageMode);
      if (auto* tab = Control<QAbstractButton>(this, "TabScan"))
        tab->setIcon(SkinIcon(imageMode ? "create_image" : "scan"));
      for (const char* n : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) show(n, true);
      show("SubBar1", false);
      show("SelectedFileInfo", false);
      show("BtnShowAllKinds", false);
      if (auto* logo = Control<QLabel>(this, "ToolBar2Logo"))
        logo->setPixmap(SkinIcon(imageMode ? "create_image" : "scan").pixmap(44, 44));
      pages_->setCurrentIndex(kDiskPage);
      if (auto* tab = Control<QAbstractButton>(this, "TabScan"); tab && !tab->isChecked())
        tab->setChecked(true);
      applyPageTexts();
      if (CDiskListUI* list = disk_->list()) list->setFocus();
      break;
    case kResultPage:
      show("BtnScan", false);
      show("BtnLoadImage", false);
      show("BtnCreateImage", false);
      show("BtnRecover", true);
      show("SelectedFileInfo", true);
      if (auto* logo = Control<QLabel>(this, "ToolBar2Logo"))
        logo->setPixmap(SkinIcon("recover").pixmap(44, 44));
      pages_->setCurrentIndex(kResultPage);
      if (auto* tab = Control<QAbstractButton>(this, "TabRecover"); tab && !tab->isChecked())
        tab->setChecked(true);
      applyPageTexts();
      break;
    case kTypePage:
      break;  // never shown: it holds the table of file types
  }
  updateTitle();
}

CMainWnd::Page CMainWnd::currentPage() const {
  return pages_ ? static_cast<Page>(pages_->currentIndex()) : kStartPage;
}

void CMainWnd::chooseMode(int scanMode, bool imageMode) {
  disk_->chooseMode(scanMode, imageMode);
  showPage(kDiskPage);
}

// ---- what the pages share -----------------------------------------------------------------

void CMainWnd::endBusy() {
  busy_ = false;
  disk_->busyEnded();
}

void CMainWnd::resetResults() {
  found_ = ResultSet();
  checked_.reset(0);
  result_->resultsReplaced();
}

std::vector<const TargetEntry*> CMainWnd::scannedEntries() const {
  std::vector<const TargetEntry*> out;
  for (const auto& e : entries_)
    if (e->engine) out.push_back(e.get());
  return out;
}

void CMainWnd::setDialogs(Dialogs dialogs) {
  if (dialogs.folder) dialogs_.folder = std::move(dialogs.folder);
  if (dialogs.openFile) dialogs_.openFile = std::move(dialogs.openFile);
  if (dialogs.saveFile) dialogs_.saveFile = std::move(dialogs.saveFile);
}

// ---- the pages' faces ---------------------------------------------------------------------

void CMainWnd::fillDiskList(DiskListMode mode) { disk_->fill(mode); }
void CMainWnd::startScan() { disk_->startScan(); }
QTreeWidgetItem* CMainWnd::addImageFile(const QString& path) { return disk_->addImageFile(path); }
void CMainWnd::createImage() { disk_->createImage(); }
bool CMainWnd::imageMode() const { return disk_->imageMode(); }
int CMainWnd::scanMode() const { return disk_->scanMode(); }
CDeviceMonitor* CMainWnd::deviceMonitor() const { return disk_->monitor(); }
QTimer* CMainWnd::deviceTimer(DeviceTimer id) { return disk_->timer(id); }
void CMainWnd::setDeviceTimerInterval(int ms) { disk_->setTimerInterval(ms); }

const std::map<std::string, QCheckBox*>& CMainWnd::selectedTypes() const {
  return start_->selectedTypes();
}
std::string CMainWnd::extensionPattern() const {
  return showAllKinds_ ? KindsPattern({}, {}, nullptr) : start_->extensionPattern();
}

size_t CMainWnd::hiddenByKinds() const {
  const size_t shown = result_->listedCount();
  return allFound_ > shown ? allFound_ - shown : 0;
}

void CMainWnd::showAllKinds() {
  showAllKinds_ = true;
  disk_->collectFound();
}

CFileListModel* CMainWnd::fileListModel() const { return result_->model(); }
void CMainWnd::setPreviewEnabled(bool on) { result_->setPreviewEnabled(on); }
void CMainWnd::showResultView(ResultView view) { result_->showView(view); }
CMainWnd::ResultView CMainWnd::resultView() const { return result_->view(); }
void CMainWnd::recoverChecked() { result_->recoverChecked(); }

// ---- messages and the frame ---------------------------------------------------------------

bool CMainWnd::event(QEvent* e) {
  if (IsMessage(e, kMsgScanFinished)) {
    // A scan stopped because the session ends is kept as its job; nothing more is started.
    if (!ShuttingDown()) disk_->collectFound();
    return true;
  }
  if (IsMessage(e, kMsgResultsCollected)) {
    result_->build();
    return true;
  }
  if (IsMessage(e, kMsgLanguageChanged)) {
    onLanguageChanged();
    return true;
  }
  return QWidget::event(e);
}

void CMainWnd::onLanguageChanged() {
  applyTexts();
  applyPageTexts();
  menu_->refresh();
  // Every other window that is open takes the new texts too.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* popup = qobject_cast<CPopUpWnd*>(w)) popup->localize();
  disk_->refreshDetails();
  result_->renameRows();
}

bool CMainWnd::eventFilter(QObject* watched, QEvent* event) {
  // A press on the title strip itself (not on one of its buttons) drags the frameless window.
  if (event->type() == QEvent::MouseButtonPress && shadow_ && windowHandle() &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      (watched == Control(this, "ToolBar1") || watched == Control(this, "ToolBar2"))) {
    windowHandle()->startSystemMove();
    return true;
  }
  if (event->type() == QEvent::MouseButtonDblClick && shadow_ && watched == Control(this, "ToolBar1")) {
    isMaximized() ? showNormal() : showMaximized();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void CMainWnd::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape ever closes the main window.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

namespace {

// The local files of a drag (image files, or devices given as images).
QStringList DroppedFiles(const QMimeData* data) {
  QStringList out;
  if (!data || !data->hasUrls()) return out;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) out << url.toLocalFile();
  return out;
}

}  // namespace

void CMainWnd::dragEnterEvent(QDragEnterEvent* event) {
  // Not while a scan or copy window works with the listed entries.
  if (!busy_ && !DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CMainWnd::dropEvent(QDropEvent* event) {
  const QStringList files = DroppedFiles(event->mimeData());
  if (busy_ || files.isEmpty()) return;
  event->acceptProposedAction();
  dropFiles(files);
}

void CMainWnd::dropFiles(const QStringList& files) {
  QTreeWidgetItem* last = nullptr;
  for (const QString& f : files)
    if (QTreeWidgetItem* row = addImageFile(f)) last = row;
  if (!last) return;
  // The dropped image is what the user wants to scan: the disk page shows it selected.
  if (currentPage() != kDiskPage) chooseMode(scanMode(), false);
  if (CDiskListUI* list = disk_->list()) list->setCurrentItem(last);
}

void CMainWnd::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) {
    const bool max = isMaximized();
    if (auto* b = Control(this, "maxbtn")) b->setVisible(shadow_ && !max);
    if (auto* b = Control(this, "restorebtn")) b->setVisible(shadow_ && max);
  }
  if (event->type() == QEvent::PaletteChange) {
    applyPageTexts();
    applyLogo();
  }
}

}  // namespace kestrune
