// SPDX-License-Identifier: GPL-3.0-or-later
// Free names for recovered files whose names are already as long as a name can be.
#include <gtest/gtest.h>

#include <set>

#include "results/recovery_writer.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Asks UniquePath again and again for a free name beside one path whose file name is already 255
// bytes long, and creates each answer so that the next must differ. Every answer has to fit in 255
// bytes, keep its extension and pass this check, which looks at lead and continuation bytes only,
// so overlong forms and encoded surrogates pass too.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
    // A stray continuation byte gives n == 0, which would also stall the loop; the length test
    // keeps s[i + k] in range.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(FreeName, AMaximalNameStillGetsFreeNamesThatCanBeCreated) {
  test::ScratchDir dir("free-name");
  const std::string e2 = "\xC3\xA9";  // "é", two bytes
  struct Case {
    const char* what;
    std::string name;
    std::string ext;
  } cases[] = {
      {"ASCII with an extension", std::string(251, 'a') + ".jpg", ".jpg"},
      {"two-byte characters, odd room",
       "x" +
           [&] {
             // 1 + 125 * 2 + 4 = 255 bytes. The leading "x" puts character boundaries at odd
             // lengths, so shortening the 251-byte stem by an odd count splits an "é".
             std::string s;
             for (int i = 0; i < 125; ++i) s += e2;
             return s;
           }() +
           ".jpg",
       ".jpg"},
      {"no extension", std::string(255, 'b'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), 255u);
    std::set<std::string> made;
    std::string path = (dir.path() / c.name).string();
    // path stays the same; only the files written in earlier rounds force new names.
    for (int i = 0; i < 12; ++i) {
      const std::string free = UniquePath(path);
      const std::string file = fs::path(free).filename().string();
      EXPECT_LE(file.size(), 255u) << file;
      EXPECT_TRUE(file.ends_with(c.ext)) << file;
      EXPECT_TRUE(ValidUtf8(file)) << "cut inside a character: " << file;
      test::WriteWholeFile(free, {1});
      EXPECT_TRUE(fs::exists(free)) << "could not be created: " << file;
      EXPECT_TRUE(made.insert(free).second) << "given twice: " << file;
    }
  }
}

}  // namespace
}  // namespace kestrune
