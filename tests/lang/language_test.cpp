// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lang/display_text.h"
#include "lang/ini_file.h"
#include "lang/language_manager.h"
#include "core/file_time.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends and byte order marks as given. An existing file is replaced, which
// lets a test write the same settings path again and again.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p) {
  auto b = test::ReadWholeFile(p);
  return std::string(b.begin(), b.end());
}

// Runs the reading steps in order: bytes to text, text to sections, section to map. A missing key
// and an empty text both give "", and only `present` tells them apart.
std::string Lookup(const std::string& text, const std::string& section, const std::string& key,
                   bool* present = nullptr) {
  for (const IniSection& s : ParseIni(DecodeIniBytes(text))) {
    if (s.name != section) continue;
    // The first section of that name decides, because both outcomes return from inside the loop. A
    // later section with the same name is not looked at, even when the key is missing here.
    auto map = FirstWins(s);
    auto it = map.find(key);
    if (present) *present = it != map.end();
    return it == map.end() ? "" : it->second;
  }
  if (present) *present = false;
  return "";
}

TEST(Ini, LineRules) {
  // The line ends are mixed on purpose: MSG0101 ends in \r\n and must come back as "a=b=c",
  // without the carriage return.
  const std::string file =
      "orphan=before any section\n"
      "[Messages]\r\n"
      "MSG0101=a=b=c\r\n"
      " MSG0102 = padded \n"
      "MSG0103=first\n"
      "MSG0103=second\n"
      "MSG0104=\n"
      "no equals sign\n"
      "\n"
      "[Other]\n"
      "k=v\n"
      "[Messages]\n"
      "MSG0105=from a repeated section\n";
  // `present` is needed because "" is expected for two reasons: MSG0104 is there with an empty
  // text, while MSG0102 without its spaces is not there at all.
  struct Case {
    const char* section;
    const char* key;
    const char* text;
    bool present;
  } cases[] = {
      {"Messages", "MSG0101", "a=b=c", true},       // first "=" splits
      {"Messages", " MSG0102 ", " padded ", true},  // nothing is trimmed
      {"Messages", "MSG0102", "", false},
      {"Messages", "MSG0103", "first", true},  // the first of equal keys wins
      {"Messages", "MSG0104", "", true},       // empty text allowed
      {"Messages", "no equals sign", "no equals sign", true},
      {"Messages", "MSG0105", "", false},  // a repeated section is not read
      {"Messages", "orphan", "", false},
      {"Other", "k", "v", true},
      {"Missing", "k", "", false},
  };
  for (const auto& c : cases) {
    bool present = false;
    EXPECT_EQ(Lookup(file, c.section, c.key, &present), c.text) << c.section << "/" << c.key;
    EXPECT_EQ(present, c.present) << c.section << "/" << c.key;
  }
}

TEST(Ini, ByteOrderMarks) {
  EXPECT_EQ(Lookup("\xEF\xBB\xBF[S]\nk=v\n", "S", "k"), "v");
  // UTF-16LE with a BOM, as the profile functions may write it: "[S]\r\nk=\u00e9\r\n".
  const char16_t units[] = u"[S]\r\nk=\u00e9\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Going through std::u16string stops at the terminating zero of the array, which would otherwise
  // be encoded as one more character.
  for (char16_t u : std::u16string(units)) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xFF);
  }
  EXPECT_EQ(Lookup(le, "S", "k"), "\xC3\xA9");
  EXPECT_EQ(Lookup(be, "S", "k"), "\xC3\xA9");
  // The cut takes the second byte of the final \n (0A 00), so a lone 0A remains at the end and
  // must not disturb the value before it.
  EXPECT_EQ(Lookup(le.substr(0, le.size() - 1), "S", "k"), "\xC3\xA9");  // odd byte dropped
}

