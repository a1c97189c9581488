// SPDX-License-Identifier: GPL-3.0-or-later
// The converters and readers of the preview on files made by real tools (see
// make_preview_fixtures.sh): each kind of document gives the text, picture or listing the
// preview shows, within its bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>

#include "core/result_codes.h"
#include "preview/bytes_text.h"
#include "preview/document_view.h"
#include "preview/office_runner.h"
#include "preview/picture.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << l.join('|').toStdString(); }
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }
QT_END_NAMESPACE

namespace kestrune {
namespace {

QString Doc(const char* name) {
  const char* root = std::getenv("KESTRUNE_FIXTURES");
  return QString::fromUtf8(root ? root : "") + "/preview/docs/" + name;
}

class PreviewConverters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo::exists(Doc("letter.docx"))) GTEST_SKIP() << "preview fixtures were not made";
  }
  QTemporaryDir scanLog_;
};

TEST(DocumentViewFactory, ChoosesByExtensionInListOrder) {
  struct Case {
    const char* ext;
    const char* kind;
  } cases[] = {{"doc", "word"},  {"rtf", "word"},   {"odt", "word"},  {"docx", "word"},
               {"ppt", "ppt"},   {"pps", "ppt"},    {"odp", "ppt"},   {"csv", "excel"},
               {"vsd", "excel"}, {"pub", "excel"},  {"msg", "excel"}, {"xlsx", "excel"},
               {"pdf", "pdf"},   {"gz", "zip"},     {"zip", "zip"},   {"iso", "zip"},
               {"jpg", nullptr}, {"txt", nullptr},  {"", nullptr}};
  for (const Case& c : cases) {
    auto v = CreateDocumentView(c.ext, "/nowhere");
    const char* kind = !v                                 ? nullptr
                       : dynamic_cast<CWord*>(v.get())    ? "word"
                       : dynamic_cast<CPPT*>(v.get())     ? "ppt"
                       : dynamic_cast<CExcel*>(v.get())   ? "excel"
                       : dynamic_cast<CPDF*>(v.get())     ? "pdf"
                       : dynamic_cast<CZIP*>(v.get())     ? "zip"
                                                          : "?";
    EXPECT_STREQ(kind, c.kind) << c.ext;
  }
}

TEST_F(PreviewConverters, OfficeDocumentsGiveTheirTextWithinBounds) {
  QString slides;
  for (int i = 1; i <= 20; ++i) slides += QString("Slide %1\n").arg(i);
  struct Case {
    const char* file;
    QString expected;
  } cases[] = {
      {"letter.docx", "Dear reader,\nKestrune letter body\nSplit run\ttab\n"},
      {"story.odt", "Story title\nOnce upon a  time\n"},
      // Used range C5:D7: three rows and two columns, read from A1, run together.
      {"sheet.xlsx", "A1B1A242RichTRUE"},
      {"slides.pptx", slides},
      {"deck.odp", "Deck title\nSecond\n"},
  };
  for (const Case& c : cases) {
    auto view = CreateDocumentView(QFileInfo(c.file).suffix().toStdString(), scanLog_.path());
    ASSERT_TRUE(view) << c.file;
    QString text;
    EXPECT_EQ(view->Convert(Doc(c.file), text), kOk) << c.file;
    EXPECT_EQ(text, c.expected) << c.file;
  }
}

TEST_F(PreviewConverters, WordTextStopsAt2048Characters) {
  QString text;
  ASSERT_EQ(CWord().Convert(Doc("long.docx"), text), kOk);
  EXPECT_EQ(text.size(), kWordTextChars);
  EXPECT_TRUE(text.startsWith("0123456789012"));
}

TEST_F(PreviewConverters, HostileDocumentsStayWithinBounds) {
  // A part larger than a preview reads is left out: the document fails, nothing is exhausted.
  QString text;
  EXPECT_EQ(CWord().Convert(Doc("bomb.docx"), text), kInvalidParameter);
  // Deep nesting is walked without recursion.
  ASSERT_EQ(CWord().Convert(Doc("deep.docx"), text), kOk);
  EXPECT_TRUE(text.startsWith("deep text\n")) << text.left(40).toStdString();
}

