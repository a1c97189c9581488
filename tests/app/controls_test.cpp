// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own controls and small pieces, driven as the windows use them: the smooth wheel
// scroll, the three-state file tree, the disk list tree, message boxes of every kind, the
// language texts of controls, the window shadow's picture, and check boxes in a dark palette.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <memory>

#include "app_test_support.h"
#include "screenshot_support.h"
#include "lang/language_manager.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/message_box.h"
#include "ui/readable_style.h"
#include "ui/skin.h"
#include "ui/smooth_scroll.h"
#include "ui/texts.h"
#include "ui/wnd_shadow.h"

using namespace kestrune;

// QtTest runs the private slots as tests in the order declared; a slot ending in _data fills a
// table first, and its partner runs once per row, reading the columns with QFETCH. Tests that
// depend on layout or keys show the widget and wait until it is exposed before they go on. The
// language manager is shared by the whole program, so the test that switches languages sets
// English again at its end. The scroll arithmetic and the shadow picture are checked on plain
// values without a window.
class ControlsTest : public QObject {
  Q_OBJECT
 private slots:
  void wheelStepAtRest();
  void wheelStepsAddUpAndTurnRound_data();
  void wheelStepsAddUpAndTurnRound();
  void wheelStopsAtTheEnds();
  void listScrollsByTheFigures();
  void fileTreeThreeStates();
  void fileTreeFromCode();
  void diskListTree();
  void messageBoxKinds_data();
  void messageBoxKinds();
  void messageBoxKeys_data();
  void messageBoxKeys();
  void questionsNameTheirActions_data();
  void questionsNameTheirActions();
  void localizeControls();
  void shadowPicture();
  void uncheckedBoxesShowInADarkPalette_data();
  void uncheckedBoxesShowInADarkPalette();
};

void ControlsTest::wheelStepAtRest() {
  CSmoothScroll s;
  QVERIFY(s.wheel(true));
  QCOMPARE(s.speed(), 10);
  // Ticks are four times the whole part of the speed's square root: the root of 10 is 3.16, so 4 *
  // 3 = 12.
  QCOMPARE(s.ticks(), 12);
  QCOMPARE(s.remaining(), 12);
  std::vector<int> moves;
  int position = 1000, next = 0;
  // Each new position is fed back in, as a scroll bar would do. The call that returns false ends
  // the loop before its `next` is taken over.
  while (s.tick(position, 5000, &next)) {
    moves.push_back(position - next);
    position = next;
  }
  QCOMPARE(moves, (std::vector<int>{9, 9, 8, 7, 6, 5, 3, 2, 1}));
  // The nine moves add up to 50 pixels, and an upward step lowers the position: 1000 - 50 = 950.
  QCOMPARE(position, 950);
  QCOMPARE(s.remaining(), 0);  // the tenth tick (step 0) ended it
  QCOMPARE(s.speed(), 0);
}

void ControlsTest::wheelStepsAddUpAndTurnRound_data() {
  QTest::addColumn<QString>("steps");  // u = up, d = down, all given at once
  QTest::addColumn<int>("speed");
  QTest::newRow("one up") << "u" << 10;
  QTest::newRow("one down") << "d" << -10;
  QTest::newRow("two up") << "uu" << 20;
  // A step against the motion counts 16 instead of 10, so one up and one down give 10 - 16 = -6
  // and the direction turns at once.
  QTest::newRow("up then down turns with 16") << "ud" << -6;
  QTest::newRow("down then up turns with 16") << "du" << 6;
  // Fifteen steps of 10 would make 150, so this row reaches the limit rather than stopping just
  // short of it.
  QTest::newRow("capped at 100") << "uuuuuuuuuuuuuuu" << 100;
  QTest::newRow("capped at -100") << "ddddddddddddddd" << -100;
}

void ControlsTest::wheelStepsAddUpAndTurnRound() {
  QFETCH(QString, steps);
  QFETCH(int, speed);
  CSmoothScroll s;
  for (QChar c : steps) s.wheel(c == 'u');
  QCOMPARE(s.speed(), speed);
  // The root needs the absolute value because downward speeds are negative. A speed of 20 gives 16
  // ticks, -6 gives 8 and 100 gives 40.
  QCOMPARE(s.ticks(), 4 * static_cast<int>(std::floor(std::sqrt(std::abs(speed)))));
}