// An existing key is replaced in place, and of two equal keys only the first, the one a reader
// uses. A new key goes after the last filled line of its section, before the blank line. A missing
// section is added at the end, after a line break if the text lacked one.
TEST(Ini, SetValueKeepsTheRest) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "[DefaultLanguage]\nDefault=K\n"},
      {"[DefaultLanguage]\nDefault=English\n[Languages]\nEnglish=English\n",
       "[DefaultLanguage]\nDefault=K\n[Languages]\nEnglish=English\n"},
      {"; mine\n[Languages]\nA=a\n\n[DefaultLanguage]\nOther=1\n\n[X]\nx=1\n",
       "; mine\n[Languages]\nA=a\n\n[DefaultLanguage]\nOther=1\nDefault=K\n\n[X]\nx=1\n"},
      {"[Languages]\nA=a", "[Languages]\nA=a\n[DefaultLanguage]\nDefault=K\n"},
      {"[DefaultLanguage]\nDefault=a\nDefault=b\n", "[DefaultLanguage]\nDefault=K\nDefault=b\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetIniValue(c.before, "DefaultLanguage", "Default", "K"), c.after) << c.before;
}

// A data folder with two languages and a path for the user's settings. Neither config.ini exists
// at first: a test writes the one it needs before it builds its table. GoogleTest makes a new
// fixture object for each test, so nothing carries over.
class LanguageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "share";
    // Only the path is set. Its folders do not exist yet, so saving a language has to create them.
    user_ = dir_.path() / "config" / "Kestrune" / "config.ini";
    Write(data_ / "Languages" / "English.ini",
          "[Messages]\nMSG0101=Hello\nMSG0802=%s found\n[MainWnd]\nBtnStart=Start\n");
    // German has fewer texts than English, and a different MSG0101, which shows which file a table
    // has read.
    Write(data_ / "Languages" / "Deutsch.ini", "[Messages]\nMSG0101=Hallo\n");
  }
  test::ScratchDir dir_{"lang"};
  fs::path data_, user_;
};

TEST_F(LanguageTable, NoSettingsMeansEnglish) {
  CLanguageManager table(data_.string(), user_.string());
  EXPECT_EQ(table.GetCurrentLanguage(), "English");
  // Two language files lie in the folder, yet the list is empty: it comes from the [Languages]
  // section of the settings, not from a look into the folder.
  EXPECT_TRUE(table.GetLanguages().empty());
  EXPECT_EQ(table.text("Messages", "MSG0101"), "Hello");
  EXPECT_EQ(table.text("Messages", "MSG9999"), "");
  EXPECT_EQ(table.text("Nowhere", "MSG0101"), "");
  // Bound by reference, so that the count below looks at the table's own map and would see an
  // entry added by a lookup.
  auto& messages = table.GetSection("Messages");
  EXPECT_EQ(CLanguageManager::Lookup(messages, "MSG0802"), "%s found");
  EXPECT_EQ(CLanguageManager::Lookup(messages, "MSG0000"), "");
  EXPECT_EQ(messages.count("MSG0000"), 0u);  // lookups never insert
  EXPECT_TRUE(table.GetSection("NewSection").empty());
}

TEST_F(LanguageTable, ShippedSettingsThenTheUsersOwn) {
  Write(data_ / "config.ini",
        "[DefaultLanguage]\nDefault=Deutsch\n[Languages]\nEnglish=English\nDeutsch=Deutsch\n");
  {
    // The block ends this table before `again` is built, so the choice of English can reach the
    // second one only through the file on disk.
    CLanguageManager table(data_.string(), user_.string());
    EXPECT_EQ(table.GetCurrentLanguage(), "Deutsch");
    EXPECT_EQ(table.text("Messages", "MSG0101"), "Hallo");
    ASSERT_EQ(table.GetLanguages().size(), 2u);
    EXPECT_EQ(table.GetLanguages()[1], (std::pair<std::string, std::string>{"Deutsch", "Deutsch"}));

    table.SetLanguage("English");
    EXPECT_EQ(table.GetCurrentLanguage(), "English");
    EXPECT_EQ(table.text("Messages", "MSG0101"), "Hello");
    // The user's file holds only the choice made. The list of languages is not copied into it, so
    // it keeps following the shipped file.
    EXPECT_EQ(Read(user_), "[DefaultLanguage]\nDefault=English\n");
    EXPECT_NE(Read(data_ / "config.ini").find("Default=Deutsch"),
              std::string::npos);                // shipped untouched
    EXPECT_EQ(table.GetLanguages().size(), 2u);  // the list still comes from the shipped file
  }
  // Both settings files now name a default, Deutsch in the shipped one and English in the user's,
  // and the user's wins.
  CLanguageManager again(data_.string(), user_.string());
  EXPECT_EQ(again.GetCurrentLanguage(), "English");
}

