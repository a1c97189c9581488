// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "core/file_time.h"
#include "core/le.h"
#include "core/text.h"

namespace kestrune {
namespace {

TEST(Text, SanitizeFileNameNeverLeavesTheFolder) {
  struct Case { std::string in, out; } cases[] = {
      {"photo.jpg", "photo.jpg"},  {"../etc/passwd", ".._etc_passwd"}, {"..", "_.."},
      {".", "_."},                  {"", "unnamed"},                     {"a\x01" "b", "a_b"},
      {"a\\b", "a_b"},              {"bad\xff" "utf", "bad_utf"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << c.in;
  std::string longName(400, 'x');
  longName += ".jpg";
  std::string s = SanitizeFileName(longName);
  // The 404 bytes are cut to 255 from the middle of the name, not its end: 251 bytes remain for
  // the stem and 4 for the extension.
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.substr(s.size() - 4), ".jpg");
}

TEST(Text, Utf16AndOemNames) {
  // D83D DE00 is a surrogate pair and becomes one four-byte character; the lone DC00 becomes
  // U+FFFD. The closing 0 lies outside the 6 units passed.
  const char16_t units[] = {u'R', 0x00E9, u's', 0xD83D, 0xDE00, 0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(units, 6), "R\xC3\xA9s\xF0\x9F\x98\x80\xEF\xBF\xBD");
  const uint8_t oem[] = {'C', 0x82, 'T', 0xE1};  // CP437: é and ß
  EXPECT_EQ(OemToUtf8(oem, 4), "C\xC3\xA9T\xC3\x9F");
  char field[6];
  // "ab" and one é take 4 bytes; a second é and the terminator would need 7, so it is dropped
  // whole.
  CopyNameField(field, sizeof field, "ab\xC3\xA9\xC3\xA9");  // cut before a split é
  EXPECT_STREQ(field, "ab\xC3\xA9");
}

TEST(FileTime, RoundTripsCivilTimes) {
  CivilTime t{2021, 3, 14, 15, 9, 26, 500};
  uint64_t ft = CivilToFileTime(t);
  // File times count 100 ns units, so 500 ms adds 5,000,000.
  EXPECT_EQ(ft, UnixToFileTime(1615734566) + 5000000);
  CivilTime back = FileTimeToCivil(ft);
  EXPECT_EQ(back.year, 2021);
  EXPECT_EQ(back.day, 14);
  EXPECT_EQ(back.millisecond, 500);
  // 2021 has no 29 February; an impossible date gives 0.
  EXPECT_EQ(CivilToFileTime({2021, 2, 29, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(CivilToFileTime({2020, 2, 29, 0, 0, 0, 0}) != 0, true);
}

TEST(Le, ReadsOutsideTheSpanAreZero) {
  const uint8_t b[] = {1, 2, 3};
  Bytes s(b, 3);
  EXPECT_EQ(le16(s, 1), 0x0302);
  EXPECT_EQ(le32(s, 0), 0u);
  // SIZE_MAX + 2 wraps round to 1, so a plain offset-plus-size comparison would wrongly accept
  // this read.
  EXPECT_EQ(le16(s, SIZE_MAX), 0u);
  EXPECT_FALSE(Fits(s, 2, SIZE_MAX));
}

}  // namespace
}  // namespace kestrune