void ControlsTest::wheelStopsAtTheEnds() {
  CSmoothScroll up;
  up.wheel(true);
  int next = -1;
  QVERIFY(!up.tick(0, 500, &next));  // already at the top
  // A tick that cannot move also clears the speed, so no leftover motion is carried into the next
  // wheel step.
  QCOMPARE(up.speed(), 0);
  CSmoothScroll down;
  down.wheel(false);
  QVERIFY(!down.tick(500, 500, &next));  // already at the bottom
  // The wheel is accepted again after the stop and starts from rest: the first move is 9 pixels,
  // from 100 to 109, the same first figure as in wheelStepAtRest.
  QVERIFY(down.wheel(false));
  QVERIFY(down.tick(100, 500, &next));
  QCOMPARE(next, 109);
}

void ControlsTest::listScrollsByTheFigures() {
  CDiskListUI list;
  list.resize(300, 200);
  for (int i = 0; i < 200; ++i) list.addNode(nullptr, {QString("row %1").arg(i), "", ""});
  list.show();
  QVERIFY(QTest::qWaitForWindowExposed(&list));
  QScrollBar* bar = list.verticalScrollBar();
  // The start value 300 set below must lie within the range, with room on both sides, or the bar
  // would clamp it and the distance would be wrong.
  QVERIFY(bar->maximum() > 400);
  bar->setValue(300);
  // An angle delta of 120 is one notch of an ordinary wheel, away from the user, so it counts as a
  // single upward step.
  QWheelEvent wheel(QPointF(50, 50), list.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(list.viewport(), &wheel);
  QCOMPARE(bar->value(), 300);  // nothing at once: the motion is animated
  QCOMPARE(list.scroller().speed(), 10);
  // The animation needs a running event loop; this macro keeps processing events until the
  // scroller rests or 3 seconds have passed.
  QTRY_VERIFY_WITH_TIMEOUT(!list.scroller().running(), 3000);
  // The real list travels the same 50 pixels as the bare scroller in wheelStepAtRest.
  QCOMPARE(bar->value(), 250);
  // A disabled list leaves the wheel to the base view.
  list.setEnabled(false);
  // The scroller had come to rest at speed 0, so a speed still at 0 shows that it did not take
  // this event.
  QApplication::sendEvent(list.viewport(), &wheel);
  QCOMPARE(list.scroller().speed(), 0);
}

void ControlsTest::fileTreeThreeStates() {
  CFileTreeUI tree;
  QTreeWidgetItem* photo = tree.addRow(nullptr, "Photo", "NodePhoto");
  QTreeWidgetItem* a = tree.addRow(photo, "jpg");
  QTreeWidgetItem* b = tree.addRow(photo, "png");
  QTreeWidgetItem* c = tree.addRow(photo, "gif");
  // The spy is attached after the rows are added, so that only the state changes below are
  // counted.
  QSignalSpy changed(&tree, &CFileTreeUI::checkBoxSelectChanged);

  photo->setCheckState(0, Qt::Unchecked);  // as a click on the category's box
  for (auto* row : {a, b, c}) QCOMPARE(row->checkState(0), Qt::Unchecked);
  // Three children changed along with the category, yet the change is reported once, for the row
  // that was set.
  QCOMPARE(changed.count(), 1);

  a->setCheckState(0, Qt::Checked);
  QCOMPARE(photo->checkState(0), Qt::PartiallyChecked);  // checked and half
  // The two queries overlap: a half-checked category also counts as checked, so isHalf() is needed
  // to tell it from a full one.
  QVERIFY(CFileTreeUI::isChecked(photo) && CFileTreeUI::isHalf(photo));
  b->setCheckState(0, Qt::Checked);
  c->setCheckState(0, Qt::Checked);
  QCOMPARE(photo->checkState(0), Qt::Checked);
  QVERIFY(!CFileTreeUI::isHalf(photo));

  photo->setCheckState(0, Qt::Unchecked);
  for (auto* row : {a, b, c}) QCOMPARE(row->checkState(0), Qt::Unchecked);
  // The signal's first argument is the row that was set, not one of the children that followed it.
  QCOMPARE(qvariant_cast<QTreeWidgetItem*>(changed.last().at(0)), photo);

  // A click on a half-checked category checks all of it.
  b->setCheckState(0, Qt::Checked);
  // The category is half checked at this point, since only `b` was ticked again; setting it has to
  // bring `a` and `c` along.
  photo->setCheckState(0, Qt::Checked);
  for (auto* row : {a, b, c}) QCOMPARE(row->checkState(0), Qt::Checked);
  QCOMPARE(tree.nodeByName("NodePhoto"), photo);
}

void ControlsTest::fileTreeFromCode() {
  CFileTreeUI tree;
  QTreeWidgetItem* root = tree.addRow(nullptr, "All");
  QTreeWidgetItem* mid = tree.addRow(root, "Photo");
  QTreeWidgetItem* leaf1 = tree.addRow(mid, "jpg");
  QTreeWidgetItem* leaf2 = tree.addRow(mid, "png");
  QTreeWidgetItem* other = tree.addRow(root, "Other");
  QSignalSpy changed(&tree, &CFileTreeUI::checkBoxSelectChanged);
  // Rows start out checked, so clearing one of two leaves makes "Photo" half checked, and that
  // state travels on up to "All".
  tree.setChecked(leaf1, false);
  QCOMPARE(mid->checkState(0), Qt::PartiallyChecked);
  QCOMPARE(root->checkState(0), Qt::PartiallyChecked);  // a half child makes the parent half
  tree.setChecked(leaf2, false);
  QCOMPARE(mid->checkState(0), Qt::Unchecked);
  QCOMPARE(root->checkState(0), Qt::PartiallyChecked);  // "Other" is still checked
  tree.setChecked(other, false);
  QCOMPARE(root->checkState(0), Qt::Unchecked);
  tree.setChecked(other, false);  // the same state again still reports
  // Four calls of setChecked() give four reports, although the last one changed nothing. Code that
  // listens to the signal cannot take it as proof of a new state.
  QCOMPARE(changed.count(), 4);
}

void ControlsTest::diskListTree() {
  CDiskListUI list;
  list.resize(400, 300);
  list.show();
  // visualItemRect() is used below to tell visible rows from hidden ones, which needs a list that
  // is laid out and on screen.
  QVERIFY(QTest::qWaitForWindowExposed(&list));
  QTreeWidgetItem* disk = list.addNode(nullptr, {"Removable disk 1", "", ""});
  QVERIFY(disk->isExpanded());  // top-level rows start expanded
  QTreeWidgetItem* p1 = list.addNode(disk, {"sdb1", "FAT32", "1 GB"});
  QTreeWidgetItem* p2 = list.addNode(disk, {"sdb2", "NTFS", "2 GB"});
  QCOMPARE(disk->indexOfChild(p1), 0);
  QCOMPARE(disk->indexOfChild(p2), 1);
  QVERIFY(!p1->isExpanded());
  list.setNodeExpanded(disk, false);
  // Adding a child must not unfold a disk that the user has folded.
  QTreeWidgetItem* p3 = list.addNode(disk, {"sdb3", "", ""});
  QVERIFY(!list.visualItemRect(p3).isValid());  // added hidden under the folded disk
  QVERIFY(!list.visualItemRect(p1).isValid());
  list.setNodeExpanded(disk, true);
  QVERIFY(list.visualItemRect(p3).isValid());
  QCOMPARE(disk->indexOfChild(p3), 2);  // in insertion order below the disk row
  QVERIFY(list.visualItemRect(p1).top() < list.visualItemRect(p3).top());
  QTreeWidgetItem* second = list.addNode(nullptr, {"Removable disk 2", "", ""});
  QCOMPARE(list.indexOfTopLevelItem(second), 1);
  // The selection is put on a child of the disk about to be removed. Afterwards nothing may be
  // selected, so the selection must not slide over to the second disk.
  list.setCurrentItem(p2);
  list.removeNode(disk);
  QCOMPARE(list.topLevelItemCount(), 1);
  QVERIFY(list.selectedItems().isEmpty());
  QCOMPARE(list.selectionMode(), QAbstractItemView::SingleSelection);
  list.removeAll();
  QCOMPARE(list.topLevelItemCount(), 0);
}

void ControlsTest::messageBoxKinds_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("skin");
  QTest::addColumn<QString>("titleId");
  QTest::addColumn<bool>("hasCancel");
  QTest::newRow("error") << 0 << "MessageBox_Error" << "MSG0401" << false;
  QTest::newRow("confirm") << 1 << "MessageBox_Confirm" << "MSG0402" << true;
  QTest::newRow("information") << 2 << "MessageBox_Information" << "MSG0403" << false;
  // The title ids do not follow the order of the kinds: warning is kind 3 with MSG0405, while
  // question is kind 4 with MSG0404.
  QTest::newRow("warning") << 3 << "MessageBox_Warning" << "MSG0405" << false;
  QTest::newRow("question") << 4 << "MessageBox_Question" << "MSG0404" << true;
  // KindOf() maps a number outside the known kinds to the error box, which has no cancel button.
  QTest::newRow("unknown kind is an error") << 7 << "MessageBox_Error" << "MSG0401" << false;
}

