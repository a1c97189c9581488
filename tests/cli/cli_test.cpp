// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built kestrune-cli on fixture images and devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lang/display_text.h"
#include "lang/language_manager.h"
#include "support/test_support.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// What one run of the program left behind. exitCode stays -1 unless the shell that ran the command
// ended with an ordinary exit, so a test for code 0 also catches a run that was cut off.
struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string and no error, so a test that needs output has
// to look for text in it.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `prefix` goes before the program (e.g. a command that drops privileges).
CliRun RunCli(const std::string& args, const std::string& prefix = "",
              const std::string& program = KESTRUNE_CLI) {
  // The output files live in a directory of this one call, so runs do not overwrite each other's
  // output; both are read into strings before the function returns.
  test::ScratchDir dir("cli");
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  // The shell pastes prefix and args in as they are, so they may hold several words and callers
  // must quote paths themselves with Quoted. The shell opens the two redirections before it starts
  // the prefix command, so output can still be captured when setpriv has switched to a user who
  // could not create those files.
  const std::string cmd =
      prefix + " '" + program + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";

  CliRun r;
  const int status = std::system(cmd.c_str());
  // std::system gives a wait status, not an exit code: an exit with 3 has to be unpacked by
  // WEXITSTATUS, and that is valid only when WIFEXITED holds.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

// Makes one shell argument of a path with spaces: /tmp/a b becomes '/tmp/a b'.
std::string Quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs info twice on each row's image, once for the JSON and once for the text, and holds both to
// the same row.
TEST(Cli, InfoOnImagesTellsBootSectorAndEngines) {
  const struct {
    const char* fixture;
    const char* boot;
    const char* deleted;
    const char* deletedText;  // as the text says it
  } cases[] = {
      {"storage_fat12.img", "FAT", "fat-deleted", "FAT deleted files"},
      {"storage_fat16.img", "FAT", "fat-deleted", "FAT deleted files"},
      {"storage_fat32.img", "FAT", "fat-deleted", "FAT deleted files"},
      {"storage_ntfs.img", "NTFS", "ntfs-deleted", "NTFS deleted files"},
      {"storage_ext4_4k.img", "ext", "ext-deleted", "ext deleted files"},
      {"exfat_card.img", "exFAT", "exfat-deleted", "exFAT deleted files"},
      {"storage_mbr_disk.img", "unknown", "none", "none"},  // a whole disk: its MBR is no volume
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = test::Fixture(c.fixture);
    // Skipping returns from the whole test, so the first fixture that is missing also leaves out
    // the rows after it.
    if (image.empty()) GTEST_SKIP() << "fixture " << c.fixture << " not made";
    CliRun r = RunCli("info --json " + Quoted(image));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["kind"], "image");
    EXPECT_EQ(j["boot"], c.boot);
    EXPECT_EQ(j["engines"]["deleted"], c.deleted);
    EXPECT_EQ(j["engines"]["formatted"], "complete");
    EXPECT_EQ(j["sectorSize"], 512);
    EXPECT_EQ(j["lengthBytes"].get<uint64_t>(), fs::file_size(image));
    // Sectors are counted in units of the 512 bytes checked above: a 16 MiB image must report
    // 32768.
    EXPECT_EQ(j["sectors"].get<uint64_t>(), fs::file_size(image) / 512);

    CliRun text = RunCli("info " + Quoted(image));
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find(std::string("boot sector:   ") + c.boot), std::string::npos)
        << text.out;
    // Engines by what they do, never by the program's own class names.
    EXPECT_NE(text.out.find(std::string("deleted-files scan: ") + c.deletedText), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("complete scan:      complete scan"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Recovery"), std::string::npos) << text.out;
    // The "ext" object is there for an ext volume and absent, not empty, for the other images; the
    // else branch holds that.
    if (std::string(c.boot) == "ext") {
      // An ext volume's kind, UUID and features (mke2fs's defaults include these).
      ASSERT_TRUE(j.contains("ext"));
      EXPECT_EQ(j["ext"]["kind"], "ext4");
      // The usual written form of a UUID: 32 hex digits and 4 hyphens make 36 characters.
      EXPECT_EQ(j["ext"]["uuid"].get<std::string>().size(), 36u);
      const auto features = j["ext"]["features"].get<std::vector<std::string>>();
      EXPECT_NE(std::find(features.begin(), features.end(), "extent"), features.end());
      EXPECT_TRUE(j["ext"]["unsupported"].empty());
      EXPECT_NE(text.out.find("ext volume:    ext4, "), std::string::npos) << text.out;
    } else {
      EXPECT_FALSE(j.contains("ext"));
    }
    // Only the whole-disk image may report a partition table. The count of 2 is of partitions
    // alone; the list command shows four entries for the same image because it adds the gaps.
    if (std::string(c.fixture) == "storage_mbr_disk.img") {
      EXPECT_EQ(j["partitionTable"], "dos");
      EXPECT_EQ(j["partitions"], 2);
    } else {
      EXPECT_FALSE(j.contains("partitionTable"));
    }
  }
}

TEST(Cli, InfoOnShortMissingAndUnreadableTargets) {
  test::ScratchDir dir("cli-targets");
  const fs::path shortImage = dir.path() / "short.img";
  // 10000 bytes fall short of the 16384 that the boot probe reads. That is still a valid target:
  // info must exit with 0, say why there is no boot sector to tell, and offer no engine.
  test::WriteWholeFile(shortImage, std::vector<uint8_t>(10000, 0));
  CliRun r = RunCli("info " + Quoted(shortImage));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("too short for the 16 KiB boot probe"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deleted-files scan: none"), std::string::npos);
  EXPECT_NE(r.out.find("complete scan:      none"), std::string::npos) << "no engine in either mode";

  r = RunCli("info " + Quoted(dir.path() / "missing.img"));
  EXPECT_NE(r.exitCode, 0);
  // One newline in all of stderr means that the error is a single line, with no usage text or
  // second message after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("file not found"), std::string::npos) << r.err;

  // The path exists but is a directory, so it must get a message of its own and not "file not
  // found".
  r = RunCli("info " + Quoted(dir.path()));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("neither an image file nor a block device"), std::string::npos);

  r = RunCli("info");
  EXPECT_NE(r.exitCode, 0) << "TARGET is required";
}

// Checks that a refused open ends in the shipped help text for that kind of target, in the
// language that LANG asks for. Each row runs a copy of the program as user 65534 and compares its
// whole stderr with the text looked up here.
TEST(Cli, AccessDeniedSaysWhatIsNeeded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  // A root-only image file and a root-only block device node (a disk as /dev has them),
  // opened by the program running as nobody, in the locale's language.
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune-cli-eacces-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Mode 0711: the other user can pass through the directory to reach the targets, but cannot list
  // it. The refusal therefore comes from the target's own 0600 mode, not from the way to it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const fs::path image = dir / "root-only.img";
  test::WriteWholeFile(image, std::vector<uint8_t>(16384, 0));
  ::chmod(image.c_str(), 0600);
  const fs::path disk = dir / "disk";
  const bool haveDisk = ::mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;

  // The target is held by address, and the loop compares it with &disk to see which rows need the
  // device node. The rows also cover how a locale maps to a language: de_AT without a character
  // set still gives German, and fr_FR must give English.
  const struct {
    const fs::path* target;
    const char* locale;   // LANG
    const char* language;
    const char* key;
    const char* word;     // a word of that language's text
  } cases[] = {
      {&image, "C", "English", "FileAccess", "may not read the file"},
      {&disk, "en_US.UTF-8", "English", "DiskAccess", "sudo usermod -aG disk"},
      {&image, "de_DE.UTF-8", "German", "FileAccess", "Datei nicht lesen"},
      {&disk, "de_AT", "German", "DiskAccess", "Festplatte"},
      {&disk, "zh_CN.UTF-8", "Chinese", "DiskAccess", "磁盘"},
      {&image, "fr_FR.UTF-8", "English", "FileAccess", "may not read the file"},
  };
  // The program runs as nobody from a copy that nobody may read, with its language files
  // beside it: the clone itself may lie where nobody cannot look (under /root, mode 700).
  const fs::path built = fs::path(KESTRUNE_CLI).parent_path();
  const fs::path program = dir / "program";
  fs::create_directories(program / "Languages");
  fs::copy_file(KESTRUNE_CLI, program / "kestrune-cli");
  // Takes the entries directly inside Languages, with no descent into subfolders.
  for (const auto& e : fs::directory_iterator(built / "Languages"))
    fs::copy_file(e.path(), program / "Languages" / e.path().filename());
  if (fs::exists(built / "config.ini")) fs::copy_file(built / "config.ini", program / "config.ini");
  // Directories and the program need the execute bit (0755), the other files only reading (0644).
  // The iterator visits what is inside the folder but not the folder itself, which is why it gets
  // its own chmod afterwards.
  for (const auto& e : fs::recursive_directory_iterator(program))
    ::chmod(e.path().c_str(),
            e.is_directory() || e.path().filename() == "kestrune-cli" ? 0755 : 0644);
  ::chmod(program.c_str(), 0755);
  // Supplies the expected texts from the source tree, while the program reads the copies beside
  // it. Its settings file is put in the test's directory, which is removed at the end.
  CLanguageManager shipped(KESTRUNE_SOURCE_DIR "/", (dir / "settings.ini").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.target->string());
    // Making a device node can be refused even to root, as in a container, so just these rows are
    // left out and the image rows still run.
    if (c.target == &disk && !haveDisk) {
      std::printf("no block device node could be made here: the device rows are left out\n");
      continue;
    }
    // LC_ALL and LC_MESSAGES would win over LANG, so both are unset first. Clearing the groups
    // matters as well: a group kept from root could still grant access to a target and hide the
    // refusal.
    CliRun r = RunCli("info " + Quoted(*c.target),
                      std::string("env -u LC_ALL -u LC_MESSAGES LANG=") + c.locale +
                          " setpriv --reuid=65534 --regid=65534 --clear-groups",
                      (program / "kestrune-cli").string());
    // Exit code 126 means that a command was found but could not be started. Together with the
    // system's own message and an empty stdout it tells a program that never ran from one that ran
    // and reported the refusal itself.
    if (r.err.find("Permission denied") != std::string::npos && r.out.empty() &&
        r.exitCode == 126) {
      // This directory is not a ScratchDir, so it is removed by hand before the skip returns.
      fs::remove_all(dir);
      GTEST_SKIP() << "nobody cannot run the built program here";
    }
    ASSERT_TRUE(shipped.loadLanguage(c.language));
    const std::string text = shipped.text("Cli", c.key);
    // Guards the comparison below: if the language file lacked this text, both sides could fall
    // back to the same wrong one and still be equal. A word of the expected language rules that
    // out.
    ASSERT_NE(text.find(c.word), std::string::npos) << text;
    EXPECT_NE(r.exitCode, 0);
    // Equality over all of stderr: the program's name, the text with the target's path filled in,
    // one newline and nothing else.
    EXPECT_EQ(r.err, "kestrune-cli: " + FormatText(text, {c.target->string()}) + "\n");
  }
  fs::remove_all(dir);
}

