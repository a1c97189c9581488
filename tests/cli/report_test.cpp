// SPDX-License-Identifier: GPL-3.0-or-later
// recover --report and --keep-folders through kestrune-cli on real-tool images: the DFXML
// report validates against the schema, and every recovered file's byte runs, read from the
// image, and its digests are the file that was written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>

#include "core/hash.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The DFXML schema is kept with the test fixtures; KESTRUNE_DFXML_SCHEMA names
// another copy.
fs::path SchemaPath() {
  // The variable wins over the fixture copy. Neither path is checked here; the caller tests that
  // the file exists.
  if (const char* s = std::getenv("KESTRUNE_DFXML_SCHEMA")) return s;
  return fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/dfxml/dfxml.xsd";
}

// Asks the shell to look the program up on the PATH without running it; status 0 means that it was
// found.
bool HaveXmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

std::string Sha256Of(const std::vector<uint8_t>& b) {
  FileDigests d;
  d.update(b.data(), b.size());
  return d.sha256Hex();
}

std::string Md5Of(const std::vector<uint8_t>& b) {
  FileDigests d;
  d.update(b.data(), b.size());
  return d.md5Hex();
}

// Reads a stretch of the image to compare with part of a recovered file.
std::vector<uint8_t> ReadAt(const fs::path& image, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> out(len);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
  // Shrinks the buffer to what was really read. A run reaching past the end of the image then
  // differs in length from the expected part, where zeros left in the buffer could have matched
  // it.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// "state<TAB or |>path<sep>size<sep>sha256[<sep>more]" lines of the fixture's manifest, for
// one state.
std::set<std::string> ManifestSums(const fs::path& manifest, const std::string& state) {
  std::set<std::string> out;
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    // Brings both manifest styles to one separator, so a single split serves them.
    for (char& c : line)
      if (c == '|') c = '\t';
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      // With no further tab, `tab` is npos, which as a count means the rest of the line. For
      // "old\ta.txt", the first round takes 3 characters from 0 and the second everything from 4.
      fields.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() >= 4 && fields[0] == state) out.insert(fields[3]);
  }
  return out;
}

