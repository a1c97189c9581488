// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS volume made by mkntfs and ntfs-3g (ntfs_deleted.img), patched into a hostile one:
// deleted files named "../a.txt" and with "/" and a control character, two deleted files of
// one name in one folder, a folder pair whose parent references form a cycle, a file that is
// its own parent. Recovering it through kestrune-cli must end, stay inside the chosen folder
// and give every file a name of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "hardening/cli_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  return Le16(p) | (uint32_t{Le16(p + 2)} << 16);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// One FILE record of the image, with its sector fixups undone while it is patched.
struct Record {
  uint8_t* p;
  uint32_t number;
  uint16_t usn;
};

class NtfsImage {
 public:
  explicit NtfsImage(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {
    const uint64_t step = 1024;  // every record of this image is 1 KiB, cluster aligned
    for (uint64_t o = 0; o + step <= b_.size(); o += step) {
      uint8_t* r = &b_[o];
      if (std::memcmp(r, "FILE", 4) != 0) continue;
      const uint16_t usa = Le16(r + 4), count = Le16(r + 6);
      if (usa + 2u * count > 1024 || count != 3) continue;
      Record rec{r, Le32(r + 0x2C), Le16(r + usa)};
      for (uint16_t i = 1; i < count; ++i) Put16(r + i * 512 - 2, Le16(r + usa + 2 * i));
      records_.push_back(rec);
    }
  }
  // Puts the fixups back and returns the image.
  std::vector<uint8_t>& bytes() {
    for (Record& rec : records_) {
      const uint16_t usa = Le16(rec.p + 4);
      for (uint16_t i = 1; i < 3; ++i) {
        Put16(rec.p + usa + 2 * i, Le16(rec.p + i * 512 - 2));
        Put16(rec.p + i * 512 - 2, rec.usn);
      }
    }
    records_.clear();
    return b_;
  }

  // Every resident $FILE_NAME value (its first byte) of every record named `name`.
  std::vector<std::pair<Record*, uint8_t*>> fileNames(const std::u16string& name) {
    std::vector<std::pair<Record*, uint8_t*>> out;
    for (Record& rec : records_)
      for (uint8_t* v : fileNameValues(rec))
        if (NameOf(v) == name) out.emplace_back(&rec, v);
    return out;
  }
  std::vector<uint8_t*> fileNameValues(Record& rec) {
    std::vector<uint8_t*> out;
    for (uint32_t a = Le16(rec.p + 0x14); a + 24 <= 1024;) {
      const uint32_t type = Le32(rec.p + a), len = Le32(rec.p + a + 4);
      if (type == 0xFFFFFFFF || len < 24 || a + len > 1024) break;
      if (type == 0x30 && rec.p[a + 8] == 0) {
        const uint16_t off = Le16(rec.p + a + 0x14);
        if (a + off + 0x42 <= a + len) out.push_back(rec.p + a + off);
      }
      a += len;
    }
    return out;
  }
  static std::u16string NameOf(const uint8_t* v) {
    std::u16string n;
    for (int i = 0; i < v[0x40]; ++i) n += static_cast<char16_t>(Le16(v + 0x42 + 2 * i));
    return n;
  }
  // Renames in place; the new name may not be longer.
  static void Rename(uint8_t* v, const std::u16string& to) {
    v[0x40] = static_cast<uint8_t>(to.size());
    for (size_t i = 0; i < to.size(); ++i) Put16(v + 0x42 + 2 * i, to[i]);
  }
  static void SetParent(uint8_t* v, uint32_t record, uint16_t sequence) {
    std::memset(v, 0, 8);
    Put16(v, static_cast<uint16_t>(record));
    Put16(v + 2, static_cast<uint16_t>(record >> 16));
    Put16(v + 6, sequence);
  }
  static uint16_t Sequence(const Record& r) { return Le16(r.p + 0x10); }

 private:
  std::vector<uint8_t> b_;
  std::vector<Record> records_;
};

std::u16string U16(const char* s) {
  return std::u16string(s, s + std::strlen(s));
}

TEST(HostileNtfs, RecoveryEndsStaysInsideItsFolderAndNamesEveryFileApart) {
  auto fixture = test::Fixture("ntfs_deleted.img");
  if (fixture.empty()) GTEST_SKIP() << "fixture ntfs_deleted.img not made";
  // The planted files by content hash, from the fixture's manifest ("state|path|size|sha").
  std::set<std::string> wanted;
  {
    std::istringstream in(test::ReadText(test::Fixture("ntfs_deleted.img.manifest")));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("deleted|", 0) == 0) wanted.insert(line.substr(line.rfind('|') + 1));
  }
  ASSERT_GE(wanted.size(), 5u);