TEST(Cli, ListImageShowsPartitionsAndGaps) {
  auto image = test::Fixture("storage_mbr_disk.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_mbr_disk.img not made";
  // The image's bytes are kept here and compared after both runs, so a write by either form of
  // list would show.
  const auto before = test::ReadWholeFile(image);
  CliRun r = RunCli("list --json " + Quoted(image));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["partitionTable"], "dos");
  const auto& e = j["entries"];
  // Two partitions and two gaps, in the order they lie on the disk. The sectors before the first
  // partition at 2048 are not listed as a gap.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0]["kind"], "partition");
  EXPECT_EQ(e[0]["start"], 2048);
  EXPECT_EQ(e[0]["partitionType"], 0x0C);
  EXPECT_EQ(e[0]["boot"], "FAT");
  EXPECT_EQ(e[1]["kind"], "gap");
  EXPECT_EQ(e[1]["start"], 34816);
  EXPECT_EQ(e[2]["boot"], "NTFS");
  // The partition number counts partitions, not entries: this is the third entry but partition 2,
  // since a gap lies between.
  EXPECT_EQ(e[2]["partition"], 2);
  EXPECT_EQ(e[3]["kind"], "gap");
  // In sectors: the last gap runs from 98304 to the image's end at 131072, which is 32768 sectors.
  EXPECT_EQ(e[3]["length"], 131072 - 98304);

  CliRun text = RunCli("list " + Quoted(image));
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("partition table dos"), std::string::npos) << text.out;
  // 32768 sectors of 512 bytes are 16777216 bytes, shown as 16.00 MB because the program divides
  // by 1024 twice.
  EXPECT_NE(text.out.find("16.00 MB"), std::string::npos);
  EXPECT_EQ(test::ReadWholeFile(image), before) << "nothing is ever written";
}