void ControlsTest::messageBoxKinds() {
  QFETCH(int, kind);
  QFETCH(QString, skin);
  QFETCH(QString, titleId);
  QFETCH(bool, hasCancel);
  const CMessageBox::Kind k = CMessageBox::KindOf(kind);
  QCOMPARE(CMessageBox::SkinName(k), skin);
  QCOMPARE(QString(CMessageBox::TitleId(k)), titleId);
  QVERIFY(!SkinPath(skin, {}).isEmpty());

  CMessageBox box(kind, nullptr, "Something to say", 400, 160);
  // Msg() returns an empty text for a missing id, so without this check the comparison below could
  // pass with two empty strings.
  QVERIFY(!Msg(titleId.toLatin1().constData()).isEmpty());
  QCOMPARE(box.findChild<QLabel*>("title")->text(), Msg(titleId.toLatin1().constData()));
  QCOMPARE(box.findChild<QLabel*>("message")->text(), QString("Something to say"));
  // The size passed in is a lower bound; the box may grow to fit its text.
  QVERIFY(box.width() >= 400 && box.height() >= 160);
  auto* ok = box.findChild<QAbstractButton*>("okbtn");
  QVERIFY(ok);
  QCOMPARE(ok->text(), SectionText("MessageBox", "okbtn"));  // texts of section "MessageBox"
  auto* cancel = box.findChild<QAbstractButton*>("cancelbtn");
  // Boxes that only inform have no cancel button object at all, rather than a hidden one.
  QCOMPARE(cancel != nullptr, hasCancel);
  box.show();
  ok->click();
  QCOMPARE(box.result(), int(CMessageBox::kOk));
  if (cancel) {
    box.show();
    cancel->click();
    QCOMPARE(box.result(), int(CMessageBox::kCancel));
  }
  box.show();
  box.close();  // the window manager's close button
  // In a box without a cancel button the last result was kOk, so kCancel here comes from closing.
  // Escape differs: messageBoxKeys expects it to give OK in such a box.
  QCOMPARE(box.result(), int(CMessageBox::kCancel));
}