  test::ScratchDir dir("hostile-ntfs");
  const fs::path image = dir.path() / "hostile.img";
  NtfsImage v(test::ReadWholeFile(fixture));
  auto only = [&](const char* name) {
    auto found = v.fileNames(U16(name));
    EXPECT_FALSE(found.empty()) << "no record named " << name;
    return found;
  };
  for (auto [rec, fn] : only("tiny.txt")) NtfsImage::Rename(fn, U16("../a.txt"));
  for (auto [rec, fn] : only("report.txt"))
    NtfsImage::Rename(fn,
                      u"a/b\x01"
                      u"cd.txt");
  for (auto [rec, fn] : only("root_blob.bin")) NtfsImage::Rename(fn, U16("frag.bin"));
  // Docs and Inner each become the other's parent; orphan.bin its own.
  auto docs = only("Docs"), inner = only("Inner"), orphan = only("orphan.bin");
  ASSERT_FALSE(docs.empty() || inner.empty() || orphan.empty());
  for (auto [rec, fn] : docs)
    NtfsImage::SetParent(fn, inner[0].first->number, NtfsImage::Sequence(*inner[0].first));
  for (auto [rec, fn] : inner)
    NtfsImage::SetParent(fn, docs[0].first->number, NtfsImage::Sequence(*docs[0].first));
  for (auto [rec, fn] : orphan) NtfsImage::SetParent(fn, rec->number, NtfsImage::Sequence(*rec));
  test::WriteWholeFile(image, v.bytes());

  for (const char* mode : {"--deleted", "--formatted"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir.path() / (std::string("out") + mode);
    test::CliResult r =
        test::RunCliIn(dir.path() / "work",
                       std::string("recover --fresh ") + mode + " " + test::Quote(image) +
                           " --types photo,audio,video,document,archive,other"
                           " --to " +
                           test::Quote(out),
                       180);
    ASSERT_NE(r.exitCode, 137) << "recovery did not end within 180 s";
    ASSERT_NE(r.exitCode, -1) << "ended by a signal\n" << r.err;
    ASSERT_TRUE(fs::is_directory(out)) << r.out << r.err;
    std::map<std::string, std::set<fs::path>> byHash;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      for (unsigned char c : e.path().filename().string())
        EXPECT_GE(c, 0x20) << "control byte in " << e.path();
      if (e.is_regular_file()) byHash[test::Sha256(e.path())].insert(e.path());
    }
    for (const std::string& sha : wanted) EXPECT_TRUE(byHash.count(sha)) << sha << "\n" << r.out;
  }
  // The listing of the same volume: valid JSON, and no control bytes sent to a terminal.
  const std::string args = "scan --resume --deleted " + test::Quote(image) +
                           " --types photo,audio,video,document,archive,other";
  test::CliResult json = test::RunCliIn(dir.path() / "work", args + " --json", 120);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NO_THROW(nlohmann::json::parse(json.out)) << json.out;
  test::CliResult text = test::RunCliIn(dir.path() / "work", args, 120);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (unsigned char c : text.out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int{c};
  EXPECT_NE(text.out.find("a/b\\x01cd.txt"), std::string::npos) << text.out;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string top = fs::relative(e.path(), dir.path()).begin()->string();
    EXPECT_TRUE(top == "hostile.img" || top == "work" || top.rfind("out--", 0) == 0)
        << "written outside the destination: " << e.path();
  }
  for (fs::path p = dir.path(); p != p.parent_path(); p = p.parent_path())
    EXPECT_FALSE(fs::exists(p / "a.txt")) << p;
}

}  // namespace
}  // namespace kestrune