TEST_F(LanguageTable, MissingOrUnsafeLanguageLeavesTextsEmpty) {
  // This file lies exactly where Languages/../evil.ini leads, so a key joined to the folder
  // unchecked would find it and show "outside".
  Write(data_ / "evil.ini", "[Messages]\nMSG0101=outside\n");
  // The empty key is a case of its own: "Default=" with nothing after it gives no texts, while
  // having no settings at all means English.
  for (const char* key : {"Klingon", "../evil", "..", "", "Languages/English"}) {
    Write(user_, std::string("[DefaultLanguage]\nDefault=") + key + "\n");
    CLanguageManager table(data_.string(), user_.string());
    EXPECT_EQ(table.text("Messages", "MSG0101"), "") << key;
    EXPECT_TRUE(table.GetSection("Messages").empty()) << key;
  }
}

TEST_F(LanguageTable, UnwritableSettingsKeepTheOldLanguage) {
  // The settings "file" lies under a regular file, so it can never be created.
  Write(dir_.path() / "blocker", "x");
  CLanguageManager table(data_.string(), (dir_.path() / "blocker" / "config.ini").string());
  // Deutsch.ini exists and could be loaded, so only the failed save can stop the change. A regular
  // file in place of a folder stops root as well, which permission bits would not.
  table.SetLanguage("Deutsch");
  EXPECT_EQ(table.GetCurrentLanguage(), "English");
  EXPECT_EQ(table.text("Messages", "MSG0101"), "Hello");
  // Written as it stands, this key would put a second "Default=" line into the settings.
  table.SetLanguage("Bad\nDefault=Evil");  // never written
  EXPECT_EQ(table.GetCurrentLanguage(), "English");
}

// The values are taken in order, one for each conversion, and each conversion must suit the type
// of its value. If any of them does not, the whole text comes back unchanged.
TEST(Lang, FormatTextChecksEveryConversion) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // The values are 7, 9, 6 and 1. "%d %" shows the all-or-nothing rule: the first conversion fits,
  // but the lone percent sign leaves the text as "%d %" and not "7 %". "%#o" takes the second
  // value, and 9 in octal is 011.
  const Case withInts[] = {
      {"Processed %d of %d: %d ok, %d failed", "Processed 7 of 9: 6 ok, 1 failed"},
      {"%u/%u %X %o", "7/9 6 1"},
      {"%#x %#o %+d", "0x7 011 +6"},
      {"%5d|%-4d|%03d", "    7|9   |006"},
      {"%ld %lld %I64u %hd", "7 9 6 1"},  // length modifiers follow the value given
      {"only %d", "only 7"},              // a value may be left out
      {"100%% of %d", "100% of 7"},
      {"%d %d %d %d %d", "%d %d %d %d %d"},  // more conversions than values
      {"%s", "%s"},                          // a string from an integer: never
      {"%n", "%n"},
      {"%*d", "%*d"},
      {"%1$d", "%1$d"},
      {"%d %", "%d %"},
      {"%99999d", "%99999d"},
      {"%.600d", "%.600d"},
      {"%.d|%.3d", "7|009"},
      {"%c", "%c"},  // a character only from a character
      {"%f", "%f"},
      {"plain", "plain"},
  };
  for (const auto& c : withInts) EXPECT_EQ(FormatText(c.text, {7, 9u, 6, 1}), c.expected) << c.text;

  EXPECT_EQ(FormatText("Volume %c ...", {'E'}), "Volume E ...");
  EXPECT_EQ(FormatText("Volume %d ...", {uint16_t{3}}), "Volume 3 ...");
  EXPECT_EQ(FormatText("%s in %d files", {std::string("1.50 MB"), 30}), "1.50 MB in 30 files");
  // Width and precision work on strings as in printf: "ab" is padded on the left to six places,
  // "cd" on the right, and "xyz" is cut to two characters.
  EXPECT_EQ(FormatText("[%6s|%-6s|%.2s]", {"ab", "cd", "xyz"}), "[    ab|cd    |xy]");
  EXPECT_EQ(FormatText("%llu / %I64u", {uint64_t{1} << 40, uint64_t{5}}), "1099511627776 / 5");
  // The type of the value decides the sign, not the letter: read as signed, this number would
  // print as -1.
  EXPECT_EQ(FormatText("%d", {uint64_t{18446744073709551615ull}}), "18446744073709551615");
  EXPECT_EQ(FormatText("%.2f GB", {1.5}), "1.50 GB");
  EXPECT_EQ(FormatText("%s", {}), "%s");
  // The length has to come from the string_view; looking for a terminating zero would read past
  // the two bytes.
  const char embedded[] = {'a', 'b'};  // not NUL-terminated
  EXPECT_EQ(FormatText("<%s>", {std::string_view(embedded, 2)}), "<ab>");
}