class Report : public ::testing::Test {
 protected:
  // Sends errors to the same file as the normal output, so Output() shows both and the message
  // checks need not know which stream was used.
  int Cli(const std::string& args) {
    const std::string cmd = "XDG_DATA_HOME='" + (dir_.path() / "data").string() + "' '" KESTRUNE_CLI
                            "' " + args + " >'" + (dir_.path() / "out.txt").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The text of the latest Cli call; the next one overwrites it.
  std::string Output() {
    auto b = test::ReadWholeFile(dir_.path() / "out.txt");
    return std::string(b.begin(), b.end());
  }
  test::ScratchDir dir_{"report"};
};

TEST_F(Report, ByteRunsAndDigestsAreTheRecoveredFiles) {
  struct Case {
    const char* image;
    const char* options;
    const char* state;  // manifest lines whose files must be in the report, recovered
    bool keepFolders;
  } cases[] = {
      {"fat16_lfn.img", "--deleted", "deleted", true},
      {"fat32_card.img", "--deleted", "deleted", false},
      {"ntfs_deleted.img", "--deleted", "deleted", true},
      // The complete scan adds files of earlier file systems and carved ones.
      {"fat32_reformat_same.img", "", "lost", false},
      {"ntfs_deleted.img", "--fresh", "deleted", false},
      {"carving/image.img", "--fresh", nullptr, false},  // carved: one run from the first sector
      {"fat16_fragments.img", "--deleted", "deleted", false},  // fragments placed by elimination
      {"exfat_card.img", "--deleted", "deleted", true},
      {"exfat_reformat.img", "", "old", false},
      {"ntfs_streams.img", "--deleted", "deleted", false},  // named streams, sparse and resident
      {"ntfs_2m_cluster.img", "--deleted", "deleted", false},
      {"ntfs_reformat.img", "", "old", false},        // records of the MFT formatted over
      {"fat_names.img", "--deleted", nullptr, true},  // one file overwritten by a live one
      // ext: maps from the inode (ext2), from the journal's copies (ext4, ext3), then the sweep.
      {"ext2_1k.img", "--deleted", "deleted", true},
      {"ext4_later.img", "--deleted", "deleted", true},
      {"ext3_later.img", "--fresh", "deleted", false},
  };
  const bool validate = HaveXmllint() && fs::exists(SchemaPath());
  if (!validate) std::printf("  xmllint or the DFXML schema is missing: reports not validated\n");
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.options);
    const fs::path image = test::Fixture(c.image);
    if (image.empty()) {
      std::printf("  %s was not made here (its tool is missing), not checked\n", c.image);
      continue;
    }
    ++checked;
    const fs::path to = dir_.path() / "out";
    const fs::path xml = dir_.path() / "report.xml";
    fs::remove_all(to);
    fs::remove(xml);
    ASSERT_EQ(Cli("recover '" + image.string() + "' --to '" + to.string() + "' " + c.options +
                  " --types photo,audio,video,document,archive,other --report '" + xml.string() +
                  "'" + (c.keepFolders ? " --keep-folders" : "")),
              0)
        << Output();
    if (validate) {
      const std::string cmd = "xmllint --noout --schema '" + SchemaPath().string() + "' '" +
                              xml.string() + "' >'" + (dir_.path() / "lint.txt").string() +
                              "' 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << Output() << [&] {
        auto b = test::ReadWholeFile(dir_.path() / "lint.txt");
        return std::string(b.begin(), b.end());
      }();
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml.c_str()));
    const pugi::xml_node root = doc.child("dfxml");
    EXPECT_EQ(std::string(root.child("source").child_value("image_filename")), image.string());
    std::set<std::string> reported, written;
    size_t objects = 0;
    for (const pugi::xpath_node& n : root.select_nodes("//fileobject")) {
      const pugi::xml_node obj = n.node();
      ++objects;
      const std::string name = obj.child_value("filename");
      SCOPED_TRACE(name);
      ASSERT_STREQ(obj.child_value("kestrune:recovered"), "1") << obj.child_value("error");
      const fs::path dest = obj.child_value("kestrune:destination");
      ASSERT_EQ(dest.string().rfind(to.string() + "/", 0), 0u) << dest;
      if (c.keepFolders) {
        // Under its own folders (the name itself may have been cut to fit).
        EXPECT_EQ(dest.parent_path(), (to / name).parent_path());
      }
      const std::vector<uint8_t> bytes = test::ReadWholeFile(dest);
      EXPECT_EQ(std::to_string(bytes.size()), obj.child_value("filesize"));
      // NTFS keeps a fourth time, the record's change, and names the record.
      const bool ntfs = std::string(obj.attribute("kestrune:fs").value()) == "NTFS";
      EXPECT_EQ(*obj.child_value("ctime") != 0, ntfs);
      // An NTFS file's MFT record, a FAT file's directory entry.
      const std::string fs = obj.attribute("kestrune:fs").value();
      if (ntfs ||
          (fs == "FAT" && std::string(obj.attribute("kestrune:found").value()) == "deleted")) {
        EXPECT_NE(*obj.child_value("inode"), 0);
      }
      EXPECT_EQ(obj.child("kestrune:overwritten") ? std::string("1") : std::string(),
                name.find("~kickoff") != std::string::npos ? "1" : "")
          << obj.child_value("kestrune:overwritten");
      std::map<std::string, std::string> sums;
      for (pugi::xml_node h : obj.children("hashdigest"))
        sums[h.attribute("type").value()] = h.child_value();
      EXPECT_EQ(sums["sha256"], Sha256Of(bytes));
      EXPECT_EQ(sums["md5"], Md5Of(bytes));
      // The runs cover the file in order, and each placed run is the file's bytes there.
      uint64_t covered = 0;
      for (pugi::xml_node run : obj.child("byte_runs").children("byte_run")) {
        const uint64_t at = run.attribute("file_offset").as_ullong();
        const uint64_t len = run.attribute("len").as_ullong();
        ASSERT_EQ(at, covered);
        ASSERT_LE(at + len, bytes.size());
        const std::vector<uint8_t> part(bytes.begin() + static_cast<ptrdiff_t>(at),
                                        bytes.begin() + static_cast<ptrdiff_t>(at + len));
        if (run.attribute("img_offset")) {
          EXPECT_EQ(ReadAt(image, run.attribute("img_offset").as_ullong(), len), part)
              << "run at file offset " << at;
        } else if (std::string(run.attribute("fill").value()) == "0") {
          EXPECT_EQ(part, std::vector<uint8_t>(len, 0));
        } else {
          EXPECT_STREQ(run.attribute("type").value(), "resident");
        }
        covered += len;
      }
      EXPECT_EQ(covered, bytes.size()) << "the byte runs do not cover the file";
      reported.insert(dest.string());
      written.insert(sums["sha256"]);
    }
    EXPECT_GT(objects, 0u);
    // Every file in the destination is in the report, and every planted file is among them.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(to)) {
      if (!e.is_regular_file()) continue;
      ++files;
      EXPECT_TRUE(reported.count(e.path().string())) << e.path() << " is not in the report";
    }
    EXPECT_EQ(files, reported.size());
    if (!c.state) continue;
    const fs::path manifest = test::Fixture(std::string(c.image) + ".manifest");
    for (const std::string& sha : ManifestSums(manifest, c.state))
      EXPECT_TRUE(written.count(sha)) << "a " << c.state << " file of the manifest is not reported";
  }
  if (checked == 0) GTEST_SKIP() << "no fixture image was made here";
}

