// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/categories.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text.h"

namespace kestrune {
namespace {

FoundFile Named(const char* name) {
  FoundFile f{};
  CopyNameField(f.name, sizeof f.name, name);
  return f;
}

TEST(Categories, CategoryOfAName) {
  struct Case {
    const char* name;
    const char* category;
  } cases[] = {
      {"IMG_0001.JPG", "photo"},
      {"clip.rm", "audio"},  // audio is tested before video
      {"movie.MKV", "video"},
      {"notes.log", "others"},
      {"DATA", "others"},
      {"a.tar.gz", "archive"},
      {"report.accdb", "document"},
      {"x.if", "photo"},  // in "gif"
      {"trailing.", "others"},
      {".hidden", "others"},
      // One kind for a name, whether a file system or the carving named the file.
      {"dvd.mpg", "video"},
      {"clip.mpeg", "video"},
      {"store.sqlite", "document"},
      {"123.db", "document"},
      {"123.odt", "document"},
      {"123.ods", "document"},
      {"123.odp", "document"},
      {"123.odg", "document"},
      {"123.zip", "archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(categoryOf(c.name), c.category) << c.name;
}

TEST(Categories, GroupsByNormalisedType) {
  FileTypeGroups g =
      groupByType({Named("IMG_0001.JPEG"), Named("a.jpg"), Named("Report.DOCX"), Named("b.doc"),
                   Named("DATA"), Named("page.htm"), Named("t.TIFF"), Named("s.scr")});
  ASSERT_EQ(g.count("jpg"), 1u);
  EXPECT_EQ(g["jpg"].size(), 2u);
  EXPECT_STREQ(g["jpg"][0].name, "IMG_0001.JPEG");  // input order kept
  EXPECT_EQ(g["doc"].size(), 2u);
  EXPECT_EQ(g["unknown"].size(), 1u);
  EXPECT_EQ(g["html"].size(), 1u);
  EXPECT_EQ(g["tif"].size(), 1u);
  EXPECT_EQ(g["pcx"].size(), 1u);
  EXPECT_EQ(g.size(), 6u);
  // Extensions that one start-page option names are one type.
  EXPECT_EQ(NormalisedType("dvd.mpg"), "mpeg");
  EXPECT_EQ(NormalisedType("a.sqlite"), "db");
  EXPECT_EQ(NormalisedType("a.odg"), "odp");
}

TEST(Categories, TypePattern) {
  const std::string all = typePattern({});
  EXPECT_EQ(all, std::string(kPhotoList) + "|" + kAudioList + "|" + kVideoList + "|" +
                     kDocumentList + "|" + kArchiveList);
  // Only the type names reach the pattern, not the numbers beside them, and jpeg stays apart from
  // jpg here.
  EXPECT_EQ(typePattern({{"jpg", 1}, {"jpeg", 1}, {"other", 7}}), "*.jpg|*.jpeg|*.other");
  // The known list holds every category list; its order does not change membership.
  for (const char* list : {kPhotoList, kAudioList, kVideoList, kDocumentList, kArchiveList})
    EXPECT_NE(KnownExtensions().find(list), std::string::npos);
  // Carved text (csv, json beside txt, xml and html) is a document.
  EXPECT_EQ(std::string(kDocumentList).substr(std::strlen(kDocumentList) - 20),
            "*.accdb|*.csv|*.json");
  for (const char* text : {"a.txt", "a.csv", "a.json", "a.xml", "a.html"})
    EXPECT_EQ(categoryOf(text), "document") << text;
}

}  // namespace
}  // namespace kestrune