void ControlsTest::messageBoxKeys_data() {
  QTest::addColumn<int>("kind");
  // The expected result code, 1 for OK and 2 for cancel, which the test also expects from Enter.
  QTest::addColumn<int>("escape");
  QTest::newRow("information: Escape is OK") << 2 << 1;
  QTest::newRow("warning: Escape is OK") << 3 << 1;
  QTest::newRow("error: Escape is OK") << 0 << 1;
  // A question must never be answered yes by Escape (stop the scan? write onto the card?).
  QTest::newRow("question: Escape is no") << 4 << 2;
  QTest::newRow("confirm: Escape is no") << 1 << 2;
}

void ControlsTest::messageBoxKeys() {
  QFETCH(int, kind);
  QFETCH(int, escape);
  CMessageBox box(kind, nullptr, "Really?", 400, 160);
  box.show();
  QVERIFY(QTest::qWaitForWindowExposed(&box));
  // A key held down in the window behind (auto-repeat) answers nothing.
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  // The last argument of the event marks it as an auto-repeat; the box has to ignore it and stay
  // open.
  QApplication::sendEvent(&box, &held);
  QVERIFY(box.isVisible());
  QTest::keyClick(&box, Qt::Key_Escape);
  QVERIFY(!box.isVisible());
  QCOMPARE(box.result(), escape);
  // Enter presses the focused button, which is the harmless answer until the user moves on.
  box.show();
  QVERIFY(QTest::qWaitForWindowExposed(&box));
  // The key is sent to the box and not to a button, so the outcome depends on which button the box
  // has given the focus.
  QTest::keyClick(&box, Qt::Key_Return);
  QVERIFY(!box.isVisible());
  QCOMPARE(box.result(), escape);
}