// Depends on the machine it runs on, so it checks the form of the answer and not its content; with
// no disks at all the loop has nothing to check and the test passes.
TEST(Cli, ListDisksRuns) {
  CliRun r = RunCli("list --all --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_TRUE(j["disks"].is_array());
  for (const auto& d : j["disks"]) {
    EXPECT_TRUE(d["device"].is_string());
    ASSERT_FALSE(d["targets"].empty()) << "every disk has at least one target";
    for (const auto& t : d["targets"]) EXPECT_GE(t["number"].get<int>(), 1);
  }
  r = RunCli("list");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Cli, InfoOnALoopDeviceResolvesTheDisk) {
  auto image = test::Fixture("storage_fat32.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_fat32.img not made";
  if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0)
    GTEST_SKIP() << "loop devices need root and /dev/loop-control";
  // Attaches the image read-only to the first free loop device; --show prints that device's name,
  // which is the only way to learn which one was taken.
  FILE* p = ::popen(("losetup -r -f --show " + Quoted(image) + " 2>/dev/null").c_str(), "r");
  char line[128] = {};
  // A failed popen or no output leaves an empty name, which then fails the "/dev/loop" prefix test
  // and skips.
  if (!p || !std::fgets(line, sizeof line, p)) line[0] = 0;
  if (p) ::pclose(p);
  std::string dev(line);
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  if (dev.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "losetup could not attach the image";
  // Both runs come before the detach and their results are checked after it. An ASSERT returns at
  // once, so one placed in between would leave the device attached.
  CliRun r = RunCli("info --json " + dev);
  CliRun listed = RunCli("list --all --json");
  if (std::system(("losetup -d " + dev).c_str()) != 0) ADD_FAILURE() << "could not detach " << dev;
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  bool found = false;
  const json disks = json::parse(listed.out)["disks"];
  for (const auto& d : disks) {
    if (d["device"] != dev) continue;
    found = true;
    // The image holds a FAT32 volume with no partition table, so the disk has one target that
    // starts at sector 0.
    ASSERT_EQ(d["targets"].size(), 1u) << "a volume over the whole device";
    EXPECT_EQ(d["targets"][0]["fileSystem"], "FAT32");
    EXPECT_EQ(d["targets"][0]["label"], "KEST32");
    EXPECT_EQ(d["targets"][0]["start"], 0);
  }
  // Without this the loop would pass when the device is not listed at all.
  EXPECT_TRUE(found) << dev << " missing from list --all";
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json j = json::parse(r.out);
  // The same bytes that count as "image" when given as a file are a "disk" through the device,
  // with a disk number but the same boot sector and length.
  EXPECT_EQ(j["kind"], "disk");
  EXPECT_TRUE(j.contains("diskNumber"));
  EXPECT_EQ(j["boot"], "FAT");
  EXPECT_EQ(j["lengthBytes"].get<uint64_t>(), fs::file_size(image));
}


// A deleted file of no known kind (.dat) is a lost file like any other: the default kinds are
// all six, and a filter that leaves files out says how many and how to see them.
TEST(Cli, DefaultKindsTakeEveryFileAndAFilterSaysWhatItLeftOut) {
  test::ScratchDir dir("cli-kinds");
  const fs::path img = dir.path() / "card.img";
  const fs::path files = dir.path() / "files";
  fs::create_directories(files);
  test::WriteWholeFile(files / "notes.dat", std::vector<uint8_t>(3000, 'd'));
  // Builds a 16 MiB FAT16 card (16384 blocks of 1 KiB), copies both files in and deletes them
  // again. The steps are joined by &&, so a missing tool makes the whole command fail and the test
  // skip.
  const std::string make =
      "export MTOOLS_SKIP_CHECK=1; /usr/bin/convert -size 64x64 plasma:fractal " +
      Quoted(files / "photo.jpg") + " && mkfs.fat -C -F 16 " + Quoted(img) +
      " 16384 >/dev/null && " +
      "mcopy -i " + Quoted(img) + " " + Quoted(files / "notes.dat") + " " +
      Quoted(files / "photo.jpg") + " :: && mdel -i " + Quoted(img) + " ::notes.dat ::photo.jpg";
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is not available";
  // Points the user's data directory into the scratch directory, so what the program keeps there
  // stays apart from the real user's data.
  const std::string home = "XDG_DATA_HOME=" + Quoted(dir.path() / "data");

  const fs::path to = dir.path() / "out";
  CliRun r = RunCli("recover " + Quoted(img) + " --deleted --to " + Quoted(to), "env " + home);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Deleting on FAT overwrites the first character of the short name, so notes.dat comes back with
  // "!" in its place. Upper and lower case are both accepted.
  EXPECT_TRUE(fs::exists(to / "others" / "!OTES.DAT") || fs::exists(to / "others" / "!otes.dat"))
      << r.out;
  EXPECT_EQ(r.out.find("Recovered 2 of 2 files"), 0u) << r.out;

  r = RunCli("scan " + Quoted(img) + " --deleted --types photo", "env " + home);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Of the two deleted files the photo passes the filter and notes.dat is the one left out. The
  // result goes to stdout and the note about the filter to stderr.
  EXPECT_NE(r.out.find("1 file found"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 more found file is not of the chosen kinds"), std::string::npos)
      << r.err;
}


// The summary lines speak the language of the user's locale; C is English.
TEST(Cli, SummariesSpeakTheLocaleLanguage) {
  test::ScratchDir dir("cli-language");
  const fs::path img = dir.path() / "card.img";
  const fs::path files = dir.path() / "files";
  fs::create_directories(files);
  test::WriteWholeFile(files / "one.dat", std::vector<uint8_t>(3000, 'a'));
  test::WriteWholeFile(files / "two.dat", std::vector<uint8_t>(5000, 'b'));
  const std::string make = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 " + Quoted(img) +
                           " 16384 >/dev/null && mcopy -i " + Quoted(img) + " " +
                           Quoted(files / "one.dat") + " " + Quoted(files / "two.dat") +
                           " :: && mdel -i " + Quoted(img) + " ::one.dat ::two.dat";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat or mtools is not available";

  // The destination stands in the middle of the German sentence, so the summary is split in two:
  // "2 von 2 Dateien nach ", the path, " wiederhergestellt". Where the path comes last,
  // recoveredEnd is empty.
  const struct {
    const char* locale;  // LANG
    const char* recovered;  // the recovery's summary, around the destination
    const char* recoveredEnd;
    const char* found;      // the scan's last line
    const char* none;       // the filtered scan found none of the kinds
    const char* leftOut;    // how the filter's note starts
  } cases[] = {
      {"C", "Recovered 2 of 2 files into ", "", "2 files found.",
       "No files of the chosen kinds were found.", "2 more found files are not"},
      {"de_DE.UTF-8", "2 von 2 Dateien nach ", " wiederhergestellt", "2 Dateien gefunden.",
       "Es wurden keine Dateien der gewählten Arten gefunden.", "2 weitere gefundene Dateien"},
      {"zh_CN.UTF-8", "已恢复 2 个文件（共 2 个）到 ", "", "找到 2 个文件。", "未找到所选类型的文件。",
       "另有 2 个找到的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Each locale also gets a data directory of its own, so nothing kept from one language's runs
    // can shape the output of the next.
    const std::string env = std::string("env -u LC_ALL -u LC_MESSAGES LANG=") + c.locale +
                            " XDG_DATA_HOME=" + Quoted(dir.path() / c.locale);
    const fs::path to = dir.path() / (std::string("out-") + c.locale);
    CliRun r = RunCli("recover " + Quoted(img) + " --deleted --to " + Quoted(to), env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole of stdout has to match, so a successful recovery prints this one line and nothing
    // more.
    EXPECT_EQ(r.out, c.recovered + to.string() + c.recoveredEnd + "\n");

    r = RunCli("scan " + Quoted(img) + " --deleted", env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The newlines on both sides make it a full line with the listing before it, not a part of a
    // longer one.
    EXPECT_NE(r.out.find(std::string("\n") + c.found + "\n"), std::string::npos) << r.out;

    // Neither .dat file is a photo, so the scan succeeds with nothing to list, and the note must
    // count both as left out.
    r = RunCli("scan " + Quoted(img) + " --deleted --types photo", env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(std::string(c.none) + "\n"), 0u) << r.out;
    EXPECT_NE(r.err.find(c.leftOut), std::string::npos) << r.err;
  }
}

// --keep-folders on a disk of two partitions: each volume's tree under a folder named by the
// partition's number and label, so that the two trees never mix.
TEST(Cli, KeepFoldersPutsEachVolumeUnderItsNumberAndLabel) {
  const fs::path img = test::Fixture("disk-mbr.img");
  if (img.empty()) GTEST_SKIP() << "disk-mbr.img not made";
  test::ScratchDir dir("cli-volumes");
  const fs::path to = dir.path() / "out";
  const std::string env = "env XDG_DATA_HOME=" + Quoted(dir.path() / "data");
  CliRun r = RunCli("recover " + Quoted(img) + " --deleted --keep-folders --to " + Quoted(to), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(to / "1 PART16" / "docs" / "!one.bin")) << r.out;
  // The lost first character was the whole name before the dot here, so "!" is all that remains of
  // it.
  EXPECT_TRUE(fs::is_regular_file(to / "2 PART32" / "photos" / "!.bin")) << r.out;
  // No third entry may appear: a file or folder put beside the two volume folders fails here.
  for (const auto& e : fs::directory_iterator(to))
    EXPECT_TRUE(e.path().filename() == "1 PART16" || e.path().filename() == "2 PART32") << e.path();
  // One volume: its folders stand right in the destination, as before.
  const fs::path one = test::Fixture("fat_names.img");
  // Returns without a skip, because the two-volume half has already been checked and its result
  // should stand.
  if (one.empty()) return;
  const fs::path to1 = dir.path() / "one";
  r = RunCli("recover " + Quoted(one) + " --deleted --keep-folders --to " + Quoted(to1), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(to1 / "docs" / "!otes.txt")) << r.out;
}

// A deleted file whose clusters a live file holds says so in the listing and the JSON, and
// the recovery does not count it as recovered.
TEST(Cli, AnOverwrittenFileIsSaidSoAndNotCountedAsRecovered) {
  const fs::path img = test::Fixture("fat_names.img");
  if (img.empty()) GTEST_SKIP() << "fat_names.img not made";
  test::ScratchDir dir("cli-overwritten");
  const std::string env = "env XDG_DATA_HOME=" + Quoted(dir.path() / "data");
  CliRun r = RunCli("scan --json " + Quoted(img) + " --deleted --types document,other", env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json j = json::parse(r.out);
  // The number of files is taken from the scan and used for the expected summary below, so scan
  // and recovery must be given the same kinds.
  int overwritten = 0, files = 0;
  for (const json& f : j["files"]) {
    ++files;
    const bool kickoff = f["name"] == "~kickoff slides.pptx.tmp";
    // Checks both ways: the one named file must be marked overwritten and the others must not be.
    EXPECT_EQ(f["overwritten"].get<bool>(), kickoff) << f.dump();
    if (kickoff) {
      EXPECT_FALSE(f["signatureOk"].get<bool>());
      EXPECT_EQ(f["folder"], "Documents/");
      ++overwritten;
    }
  }
  // Needed because the loop would also pass if the overwritten file were not listed at all.
  EXPECT_EQ(overwritten, 1);
  r = RunCli("scan " + Quoted(img) + " --deleted --types document,other", env);
  EXPECT_NE(r.out.find("~kickoff slides.pptx.tmp  5.86 KB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("overwritten: its clusters belong to a file now on the disk"),
            std::string::npos)
      << r.out;
  const fs::path to = dir.path() / "out";
  r = RunCli("recover " + Quoted(img) + " --deleted --types document,other --to " + Quoted(to),
             env);
  // An overwritten file is no error: the recovery still ends with 0 and tells of it in the
  // summary.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // If the scan listed 5 files, the summary must start with "Recovered 4 of 5 files into", then
  // the destination and ", 1 overwritten".
  const std::string expected = "Recovered " + std::to_string(files - 1) + " of " +
                               std::to_string(files) + " files into " + to.string() +
                               ", 1 overwritten";
  EXPECT_EQ(r.out.find(expected), 0u) << r.out;
}

// --deleted on an image with no file system it knows names every one it does know.
TEST(Cli, DeletedOnAnUnknownVolumeNamesTheFileSystemsItKnows) {
  test::ScratchDir dir("cli-nofs");
  const fs::path img = dir.path() / "zeros.img";
  // 1 MiB is well past the 16 KiB that the boot probe needs, so the message is about the file
  // system and not about a short image.
  test::WriteWholeFile(img, std::vector<uint8_t>(1 << 20, 0));
  CliRun r = RunCli("scan " + Quoted(img) + " --deleted",
                    "env XDG_DATA_HOME=" + Quoted(dir.path() / "data"));
  EXPECT_NE(r.err.find("no FAT, exFAT, NTFS or ext file system"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrune
