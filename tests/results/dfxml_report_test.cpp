// SPDX-License-Identifier: GPL-3.0-or-later
// The DFXML writer on its own: text that any name from a disk can become, times, and a report
// of hostile names that still validates against the schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "results/dfxml_report.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A byte that cannot be decoded becomes one U+FFFD (EF BF BD) of its own, so the three bytes of a
// surrogate give three marks. U+FFFE decodes well but is barred from XML, so its three bytes give
// a single mark. Of the control characters here, tab, newline and carriage return stay as they
// are.
TEST(DfxmlReport, EscapedTextIsAlwaysWellFormedXml) {
  // Both fields are std::string so that a case can hold a NUL: the length 9 given below keeps the
  // bytes after it, where a plain literal would end at "nul".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80", "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},                   // a byte that starts nothing
      {"cut\xC3", "cut\xEF\xBF\xBD"},                         // a sequence cut at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // an overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"tab\tline\nret\r", "tab\tline\nret\r"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is no XML character
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

// File times count 100 ns ticks from 1601, so tick 1 prints as .0000001. The fraction loses its
// trailing zeros (500000000 ns gives .5) and is left out on a whole second.
TEST(DfxmlReport, TimesAreUtcDateTimes) {
  struct Case {
    uint64_t fileTime;
    const char* text;
  } cases[] = {
      {UnixToFileTime(0), "1970-01-01T00:00:00Z"},
      {UnixToFileTime(1700000000), "2023-11-14T22:13:20Z"},
      {UnixToFileTime(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {UnixToFileTime(1700000000, 100), "2023-11-14T22:13:20.0000001Z"},
      {1, "1601-01-01T00:00:00.0000001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(DfxmlTime(c.fileTime), c.text);
}

TEST(DfxmlReport, HostileNamesMakeAValidReport) {
  test::ScratchDir dir("dfxml");
  const fs::path xml = dir.path() / "r.xml";
  DfxmlReport report;
  DfxmlVolume v;
  v.driveLetter = 3;
  v.source = "card<1>.img";
  v.offsetBytes = 1048576;
  v.fsName = "FAT32";
  ASSERT_EQ(report.open(xml, "1.0", "kestrune-cli recover \x01 x", {"card<1>.img"}, {v}), kOk);
  // In turn: markup that would close the element early, bytes that are not UTF-8, control
  // characters, and text that already looks escaped, whose ampersand must be escaped again.
  const char* names[] = {"</filename><x>", "bad\xFF\xFE", "ctl\x01\x1F", "]]>&amp;"};
  for (const char* name : names) {
    DfxmlFile f;
    f.record.driveLetter = 3;
    f.record.sourceKind = kSourceFastFat;
    f.record.fileSize = 10;
    f.record.modifiedTime = UnixToFileTime(1700000000);
    std::snprintf(f.record.name, sizeof f.record.name, "%s", name);
    // C3 opens a two-byte sequence but "/" cannot continue it, so only C3 is replaced and the
    // slash survives, as the filename read back below shows.
    f.folderPath = "..\xC3/";
    f.extentsKnown = true;
    f.extents = {{0, 4096, 10, FileExtent::kPlaced}};
    f.recovered = true;
    f.sha256 = std::string(64, 'a');
    f.md5 = std::string(32, 'b');
    f.destination = "/tmp/out/" + std::string(name);
    ASSERT_EQ(report.addFile(f), kOk);
  }
  DfxmlFile lost;  // of no volume given, not recovered, resident and sparse runs
  lost.record.driveLetter = 9;
  lost.record.sourceKind = kSourceFastNtfs;
  lost.record.fileSize = 30;
  std::snprintf(lost.record.name, sizeof lost.record.name, "x");
  lost.extentsKnown = true;
  // The runs join without a gap and add up to the file size: 10 resident bytes, then 20 sparse
  // ones from offset 10, make 30.
  lost.extents = {{0, 0, 10, FileExtent::kResident}, {10, 0, 20, FileExtent::kSparse}};
  lost.error = "Data error <cyclic redundancy check>";
  ASSERT_EQ(report.addFile(lost), kOk);
  EXPECT_FALSE(fs::exists(xml)) << "the report is put in place only when whole";
  ASSERT_EQ(report.finish(), kOk);
  EXPECT_FALSE(fs::exists(xml.string() + ".part"));

  // The parser turns entities back into characters, so the expected strings below are unescaped.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(xml.c_str()));
  const auto objects = doc.select_nodes("//fileobject");
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_STREQ(objects[0].node().child_value("filename"), "..\xEF\xBF\xBD/</filename><x>");
  EXPECT_STREQ(objects[4].node().child_value("error"), "Data error <cyclic redundancy check>");
  const fs::path schema = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/dfxml/dfxml.xsd";
  // GTEST_SKIP returns from the test body, so a check that must run without xmllint belongs above
  // this line.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0 || !fs::exists(schema))
    GTEST_SKIP() << "xmllint or the DFXML schema is missing: not validated";
  // The single quotes keep a path with spaces as one shell argument.
  const std::string cmd =
      "xmllint --noout --schema '" + schema.string() + "' '" + xml.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // A second report to the same path is refused before anything is written.
  DfxmlReport again;
  EXPECT_EQ(again.open(xml, "1.0", "", {}, {}), kFileExists);
}

}  // namespace
}  // namespace kestrune