void ControlsTest::questionsNameTheirActions_data() {
  QTest::addColumn<QString>("id");
  // The code that Escape, closing and Enter must all return for this question.
  QTest::addColumn<int>("harmless");
  // Stopping is never the harmless answer; going on with an unfinished scan is, since
  // starting anew throws it away.
  QTest::newRow("stop the scan") << "MSG0709" << int(CMessageBox::kCancel);
  // The one row whose harmless answer is kOk, which shows that the default follows setChoices()
  // and is not fixed to the cancel button.
  QTest::newRow("resume the scan") << "MSG1206" << int(CMessageBox::kOk);
  QTest::newRow("stop the recovery") << "MSG1103" << int(CMessageBox::kCancel);
  QTest::newRow("write onto the scanned device") << "MSG0805" << int(CMessageBox::kCancel);
  QTest::newRow("stop the image copy") << "MSG0306" << int(CMessageBox::kCancel);
}

void ControlsTest::questionsNameTheirActions() {
  QFETCH(QString, id);
  QFETCH(int, harmless);
  for (const char* language : {"English", "German", "Chinese"}) {
    CLanguageManager::Instance().SetLanguage(language);
    // The button texts are stored under the message id plus a suffix, for example MSG0709Yes and
    // MSG0709No.
    const QString yes = SectionText("MessageBox", (id + "Yes").toLatin1().constData());
    const QString no = SectionText("MessageBox", (id + "No").toLatin1().constData());
    QVERIFY2(!yes.isEmpty() && !no.isEmpty() && yes != no, language);
    // The labels have to name the action, so falling back to the general OK and Cancel texts
    // counts as a failure.
    QVERIFY(yes != SectionText("MessageBox", "okbtn") &&
            no != SectionText("MessageBox", "cancelbtn"));
    for (const char* key : {"escape", "close", "enter"}) {
      // A fresh box for each way of leaving it keeps a result or focus from the previous round out
      // of the check.
      CMessageBox box(CMessageBox::kQuestion, nullptr, Msg(id.toLatin1().constData()), 420, 170);
      box.setChoices(yes, no, static_cast<CMessageBox::Code>(harmless));
      QCOMPARE(box.findChild<QAbstractButton*>("okbtn")->text(), yes);
      QCOMPARE(box.findChild<QAbstractButton*>("cancelbtn")->text(), no);
      box.show();
      QVERIFY(QTest::qWaitForWindowExposed(&box));
      if (QString(key) == "escape")
        QTest::keyClick(&box, Qt::Key_Escape);
      else if (QString(key) == "close")
        box.close();
      else
        QTest::keyClick(&box, Qt::Key_Return);
      // For MSG1206 even closing the window gives kOk here, whereas a box without setChoices()
      // returns kCancel on close.
      QCOMPARE(box.result(), harmless);
    }
    // Tab to the other button, then Enter: the other answer.
    CMessageBox box(CMessageBox::kQuestion, nullptr, Msg(id.toLatin1().constData()), 420, 170);
    box.setChoices(yes, no, static_cast<CMessageBox::Code>(harmless));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The focus goes to the button that is not the harmless one, so the Enter that follows must
    // return the opposite code.
    box.findChild<QAbstractButton*>(harmless == CMessageBox::kOk ? "cancelbtn" : "okbtn")
        ->setFocus();
    QTest::keyClick(&box, Qt::Key_Return);
    QCOMPARE(box.result(),
             harmless == CMessageBox::kOk ? int(CMessageBox::kCancel) : int(CMessageBox::kOk));
  }
  // Later tests read texts through the same shared manager and should find English there.
  CLanguageManager::Instance().SetLanguage("English");
}