TEST_F(Report, AnExistingReportIsNeverReplaced) {
  const fs::path image = test::Fixture("fat16_lfn.img");
  if (image.empty()) GTEST_SKIP() << "fat16_lfn.img was not made here";
  const fs::path xml = dir_.path() / "report.xml";
  // Known content, so that both replacing the file and adding to it would show below.
  test::WriteWholeFile(xml, {'k', 'e', 'e', 'p'});
  EXPECT_NE(Cli("recover '" + image.string() + "' --deleted --to '" +
                (dir_.path() / "out").string() + "' --report '" + xml.string() + "'"),
            0);
  EXPECT_NE(Output().find("report"), std::string::npos) << Output();
  EXPECT_EQ(test::ReadWholeFile(xml), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // Nothing is recovered when the report cannot be written.
  std::error_code ec;
  // The folder may never have been made. With an error code the iterator then becomes the end
  // iterator instead of throwing, and the loop has nothing to check.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "out", ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(Report, AReportOnTheScannedDeviceIsRefusedBeforeAnythingIsWritten) {
  const fs::path img = dir_.path() / "ext.img", mnt = dir_.path() / "mnt";
  fs::create_directories(mnt);
  // A small real file system in a file, to be attached as a device, so the test touches no disk of
  // the machine.
  ASSERT_EQ(std::system(("truncate -s 32M '" + img.string() + "' && mkfs.ext4 -q -F '" +
                         img.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  FILE* p = popen(("losetup -f --show '" + img.string() + "' 2>/dev/null").c_str(), "r");
  char dev[64] = {};
  if (!p || !fgets(dev, sizeof dev, p)) {
    if (p) pclose(p);
    GTEST_SKIP() << "no loop device here";
  }
  pclose(p);
  std::string device(dev);
  device.erase(device.find_last_not_of('\n') + 1);
  if (std::system(("mount '" + device + "' '" + mnt.string() + "' 2>/dev/null").c_str()) != 0) {
    // Releases the loop device, which would otherwise stay attached after the test.
    std::system(("losetup -d " + device).c_str());
    GTEST_SKIP() << "mounting ext4 is not allowed here";
  }
  // The files would go elsewhere; only the report would land on the scanned device.
  const int rc = Cli("recover " + device + " --to '" + (dir_.path() / "out").string() +
                     "' --report '" + (mnt / "report.xml").string() + "'");
  // Looks for the unfinished .part file too, since even a report begun and given up would have
  // written to the device. It must be asked before umount hides the files.
  const bool written = fs::exists(mnt / "report.xml") || fs::exists(mnt / "report.xml.part");
  // Comes before the checks, so a failing one can't leave the file system mounted.
  std::system(("umount '" + mnt.string() + "'; losetup -d " + device).c_str());
  EXPECT_EQ(rc, 2) << Output();
  EXPECT_NE(Output().find("on the device being recovered from"), std::string::npos) << Output();
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace kestrune