// The seed is fixed, so a failing text comes up again on the next run. The percent sign stands
// three times in the alphabet to make conversions more frequent.
TEST(Lang, FormatTextSurvivesRandomTexts) {
  std::mt19937 rng(7);
  const char alphabet[] = "%%%dsucxXfSn.-+# 0123456789lhIjz*$";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths run from 0 to 23, and the "- 1" keeps the literal's terminating zero out of the
    // draw.
    for (size_t n = rng() % 24; n > 0; --n) text += alphabet[rng() % (sizeof alphabet - 1)];
    std::string out = FormatText(text, {1, "str", 'c', uint64_t{1} << 63});
    // Four values can fill at most four conversions, so the limit allows each of them 1100
    // characters beyond the text itself.
    EXPECT_LE(out.size(), text.size() + 4 * 1100) << text;
  }
}

TEST(Lang, FormatFileTimeIsUtc) {
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // later used only to tell an unset TZ from an empty one.
  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local conversion would change the day
  // The C library keeps the zone it has read, so tzset must follow each change of TZ, here and
  // after the restore.
  tzset();
  const uint64_t ft = CivilToFileTime(CivilTime{2016, 3, 7, 4, 5, 6, 0});
  EXPECT_EQ(FormatFileTime(ft), "2016-3-7 04:05:06");
  // In the zone set above this moment is already 13:59:59 on 1 January 2000. The trailing 999 is
  // dropped, not rounded up into the next second.
  EXPECT_EQ(FormatFileTime(CivilToFileTime(CivilTime{1999, 12, 31, 23, 59, 59, 999})),
            "1999-12-31 23:59:59");
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Lang, ModuleAndDataFolders) {
  const std::string dir = GetModuleDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(dir + "test_lang"));
  // The test's folder holds no Languages/, so the data folder is <prefix>/share/kestrune/.
  fs::path expected = fs::path(dir).parent_path().parent_path() / "share" / "kestrune";
  // The first parent_path above only strips the trailing slash and the second goes up one folder:
  // /p/bin/ gives /p/bin, then /p, and so /p/share/kestrune/.
  EXPECT_EQ(DataFolder(), expected.string() + "/");
}

TEST(Lang, UserSettingsFollowXdgConfigHome) {
  const char* home = getenv("HOME");
  const std::string savedHome = home ? home : "";
  // The trailing slash must not be doubled in the result.
  setenv("XDG_CONFIG_HOME", "/somewhere/cfg/", 1);
  EXPECT_EQ(UserSettingsPath(), "/somewhere/cfg/Kestrune/config.ini");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as XDG says
  // With the relative path ignored, the answer has to come from HOME, which is set to a known
  // value for that.
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(UserSettingsPath(), "/home/tester/.config/Kestrune/config.ini");
  unsetenv("XDG_CONFIG_HOME");
  if (home)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
}

// The shipped files: every message id the program uses, every control section, and the
// format ids fit the values the program passes.
TEST(Lang, ShippedEnglishFile) {
  // The source tree itself serves as the data folder, so the files checked are the ones in the
  // repository. The user's settings path lies in an empty scratch folder, so no personal choice of
  // language can interfere.
  const fs::path source = KESTRUNE_SOURCE_DIR;
  test::ScratchDir dir("shipped");
  CLanguageManager table(source.string(), (dir.path() / "config.ini").string());
  EXPECT_EQ(table.GetCurrentLanguage(), "English");
  ASSERT_FALSE(table.GetLanguages().empty());
  EXPECT_EQ(table.GetLanguages()[0].first, "English");

  // Kept by hand: an id newly used by the program is checked only once it is added here.
  const char* ids[] = {
      "MSG0101", "MSG0102", "MSG0103", "MSG0104", "MSG0201", "MSG0202", "MSG0203", "MSG0204",
      "MSG0205", "MSG0206", "MSG0207", "MSG0208", "MSG0211", "MSG0212", "MSG0213", "MSG0214",
      "MSG0216", "MSG0217", "MSG0218", "MSG0219", "MSG0220", "MSG0221", "MSG0301", "MSG0302",
      "MSG0303", "MSG0304", "MSG0305", "MSG0306", "MSG0401", "MSG0402", "MSG0403", "MSG0404",
      "MSG0405", "MSG0501", "MSG0502", "MSG0503", "MSG0504", "MSG0505", "MSG0701", "MSG0702",
      "MSG0704", "MSG0705", "MSG0706", "MSG0707", "MSG0708", "MSG0709", "MSG0801", "MSG0802",
      "MSG0803", "MSG0804", "MSG0805", "MSG0807", "MSG0808", "MSG0809", "MSG0810", "MSG0811",
      "MSG0812", "MSG0901", "MSG0902", "MSG0903", "MSG0904", "MSG0905", "MSG1101", "MSG1102",
      "MSG1103", "MSG1201", "MSG1202", "MSG1204", "MSG1205", "MSG1206", "MSG1207", "MSG1209",
      "MSG1219", "MSG1220", "MSG1221", "MSG1222", "MSG1223", "MSG1224", "MSG1225", "MSG1226",
      "MSG0703", "MSG1203"};  // the last two: the image stage texts of scan and collection
  for (const char* id : ids) {
    // A missing id gives "" just as an empty text does, so the one check below catches both.
    const std::string& t = table.text("Messages", id);
    EXPECT_FALSE(t.empty()) << id;
    // Written for Linux: no drive letters, no administrator accounts.
    EXPECT_EQ(t.find(":\\"), std::string::npos) << id;
    // The first letter is left out so that both spellings, with a capital and without, are found.
    EXPECT_EQ(t.find("dministrator"), std::string::npos) << id;
  }
  for (const char* section : {"MainWnd", "ScanWnd", "SearchProcessWnd", "RecoverProcessWnd",
                              "PreviewProcessWnd", "CreateImageWnd", "MessageBox", "MenuWnd"})
    EXPECT_FALSE(table.GetSection(section).empty()) << section;

  // FormatText returns the text unchanged when a conversion does not suit its value, so a result
  // that differs shows that the values fit. A text without placeholders would come back unchanged
  // too, and is reported separately.
  auto fits = [&](const char* id, std::initializer_list<FormatArg> args) {
    const std::string& t = table.text("Messages", id);
    EXPECT_NE(t.find('%'), std::string::npos) << id << " has no placeholder";
    EXPECT_NE(FormatText(t, args), t) << id;
  };
  // The types matter as much as the number of values: 'E' is accepted only by a character
  // conversion, and the uint16_t below only by an integer one.
  fits("MSG0701", {'E'});
  fits("MSG0702", {uint16_t{2}});
  fits("MSG1201", {'E'});
  fits("MSG1202", {uint16_t{2}});
  fits("MSG0802", {"{f 7}{c #316D1E}12{/c}{/f}"});
  // The order counts too: the size comes as a finished string and must be placed before the
  // number.
  fits("MSG0804", {"1.50 MB", 3});
  fits("MSG1102", {4, 5, 3, 1});
  fits("MSG1203", {"card.img"});
  for (const char* item :
       {"item_help", "item_language", "item_faq", "item_about", "item_support", "item_exit"})
    EXPECT_FALSE(table.text("MenuWnd", item).empty()) << item;
}

}  // namespace
}  // namespace kestrune
