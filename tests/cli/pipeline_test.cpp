// SPDX-License-Identifier: GPL-3.0-or-later
// The whole job through kestrune-cli on images made by real tools: scan, collect and recover,
// then every planted lost file must be back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using test::Planted;

// "state<TAB or |>path<sep>size<sep>sha256" lines.
std::vector<Planted> ReadManifest(const fs::path& p) { return test::ReadManifestFile(p); }

// The CLI's data folder lies under the test's own scratch folder, so a later run in the same test,
// such as the one with --resume, works on the data folder that the earlier run used.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { data_ = dir_.path() / "data"; }

  // Runs kestrune-cli with its own data folder; returns the exit status.
  int Cli(const std::string& args, std::string* out = nullptr) {
    // Each run truncates out.txt and err.txt, so ReadErr() speaks only of the latest run and must
    // be read before the next Cli() call.
    auto log = dir_.path() / "out.txt";
    // args goes to the shell as it stands, so callers put their own quotes around paths.
    std::string cmd = "XDG_DATA_HOME='" + data_.string() + "' '" KESTRUNE_CLI "' " + args +
                      " >'" + log.string() + "' 2>'" + (dir_.path() / "err.txt").string() + "'";
    int status = std::system(cmd.c_str());
    if (out) {
      auto b = test::ReadWholeFile(log);
      out->assign(b.begin(), b.end());
    }
    // system() gives a wait status, not an exit code: an exit of 2 arrives as 0x200 on Linux and
    // is unpacked here. A shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns the digests of what landed in the folder, not the names, so a file counts as recovered
  // whatever it is called. Files with equal content share one entry.
  std::set<std::string> RecoverAll(const fs::path& image, const std::string& extra = "") {
    auto to = dir_.path() / "recovered";
    // Tests call this once per image with the same folder; files left from the previous image
    // would otherwise count for this one.
    fs::remove_all(to);
    std::string out;
    int rc = Cli("recover '" + image.string() + "' --to '" + to.string() +
                     "' --types photo,audio,video,document,archive,other --fresh " + extra,
                 &out);
    EXPECT_EQ(rc, 0) << out << ReadErr();
    std::set<std::string> sums;
    // sha256sum starts a line with 64 hex digits, then the name, so the first 64 characters are
    // the digest. The check thus does not lean on kestrune's own hashing.
    FILE* p = popen(("find '" + to.string() + "' -type f -exec sha256sum {} + 2>/dev/null").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) sums.insert(std::string(line).substr(0, 64));
    if (p) pclose(p);
    return sums;
  }

  std::string ReadErr() {
    auto b = test::ReadWholeFile(dir_.path() / "err.txt");
    return std::string(b.begin(), b.end());
  }

  // The check goes one way: each planted file in one of the given states must be among the
  // digests, while extra recovered files are accepted.
  void ExpectBack(const std::set<std::string>& sums, const std::vector<Planted>& planted,
                  std::initializer_list<const char*> states) {
    size_t expected = 0;
    for (const Planted& p : planted) {
      bool wanted = false;
      for (const char* s : states) wanted = wanted || p.state == s;
      if (!wanted) continue;
      ++expected;
      EXPECT_TRUE(sums.count(p.sha256)) << p.state << " " << p.path << " did not come back whole";
    }
    // Without this, a manifest that could not be read or a misspelt state would select nothing and
    // the test would pass having compared nothing.
    EXPECT_GT(expected, 0u);
  }

  test::ScratchDir dir_{"pipeline"};
  fs::path data_;
};

TEST_F(Pipeline, SampleCardGivesBackItsDeletedAndReformattedFiles) {
  auto img = dir_.path() / "sample-card.img";
  std::string cmd = "xz -dc '" KESTRUNE_SOURCE_DIR "/samples/sample-card.img.xz' > '" +
                    img.string() + "'";
  // The shell's status here is that of xz, so a missing tool or sample ends the test before an
  // incomplete image is scanned.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ExpectBack(RecoverAll(img), ReadManifest(KESTRUNE_SOURCE_DIR "/samples/sample-card.manifest"),
             {"deleted", "formatted"});
}