TEST_F(PreviewConverters, CsvCellsAndBrokenDocumentsFail) {
  QFile csv(scanLog_.filePath("t.csv"));
  ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
  csv.write("name,\"a,b\"\n\"x\"\"y\",2\n");
  csv.close();
  QString text;
  EXPECT_EQ(CExcel().Convert(csv.fileName(), text), kOk);
  EXPECT_EQ(text, "namea,bx\"y2");
  // At most 10 × 10 cells: rows and columns beyond are not read.
  QFile big(scanLog_.filePath("big.csv"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  for (int r = 0; r < 12; ++r) {
    QStringList row;
    for (int c = 0; c < 12; ++c) row << QString("%1%2").arg(QChar('a' + c)).arg(r);
    big.write((row.join(',') + "\n").toUtf8());
  }
  big.close();
  ASSERT_EQ(CExcel().Convert(big.fileName(), text), kOk);
  QString expected;
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) expected += QString("%1%2").arg(QChar('a' + c)).arg(r);
  EXPECT_EQ(text, expected);

  // A zip that is no document, and bytes that are no zip, give an error: the caller then
  // shows the first bytes instead.
  QString none;
  EXPECT_NE(CWord().Convert(Doc("bundle.zip"), none), kOk);
  EXPECT_NE(CPPT().Convert(Doc("bundle.zip"), none), kOk);
  EXPECT_NE(CExcel().Convert(Doc("letter.docx"), none), kOk);
  // A name the factory's substring rule let through ("c" is in "*.doc") is no office
  // document: it fails at once and is shown as bytes.
  QFile source(scanLog_.filePath("main.c"));
  ASSERT_TRUE(source.open(QIODevice::WriteOnly));
  source.write("int main() { return 0; }\n");
  source.close();
  EXPECT_NE(CWord().Convert(source.fileName(), none), kOk);
  QString out;
  EXPECT_NE(CZIP().Convert(Doc("notes.txt"), out), kOk);
  EXPECT_NE(CPDF(scanLog_.path()).Convert(Doc("notes.txt"), out), kOk);
  EXPECT_FALSE(QFileInfo::exists(scanLog_.filePath("tmp.jpg")));
}

TEST_F(PreviewConverters, PdfFirstPageBecomesAPrivatePicture) {
  CPDF pdf(scanLog_.path());
  QString text = "untouched";
  ASSERT_EQ(pdf.Convert(Doc("doc.pdf"), text), kOk);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(pdf.picturePath(), scanLog_.filePath("tmp.jpg"));
  const QImage page = LoadPicture(pdf.picturePath(), "png");
  ASSERT_FALSE(page.isNull());
  // An A4 page at 96 dpi, drawn with dark text on white.
  EXPECT_NEAR(page.width(), 794, 2);
  EXPECT_NEAR(page.height(), 1123, 2);
  int dark = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < page.width(); ++x) dark += qGray(page.pixel(x, y)) < 100;
  EXPECT_GT(dark, 100);
  struct stat st{};
  ASSERT_EQ(::stat(QFile::encodeName(pdf.picturePath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreviewConverters, ArchiveListing) {
  QString text;
  ASSERT_EQ(CZIP().Convert(Doc("bundle.zip"), text), kOk);
  EXPECT_TRUE(text.contains("-------------------"));
  EXPECT_TRUE(text.contains("alpha.txt"));
  EXPECT_TRUE(text.contains("inner/beta.txt"));
  EXPECT_TRUE(text.contains("inner/\n"));
  EXPECT_TRUE(text.contains("3 entries"));
}

TEST_F(PreviewConverters, PicturesAndCameraRaw) {
  struct Case {
    const char* file;
    const char* ext;
    QSize size;
  } cases[] = {
      {"photo.jpg", "jpg", {64, 48}},
      {"photo.png", "png", {96, 64}},
      // The DNG's embedded 64 × 48 preview, not its 32 × 32 sensor image.
      {"camera.dng", "dng", {64, 48}},
      // A PNG under a JPEG's name (the extraction writes every picture as tmp.jpg).
      {"photo.png", "jpg", {96, 64}},
  };
  for (const Case& c : cases) {
    const QImage image = LoadPicture(Doc(c.file), c.ext);
    EXPECT_EQ(image.size(), c.size) << c.file;
  }
  const QImage raw = LoadCameraRaw(Doc("camera.dng"));
  EXPECT_EQ(raw.size(), QSize(64, 48));
  // Without a preview the sensor data is decoded (at half size: a preview needs no more).
  const QImage decoded = LoadCameraRaw(Doc("bare.dng"));
  EXPECT_EQ(decoded.size(), QSize(16, 16));
  EXPECT_TRUE(LoadPicture(Doc("notes.txt"), "jpg").isNull());
}

TEST_F(PreviewConverters, LegacyWordDocumentThroughLibreOffice) {
  if (OfficeProgram().isEmpty() || !QFileInfo::exists(Doc("old.doc")))
    GTEST_SKIP() << "LibreOffice is not installed";
  // The work folder is made beside the document: copy it into a folder of the test's own.
  const QString copy = scanLog_.filePath("old.doc");
  ASSERT_TRUE(QFile::copy(Doc("old.doc"), copy));
  QString text;
  ASSERT_EQ(CWord().Convert(copy, text), kOk);
  EXPECT_TRUE(text.contains("Kestrune letter body")) << text.toStdString();
  // Nothing is left beside the document but the office profile.
  const QStringList left = QDir(scanLog_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
  EXPECT_EQ(left, QStringList({"office-profile", "old.doc"}));
}

TEST(OfficeRunner, WatchdogEndsItsOwnChildOnly) {
  // A stand-in office program that never ends: the watchdog stops it and its child.
  QTemporaryDir dir;
  const QString fake = dir.filePath("soffice");
  QFile f(fake);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\nsleep 30 &\necho $! > \"$(dirname \"$0\")/child.pid\"\nwait\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QFile doc(dir.filePath("x.doc"));
  ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
  doc.write("not a document");
  doc.close();
  qputenv("KESTRUNE_SOFFICE", fake.toUtf8());
  QString out;
  EXPECT_EQ(ConvertWithOffice(doc.fileName(), "docx", dir.filePath("job"), out, 500), kInvalidParameter);
  qunsetenv("KESTRUNE_SOFFICE");
  QFile pidFile(dir.filePath("child.pid"));
  ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
  const pid_t child = pidFile.readAll().trimmed().toInt();
  ASSERT_GT(child, 0);
  // The child is gone (or a zombie waiting for whoever inherited it).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    QFile stat(QString("/proc/%1/stat").arg(child));
    gone = !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z");
    if (!gone) QThread::msleep(20);
  }
  EXPECT_TRUE(gone) << "the office program's child still runs";
}

TEST(BytesAsText, LinesOf1024AndDots) {
  std::vector<uint8_t> bytes(2500, 'a');
  bytes[3] = 0;
  const QString t = BytesAsText(bytes.data(), bytes.size());
  const QStringList lines = t.split('\n');
  ASSERT_EQ(lines.size(), 4);  // three lines and the empty rest after the last break
  EXPECT_EQ(lines[0].size(), 1024);
  EXPECT_EQ(lines[1].size(), 1024);
  EXPECT_EQ(lines[2].size(), 2500 - 2048);
  EXPECT_EQ(lines[0].mid(0, 5), "aaa.a");
  // UTF-8 text stays readable, and a line never ends inside a character.
  std::string utf8 = std::string(1023, 'b') + "\xC3\xA4" + "z";
  const QString u = BytesAsText(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  EXPECT_EQ(u, QString(1023, 'b') + "\n" + QString::fromUtf8("\xC3\xA4") + "z\n");
  // Other bytes are shown one character per byte.
  const uint8_t latin[] = {0xE4, 'x'};
  EXPECT_EQ(BytesAsText(latin, 2), QString::fromLatin1("\xE4x\n"));
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