void ControlsTest::localizeControls() {
  QWidget window;
  auto* label = new QLabel("old", &window);
  label->setObjectName("Label1");
  auto* button = new QPushButton("old", &window);
  button->setObjectName("BtnScan");
  button->setEnabled(false);
  auto* list = new CDiskListUI(&window);
  list->setObjectName("DiskList");
  auto* tree = new CFileTreeUI(&window);
  tree->setObjectName("TypeTree");
  QTreeWidgetItem* node = tree->addRow(nullptr, "x", "NodePhoto");
  // Keys are object names of controls or names of tree rows. NoSuchControl matches nothing and
  // must simply be skipped, and the tree itself has no entry although its row does.
  CLanguageManager::Section section{{"Label1", ""},          {"BtnScan", "Scan &now"},
                                    {"DiskList", "Disks"},   {"NodePhoto", "Photos"},
                                    {"NoSuchControl", "zzz"}};
  LocalizeControls(&window, section);
  QCOMPARE(label->text(), QString());  // an empty text empties the control
  QCOMPARE(button->text(), QString("Scan &now"));
  QVERIFY(!button->isEnabled());  // a disabled control gets its text and stays disabled
  // A list has no caption of its own to fill, so its text becomes the name that assistive tools
  // read out.
  QCOMPARE(list->accessibleName(), QString("Disks"));
  QCOMPARE(node->text(0), QString("Photos"));
}

void ControlsTest::shadowPicture() {
  CWndShadow::Params p;
  p.size = 4;
  p.offsetX = p.offsetY = 0;
  p.color = QColor(0x2D, 0x2D, 0x2D);
  const QImage img = CWndShadow::Render(QSize(100, 60), p);
  // The margin is added on both sides: 100 + 2 * 4 = 108 and 60 + 2 * 4 = 68.
  QCOMPARE(img.size(), QSize(108, 68));
  // The margin of 4 limits the soft edge to 4 pixels. The border pixel gets 150 * (1/4)² = 9, and
  // ten pixels in the alpha has reached the full 150.
  const int outer = qAlpha(img.pixel(0, 30)), inner = qAlpha(img.pixel(10, 30));
  QVERIFY(outer < inner);  // a soft edge
  QCOMPARE(inner, p.darkness);
  QCOMPARE(CWndShadow::ShadowRect(QRect(10, 10, 100, 60), p), QRect(6, 6, 108, 68));
  p.offsetX = 5;
  // The offset is added after widening: x is 10 - 4 + 5 = 11, while y stays at 10 - 4 = 6.
  QCOMPARE(CWndShadow::ShadowRect(QRect(10, 10, 100, 60), p), QRect(11, 6, 108, 68));
}

void ControlsTest::uncheckedBoxesShowInADarkPalette_data() {
  QTest::addColumn<bool>("treeRow");
  QTest::newRow("check box") << false;
  QTest::newRow("row of the file tree") << true;
}

void ControlsTest::uncheckedBoxesShowInADarkPalette() {
  // The program's style over Fusion (the style a desktop without one of its own gives), in
  // the palette of a dark desktop theme: an unticked box is drawn, and alone (no text).
  QFETCH(bool, treeRow);
  UseReadableStyle();
  const QPalette dark = test::DarkPalette();
  std::unique_ptr<QWidget> w;
  if (treeRow) {
    auto* tree = new CFileTreeUI;
    // The row's text is left empty because light letters on a dark ground would pass the contrast
    // check without any box being drawn.
    tree->addRow(nullptr, QString(), "NodePhoto")->setCheckState(0, Qt::Unchecked);
    // A visible header would put its own lines and colours into the picture and could hide a
    // missing box.
    tree->setHeaderHidden(true);
    w.reset(tree);
  } else {
    w = std::make_unique<QCheckBox>();
  }
  w->setPalette(dark);
  w->resize(120, 40);
  // grab() renders the widget into a pixmap, so it does not have to be shown first.
  const QImage shot = w->grab().toImage();
  // The box's frame stands out of the ground it is drawn on, the window's or the list's.
  int contrast = 0;
  const int grounds[] = {dark.color(QPalette::Window).lightness(),
                         dark.color(QPalette::Base).lightness()};
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const int l = shot.pixelColor(x, y).lightness();
      // The smaller of the two differences counts, so a pixel that matches either ground adds
      // nothing. With grounds of 50 and 30, a frame pixel of 120 gives min(70, 90) = 70. The
      // largest such value in the picture is kept.
      contrast = std::max(contrast, std::min(std::abs(l - grounds[0]), std::abs(l - grounds[1])));
    }
  QVERIFY2(contrast >= 60,
           qPrintable(QString("the frame differs by %1 from the ground").arg(contrast)));
}

// The macro's main() sets up the private folders before it creates QApplication, so the
// environment is in place when Qt starts.
KESTRUNE_QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