TEST_F(Pipeline, FileSystemImagesGiveBackTheirLostFiles) {
  struct Case {
    const char* image;
    std::initializer_list<const char*> states;
  } cases[] = {
      {"fat32_card.img", {"deleted"}},
      {"fat16_lfn.img", {"deleted"}},
      {"fat32_reformat_same.img", {"lost"}},
      {"ntfs_deleted.img", {"deleted"}},
      {"ntfs_as_fat32.img", {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto img = test::Fixture(c.image);
    auto manifest = test::Fixture(std::string(c.image) + ".manifest");
    // Only this image is passed over; the loop goes on, so one missing tool does not hide the
    // results of the other images.
    if (img.empty() || manifest.empty()) {
      std::printf("  %s was not made here (its tool is missing), not checked\n", c.image);
      continue;
    }
    ExpectBack(RecoverAll(img), ReadManifest(manifest), c.states);
  }
}

TEST_F(Pipeline, WholeDiskImageIsScannedPartitionByPartition) {
  auto img = test::Fixture("disk-mbr.img");
  if (img.empty()) GTEST_SKIP() << "disk-mbr.img was not made (sfdisk or mtools missing)";
  std::vector<Planted> planted;
  // This manifest has five columns split by white space, with the state last, so it is read here
  // and not by ReadManifest(). part and size are read only to step over their columns.
  std::ifstream in(test::Fixture("disk-mbr.manifest"));
  std::string part, path, size, sha, state;
  while (in >> part >> path >> size >> sha >> state) {
    Planted p;
    p.state = state;
    p.path = path;
    p.sha256 = sha;
    planted.push_back(p);
  }
  ExpectBack(RecoverAll(img, "--deleted"), planted, {"deleted", "deleted-folder"});

  std::string json;
  // RecoverAll() compares contents alone. The JSON listing adds what it cannot show: the folder a
  // file came from and the engine that found it.
  ASSERT_EQ(Cli("scan '" + img.string() + "' --deleted --types other --json", &json), 0);
  EXPECT_NE(json.find("\"folder\": \"docs/\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"engine\": \"fat-deleted\""), std::string::npos);
}

TEST_F(Pipeline, RawImageOfFilesIsCarvedByteExact) {
  auto img = test::Fixture("carving/image.img");
  if (img.empty()) GTEST_SKIP() << "the carving image was not made";
  auto sums = RecoverAll(img);
  std::ifstream in(test::Fixture("carving/manifest.txt"));
  std::string line;
  size_t exact = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sector, size, isExact, ext, name;
    f >> sector >> size >> isExact >> ext >> name;
    // Files not marked 1 are not required to come back whole, so they are neither looked up nor
    // counted in exact.
    if (isExact != "1") continue;
    ++exact;
    auto file = test::Fixture("carving/files/" + name);
    ASSERT_FALSE(file.empty()) << name;
    // The expected digest is taken from the source file itself, since the manifest fields read
    // here hold none.
    FILE* p = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    char buf[128] = {};
    if (p && fgets(buf, sizeof buf, p)) {
      EXPECT_TRUE(sums.count(std::string(buf).substr(0, 64))) << name << " was not carved byte-exact";
    }
    if (p) pclose(p);
  }
  EXPECT_GT(exact, 10u);
}

TEST_F(Pipeline, BadTargetsAndDestinationsAreRefusedClearly) {
  std::string out;
  EXPECT_NE(Cli("scan /nonexistent.img", &out), 0);
  EXPECT_NE(ReadErr().find("file not found"), std::string::npos);
  auto small = dir_.path() / "small.img";
  test::WriteWholeFile(small, std::vector<uint8_t>(4096, 0));
  // The file exists but is only 4096 bytes of zeros, so this refusal is about its content, unlike
  // the missing path above.
  EXPECT_NE(Cli("scan '" + small.string() + "' --deleted", &out), 0);
  auto file = dir_.path() / "plain-file";
  test::WriteWholeFile(file, {1, 2, 3});
  // The image is unusable too, so a non-zero status alone proves little; the "cannot write" text
  // below shows that the destination was the reason given.
  EXPECT_NE(Cli("recover '" + small.string() + "' --to '" + file.string() + "'", &out), 0);
  EXPECT_NE(ReadErr().find("cannot write"), std::string::npos);
}

TEST_F(Pipeline, CtrlCStopsCleanlyAndTheNextRunGoesOn) {
  // A large sparse image reads as zeros: long enough to be interrupted.
  auto img = dir_.path() / "big.img";
  ASSERT_EQ(std::system(("truncate -s 8G '" + img.string() + "'").c_str()), 0);
  auto out = dir_.path() / "interrupted.txt";
  // The scan uses the same data folder as Cli(), so the --resume run below can go on from it.
  // Ending with wait on the pid makes the scan's exit status that of the script.
  std::string cmd = "XDG_DATA_HOME='" + data_.string() + "' '" KESTRUNE_CLI "' scan '" +
                    img.string() + "' --fresh >'" + out.string() +
                    "' 2>/dev/null & pid=$!; sleep 1; kill -INT $pid; wait $pid";
  auto script = dir_.path() / "interrupt.sh";
  // The command is already full of single quotes; running it from a file avoids quoting it a
  // second time.
  std::ofstream(script) << cmd << "\n";
  int status = std::system(("bash '" + script.string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 + 2, the shell convention for SIGINT. The text checked next shows that the scan
  // still printed its summary after the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  auto b = test::ReadWholeFile(out);
  EXPECT_NE(std::string(b.begin(), b.end()).find("before the scan was stopped"), std::string::npos);
  std::string again;
  EXPECT_EQ(Cli("scan '" + img.string() + "' --resume", &again), 0);
  EXPECT_NE(again.find("0 files found."), std::string::npos) << again;
  EXPECT_NE(ReadErr().find("Scanning image"), std::string::npos);
}

TEST_F(Pipeline, ADestinationOnTheScannedDeviceIsRefusedBeforeAnythingIsWritten) {
  auto img = dir_.path() / "ext.img";
  auto mnt = dir_.path() / "mnt";
  fs::create_directories(mnt);
  std::string make = "truncate -s 32M '" + img.string() + "' && mkfs.ext4 -q -F '" +
                     img.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  FILE* p = popen(("losetup -f --show '" + img.string() + "' 2>/dev/null").c_str(), "r");
  char dev[64] = {};
  // losetup prints the device name only on success, so an empty pipe means no loop device could be
  // set up, for example without root rights.
  if (!p || !fgets(dev, sizeof dev, p)) {
    if (p) pclose(p);
    GTEST_SKIP() << "no loop device here";
  }
  pclose(p);
  std::string device(dev);
  // Cuts the newline that fgets keeps. If there were nothing but newlines, npos + 1 would wrap to
  // 0 and the string would become empty.
  device.erase(device.find_last_not_of("\n") + 1);
  if (std::system(("mount '" + device + "' '" + mnt.string() + "' 2>/dev/null").c_str()) != 0) {
    // The loop device outlives the test process, so it has to be detached before skipping.
    std::system(("losetup -d " + device).c_str());
    GTEST_SKIP() << "mounting ext4 is not allowed here";
  }
  std::string out;
  int rc = Cli("recover " + device + " --to '" + (mnt / "rescued").string() + "'", &out);
  // Must be looked up while the file system is mounted: after umount, mnt is the empty folder
  // beneath and the answer would be false in any case.
  const bool created = fs::exists(mnt / "rescued");
  std::system(("umount '" + mnt.string() + "'; losetup -d " + device).c_str());
  EXPECT_EQ(rc, 2);
  EXPECT_NE(ReadErr().find("on the device being recovered from"), std::string::npos);
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace kestrune
