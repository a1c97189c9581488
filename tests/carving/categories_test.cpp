// SPDX-License-Identifier: GPL-3.0-or-later
// File categories shared by the result tree, the collection and recovery (carved names
// are sorted by them).
#include <gtest/gtest.h>

#include <cstring>

#include "results/categories.h"

namespace kestrune {
namespace {

// Checks how a file name's extension decides its category, its type group and its search pattern.
// The tests build records with Named, which zeroes the record and copies at most one byte less
// than the field holds, so even an overlong name stays terminated.
FoundFile Named(const char* name) {
  FoundFile f{};
  std::strncpy(f.name, name, sizeof f.name - 1);
  return f;
}

TEST(Categories, CategoryOfNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_0001.JPEG", "photo"}, {"clip.rm", "audio"},   {"movie.MKV", "video"},
      {"123.doc", "document"},    {"a.tar.gz", "archive"}, {"notes.log", "others"},
      {"DATA", "others"},         {"x.if", "photo"},      {"12.mso07", "others"},
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(categoryOf(name), category) << name;
}

// JPEG and jpg share one key, as do DOCX with doc, and MIDI is filed under mid; within a group the
// input order is kept.
TEST(Categories, GroupsFoldAliases) {
  const std::vector<FoundFile> files = {Named("IMG_0001.JPEG"), Named("a.jpg"),
                                        Named("Report.DOCX"), Named("b.doc"), Named("DATA"),
                                        Named("song.MIDI")};
  const FileTypeGroups g = groupByType(files);
  ASSERT_EQ(g.count("jpg"), 1u);
  EXPECT_EQ(g.at("jpg").size(), 2u);
  EXPECT_STREQ(g.at("jpg")[0].name, "IMG_0001.JPEG");
  EXPECT_EQ(g.at("doc").size(), 2u);
  EXPECT_EQ(g.at(kNoExtensionType).size(), 1u);
  EXPECT_EQ(g.at("mid").size(), 1u);
}

// The counts 1, 2 and 9 leave no trace in the pattern; an empty selection yields the five category
// lists joined.
TEST(Categories, TypePattern) {
  EXPECT_EQ(typePattern({{"jpg", 1}, {"png", 2}, {"other", 9}}), "*.jpg|*.png|*.other");
  const std::string all = typePattern({});
  EXPECT_EQ(all, std::string(kPhotoList) + "|" + kAudioList + "|" + kVideoList + "|" +
                     kDocumentList + "|" + kArchiveList);
  // The same five lists as the empty pattern, but with documents ahead of video.
  EXPECT_EQ(KnownExtensions(), std::string(kPhotoList) + "|" + kAudioList + "|" + kDocumentList +
                                   "|" + kVideoList + "|" + kArchiveList);
}

}  // namespace
}  // namespace kestrune
