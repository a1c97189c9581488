// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/scan_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  auto bytes = test::ReadWholeFile(p);
  return std::string(bytes.begin(), bytes.end());
}

// Appends one record and files it; returns its id.
uint32_t Add(ScanLog& log, RelationKey parent, const char* name, bool folder = false,
             uint32_t firstUnit = 0, uint32_t signatureOk = 1, const char* dirName = nullptr) {
  FoundFile* f = log.appendRecord();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return 0;
  f->isFolder = folder ? 1 : 0;
  f->firstUnit = firstUnit;
  f->signatureOk = signatureOk;
  strncpy(f->name, name, sizeof f->name - 1);
  const uint32_t id = f->recordId;
  log.addRelation(parent, id, firstUnit, dirName);
  return id;
}

std::vector<std::string> Names(const std::vector<FoundFile>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.emplace_back(f.name);
  return out;
}

TEST(ScanLog, FreshLogThenOneCarvedRecord) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn((dir.path() / "job/1").string(), "File_Type_0_x"), kOk);
  std::vector<FoundFile> out;
  EXPECT_EQ(log.listChildren(0, out), kOk);
  EXPECT_TRUE(out.empty());

  FoundFile* f = log.appendRecord();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(+f->recordId, 1u);
  EXPECT_EQ(+f->fileSize, 0u);  // the slot is handed out zeroed
  EXPECT_EQ(f->name[0], '\0');
  strcpy(f->name, "2048.jpg");
  log.addRelation(MakeRelationKey(0, 0), 1, 0, nullptr);
  ASSERT_EQ(log.flush(), kOk);

  const fs::path main = dir.path() / "job/1/File_Type_0_x";
  EXPECT_EQ(fs::file_size(main), sizeof(FoundFile));
  EXPECT_EQ(ReadText(main.string() + "_Relation"), " | 0 - [1]");
  EXPECT_EQ(fs::file_size(main.string() + "_DirInfo"), 0u);
  EXPECT_FALSE(fs::exists(main.string() + "_Relation.tmp"));
  EXPECT_EQ(log.recordCount(), 1u);
}

TEST(ScanLog, ReopenAppendsAndKeepsRelations) {
  test::ScratchDir dir("scanlog");
  const std::string folder = dir.path().string() + "/";
  const RelationKey root = MakeRelationKey(2, 0);
  const RelationKey sub = MakeRelationKey(7, 1);
  {
    ScanLog log;
    ASSERT_EQ(log.openLogIn(folder, "Fast_63_x"), kOk);
    Add(log, root, "a.txt");
    Add(log, root, "Pics", true, 7, 1, "Pics");
    Add(log, sub, "b.jpg");
    log.closeLog();  // closing flushes
  }
  EXPECT_EQ(ReadText(folder + "Fast_63_x_Relation"),
            " | 2 - [1,2] | " + std::to_string(sub) + " - [3]");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(folder, "Fast_63_x"), kOk);
  EXPECT_EQ(log.recordCount(), 0u);
  ASSERT_EQ(log.relations().size(), 2u);
  EXPECT_EQ(log.relations().at(root), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(log.folders().size(), 1u);
  EXPECT_EQ(+log.folders()[0].recordId, 2u);
  EXPECT_STREQ(log.folders()[0].name, "Pics");

  EXPECT_EQ(Add(log, sub, "c.png"), 4u);  // ids continue after the records on disk
  FoundFile rec;
  ASSERT_EQ(log.readRecord(4, rec), kOk);  // served from the buffer before a flush
  EXPECT_STREQ(rec.name, "c.png");
  ASSERT_EQ(log.readRecord(1, rec), kOk);
  EXPECT_STREQ(rec.name, "a.txt");
  EXPECT_EQ(log.readRecord(0, rec), kInvalidParameter);
  EXPECT_EQ(log.readRecord(5, rec), kInvalidParameter);

  std::vector<FoundFile> out;
  ASSERT_EQ(log.listChildren(sub, out), kOk);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"b.jpg", "c.png"}));
  uint32_t count = 0;
  ASSERT_EQ(log.countFiles(0, count), kOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(fs::file_size(folder + "Fast_63_x"), 4 * sizeof(FoundFile));
}

TEST(ScanLog, MainFileCutBackToACheckpointDropsTheLaterIds) {
  test::ScratchDir dir("scanlog");
  {
    ScanLog log;
    ASSERT_EQ(log.openLogIn(dir.path().string(), "cut"), kOk);
    for (const char* n : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}) Add(log, 0, n);
    ASSERT_EQ(log.flush(), kOk);
  }
  fs::resize_file(dir.path() / "cut", 3 * sizeof(FoundFile));
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "cut"), kOk);
  EXPECT_EQ(log.relations().at(0), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Add(log, 0, "4b.jpg"), 4u);
  std::vector<FoundFile> out;
  ASSERT_EQ(log.listChildren(0, out), kOk);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg", "4b.jpg"}));
}

TEST(ScanLog, ManyRecordsCrossTheBuffer) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "big"), kOk);
  const uint32_t n = ScanLog::kBufferRecords * 3 + 17;
  for (uint32_t i = 1; i <= n; ++i) {
    FoundFile* f = log.appendRecord();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(+f->recordId, i);
    f->fileSize = i * 10ull;
    log.addRelation(0, i, 0, nullptr);
  }
  ASSERT_EQ(log.flush(), kOk);
  EXPECT_EQ(fs::file_size(dir.path() / "big"), n * sizeof(FoundFile));
  for (uint32_t id : {1u, 200u, 201u, 617u}) {
    FoundFile rec;
    ASSERT_EQ(log.readRecord(id, rec), kOk);
    EXPECT_EQ(+rec.recordId, id);
    EXPECT_EQ(+rec.fileSize, id * 10ull);
  }
}

TEST(ScanLog, ListChildrenSortsAndHidesOverwrittenPhotos) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "sort"), kOk);
  const RelationKey root = MakeRelationKey(5, 0);
  Add(log, root, "Zeta", true, 40);
  Add(log, root, "B.jpg");
  Add(log, root, "alpha", true, 41);
  Add(log, root, "a.JPG");
  Add(log, root, "broken.jpg", false, 0, 0);  // photo with a foreign first sector: hidden
  Add(log, root, "broken.txt", false, 0, 0);  // not a photo: shown
  Add(log, root, "noext", false, 0, 0);       // no extension: shown
  Add(log, root, "x.if", false, 0, 0);        // "if" lies inside "gif": hidden as a photo
  std::vector<FoundFile> out;
  ASSERT_EQ(log.listChildren(0, out), kOk);
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{"a.JPG", "B.jpg", "broken.txt", "noext", "alpha", "Zeta"}));
  // A missing key gives an empty list and no entry.
  ASSERT_EQ(log.listChildren(MakeRelationKey(99, 3), out), kOk);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.relations().size(), 1u);
  EXPECT_EQ(ReadText(log.mainPath() + "_Relation"), " | 5 - [1,2,3,4,5,6,7,8]");
}

TEST(ScanLog, CountFilesWalksTheTreeOnceEvenWhenLooped) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "count"), kOk);
  const RelationKey root = MakeRelationKey(2, 0);
  Add(log, root, "f1");
  Add(log, root, "d", true, 10);
  Add(log, MakeRelationKey(10, 1), "f2");
  Add(log, MakeRelationKey(10, 1), "e", true, 11);
  Add(log, MakeRelationKey(11, 2), "f3");
  Add(log, MakeRelationKey(11, 2), "f4");
  // Two folders with the same first unit at one depth lead to the same key, walked once.
  Add(log, MakeRelationKey(10, 1), "e-again", true, 11);
  uint32_t count = 0;
  ASSERT_EQ(log.countFiles(0, count), kOk);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(log.countFiles(MakeRelationKey(11, 2), count), kOk);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(log.countFiles(MakeRelationKey(77, 9), count), kOk);
  EXPECT_EQ(count, 0u);
  // An id beyond the log stops the walk with the read error.
  log.addRelation(MakeRelationKey(11, 2), 500, 0, nullptr);
  EXPECT_EQ(log.countFiles(0, count), kInvalidParameter);
}

TEST(ScanLog, FolderChainThroughNamedLostAndPlainFolders) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "chain"), kOk);
  const RelationKey root = MakeRelationKey(5, 0);
  // Named folder (in _DirInfo): Docs(key 30) / Work(key 31, plain record) / file.
  const uint32_t docs = Add(log, root, "Docs", true, 30, 1, "Docs");
  const uint32_t work = Add(log, MakeRelationKey(30, 1), "Work", true, 31);
  const uint32_t file = Add(log, MakeRelationKey(31, 2), "report.doc");
  FoundFile rec;
  ASSERT_EQ(log.readRecord(file, rec), kOk);
  std::vector<FoundFile> chain;
  // The root key 5 has no record of its own: the walk ends there with 87, keeping the
  // ancestors it found (the path operations use them as they are).
  EXPECT_EQ(log.folderChain(rec, chain), kInvalidParameter);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_STREQ(chain[0].name, "Work");
  EXPECT_EQ(+chain[0].recordId, work);
  EXPECT_STREQ(chain[1].name, "Docs");
  EXPECT_EQ(+chain[1].recordId, docs);
  EXPECT_EQ(+chain[1].fileSize, 0u);  // a DirInfo ancestor carries only id and name

  // A parent key whose only record with that first unit is a file: a lost folder.
  Add(log, root, "orphan-data", false, 44);
  const uint32_t lost = Add(log, MakeRelationKey(44, 1), "x.txt");
  ASSERT_EQ(log.readRecord(lost, rec), kOk);
  ASSERT_EQ(log.folderChain(rec, chain), kOk);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_STREQ(chain[0].name, "LostFolder44");

  // No record at all for the parent key.
  const uint32_t stray = Add(log, MakeRelationKey(4321, 1), "y.txt");
  ASSERT_EQ(log.readRecord(stray, rec), kOk);
  EXPECT_EQ(log.folderChain(rec, chain), kInvalidParameter);

  // A record filed nowhere has no ancestors.
  FoundFile* loose = log.appendRecord();
  ASSERT_NE(loose, nullptr);
  const uint32_t looseId = loose->recordId;
  ASSERT_EQ(log.readRecord(looseId, rec), kOk);
  ASSERT_EQ(log.folderChain(rec, chain), kOk);
  EXPECT_TRUE(chain.empty());
}

TEST(ScanLog, FolderChainEndsOnALoop) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "loop"), kOk);
  // a (key 1) is filed under key 2, b (key 2) under key 1: each is the other's parent.
  const uint32_t a = Add(log, MakeRelationKey(2, 1), "a", true, 1);
  Add(log, MakeRelationKey(1, 1), "b", true, 2);
  const uint32_t f = Add(log, MakeRelationKey(1, 2), "f.txt");
  FoundFile rec;
  ASSERT_EQ(log.readRecord(f, rec), kOk);
  std::vector<FoundFile> chain;
  EXPECT_EQ(log.folderChain(rec, chain), kOk);
  EXPECT_LE(chain.size(), 2u);
  (void)a;
}

struct PatternCase {
  const char* pattern;
  std::vector<std::string> expected;
};

// The folder chain as a plain walk over the relation map and the records, one record at a
// time: slow (it reads the log for every step) but obviously what the chain means. The
// indexed chain must give the same folders for every record of every log.
int32_t PlainFolderChain(ScanLog& log, const FoundFile& record, std::vector<std::string>& out) {
  out.clear();
  FoundFile current = record;
  std::set<uint32_t> seen{uint32_t{record.recordId}};
  for (;;) {
    const uint32_t id = current.recordId;
    const RelationKey* owner = nullptr;
    for (const auto& [key, ids] : log.relations())
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
        owner = &key;
        break;
      }
    if (!owner) return kOk;
    const uint32_t fk = RelationFolderKey(*owner);
    const DirInfo* named = nullptr;
    for (const DirInfo& d : log.folders())
      if (d.folderKey == fk) {
        named = &d;
        break;
      }
    FoundFile next{};
    if (named) {
      if (named->recordId == id) return kOk;
      next.recordId = named->recordId;
      next.isFolder = 1;
      memcpy(next.name, named->name, sizeof next.name);
    } else {
      bool found = false;
      for (uint32_t r = 1; r <= log.recordCount(); ++r) {
        FoundFile f;
        if (log.readRecord(r, f) != kOk || f.firstUnit != fk) continue;
        next = f;
        found = true;
        if (f.isFolder) break;
      }
      if (!found) return kInvalidParameter;
      if (next.recordId == id) return kOk;
      if (!next.isFolder) {
        out.push_back("LostFolder" + std::to_string(fk));
        return kOk;
      }
    }
    if (!seen.insert(uint32_t{next.recordId}).second) return kOk;
    out.push_back(next.name);
    current = next;
  }
}

TEST(ScanLog, IndexedFolderChainMatchesThePlainWalk) {
  test::ScratchDir dir("chain-diff");
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    ScanLog log;
    ASSERT_EQ(log.openLogIn(dir.path().string(), "Log" + std::to_string(round)), kOk);
    const uint32_t units = 2 + rng() % 12;
    const int records = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < records; ++i) {
      const bool folder = rng() % 3 == 0;
      const uint32_t unit = rng() % units;        // shared units: renamed and reused folders
      const uint32_t parent = rng() % units;      // parents that may not exist: lost folders
      const uint32_t depth = rng() % 3;
      const bool named = folder && rng() % 2 == 0;
      const std::string name = (folder ? "dir" : "file") + std::to_string(i);
      Add(log, MakeRelationKey(parent, depth), name.c_str(), folder, unit, 1,
          named ? name.c_str() : nullptr);
      if (rng() % 10 == 0) {  // the same record filed twice
        const uint32_t id = static_cast<uint32_t>(log.recordCount());
        log.addRelation(MakeRelationKey(rng() % units, 0), id, unit, nullptr);
      }
    }
    for (uint32_t id = 1; id <= log.recordCount(); ++id) {
      FoundFile rec;
      ASSERT_EQ(log.readRecord(id, rec), kOk);
      std::vector<std::string> expected;
      const int32_t want = PlainFolderChain(log, rec, expected);
      std::vector<FoundFile> chain;
      EXPECT_EQ(log.folderChain(rec, chain), want) << "round " << round << " record " << id;
      std::vector<std::string> got;
      for (const FoundFile& f : chain) got.push_back(std::string(RecordName(f)));
      EXPECT_EQ(got, expected) << "round " << round << " record " << id;
    }
  }
}

TEST(ScanLog, ListByExtensionsWithTheOtherSwitch) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "ext"), kOk);
  Add(log, 0, "a.jpg");
  Add(log, 0, "b.JPG");
  Add(log, 0, "c.jpg", false, 0, 0);  // overwritten photo: never listed
  Add(log, 0, "d.txt", false, 0, 0);  // overwritten non-photo: listed
  Add(log, 0, "e.xyz");
  Add(log, 0, "README");
  Add(log, 0, "dir.jpg", true, 9);  // folders are never listed
  const PatternCase cases[] = {
      {"*.jpg", {"a.jpg", "b.JPG"}},
      {"*.txt|*.jpg", {"a.jpg", "b.JPG", "d.txt"}},
      {"*.other", {"e.xyz", "README"}},
      {"*.jpg|*.other", {"a.jpg", "b.JPG", "e.xyz", "README"}},
      {"*.png", {}},
  };
  for (const auto& c : cases) {
    std::vector<FoundFile> out;
    ASSERT_EQ(log.listByExtensions(c.pattern, out), kOk) << c.pattern;
    EXPECT_EQ(Names(out), c.expected) << c.pattern;
  }
}

TEST(ScanLog, ListByExtensionsProgressCanStop) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "prog"), kOk);
  for (int i = 0; i < 450; ++i) Add(log, 0, "p.jpg");
  struct Seen {
    std::vector<int32_t> percents;
  } seen;
  log.setProgressCallback(
      [](void* user, int32_t percent, int32_t) -> int32_t {
        auto* s = static_cast<Seen*>(user);
        s->percents.push_back(percent);
        return s->percents.size() == 2 ? kCancelled : 0;
      },
      &seen);
  std::vector<FoundFile> out;
  EXPECT_EQ(log.listByExtensions("*.jpg", out), kCancelled);
  EXPECT_EQ(out.size(), 400u);  // two chunks of 200 were read before the stop
  ASSERT_EQ(seen.percents.size(), 2u);
  EXPECT_EQ(seen.percents[0], 200 * 100 / 450);
}

TEST(ScanLog, OtherSwitchIsOffForLogsOf128MiB) {
  test::ScratchDir dir("scanlog");
  const fs::path main = dir.path() / "huge";
  {
    // A sparse main file just below the cut-off; its zero records are nameless files.
    test::WriteWholeFile(main, {});
    fs::resize_file(main, (ScanLog::kOtherSwitchLimit / sizeof(FoundFile)) * sizeof(FoundFile));
  }
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "huge"), kOk);
  const uint32_t id = Add(log, 0, "strange.qqq");
  EXPECT_EQ(id, ScanLog::kOtherSwitchLimit / sizeof(FoundFile) + 1);
  std::vector<FoundFile> out;
  ASSERT_EQ(log.listByExtensions("*.other", out), kOk);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(log.listByExtensions("*.qqq|*.other", out), kOk);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].name, "strange.qqq");
  FoundFile rec;
  ASSERT_EQ(log.readRecord(id, rec), kOk);  // offsets past 2^27 bytes
  EXPECT_STREQ(rec.name, "strange.qqq");
}

TEST(ScanLog, RecordOffsetsAre64Bit) {
  test::ScratchDir dir("scanlog");
  const fs::path main = dir.path() / "vast";
  test::WriteWholeFile(main, {});
  // 6,206,602 records put the next one past 2 GiB; the file stays sparse.
  const uint64_t existing = 6206602;
  fs::resize_file(main, existing * sizeof(FoundFile));
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "vast"), kOk);
  const uint32_t id = Add(log, 0, "far.bin");
  EXPECT_EQ(id, existing + 1);
  ASSERT_EQ(log.flush(), kOk);
  EXPECT_EQ(fs::file_size(main), (existing + 1) * sizeof(FoundFile));
  log.closeLog();
  ASSERT_EQ(log.openLogIn(dir.path().string(), "vast"), kOk);
  FoundFile rec;
  ASSERT_EQ(log.readRecord(id, rec), kOk);
  EXPECT_STREQ(rec.name, "far.bin");
  EXPECT_EQ(+rec.recordId, id);
}

TEST(ScanLog, DamagedCompanionFilesAreReadUpToTheLastSoundEntry) {
  struct Case {
    const char* relation;
    size_t entries;
  } cases[] = {
      {"", 0},
      {" | 0 - [1,2] | 4294967298 - [3]", 2},
      {" | 0 - [1,2] | 4294967298 - [3", 1},                // cut inside the list
      {" | 0 - [1,2] | 42949", 1},                          // cut inside the key
      {" | 0 - [1,2] | 7 - [x]", 1},                        // garbage id
      {" | 0 - [1,2] | 99999999999999999999999 - [1]", 1},  // key beyond 64 bits
      {" | 0 - [1,2] | 7 - [4294967296]", 1},               // id beyond 32 bits
      {"\x01\xff garbage without any entry", 0},
      {" | 3 - [] | 3 - [5]", 1},  // a later list replaces an earlier one
  };
  for (const auto& c : cases) {
    test::ScratchDir dir("scanlog");
    const fs::path main = dir.path() / "dmg";
    test::WriteWholeFile(main, std::vector<uint8_t>(8 * sizeof(FoundFile), 0));
    std::string rel = c.relation;
    test::WriteWholeFile(main.string() + "_Relation", std::vector<uint8_t>(rel.begin(), rel.end()));
    // Two whole DirInfo entries and half of a third.
    std::vector<uint8_t> dirs(sizeof(DirInfo) * 2 + sizeof(DirInfo) / 2, 'A');
    test::WriteWholeFile(main.string() + "_DirInfo", dirs);
    ScanLog log;
    ASSERT_EQ(log.openLogIn(dir.path().string(), "dmg"), kOk) << c.relation;
    EXPECT_EQ(log.relations().size(), c.entries) << c.relation;
    ASSERT_EQ(log.folders().size(), 2u);
    EXPECT_EQ(strlen(log.folders()[1].name), sizeof(DirInfo::name) - 1);  // NUL forced
    std::vector<FoundFile> out;
    // Ids that point past an empty main file end the listing with an error, not a crash.
    int32_t rc = log.listChildren(0, out);
    EXPECT_TRUE(rc == kOk || rc == kInvalidParameter);
  }
  // Random bytes and random cuts of a sound file: never a crash, never an unsound entry.
  std::mt19937 rng(20261218);
  const std::string sound = " | 0 - [1,2,3] | 4294967301 - [4,5] | 8589934597 - [6]";
  for (int round = 0; round < 300; ++round) {
    test::ScratchDir dir("scanlog");
    const fs::path main = dir.path() / "rnd";
    test::WriteWholeFile(main, std::vector<uint8_t>(3 * sizeof(FoundFile), 0));
    std::string rel;
    if (round % 2 == 0) {
      rel = sound.substr(0, rng() % (sound.size() + 1));
      if (!rel.empty() && round % 4 == 0) rel[rng() % rel.size()] = static_cast<char>(rng());
    } else {
      const char alphabet[] = " |-[],0123456789x";
      for (size_t n = rng() % 200; n > 0; --n) rel += alphabet[rng() % (sizeof alphabet - 1)];
    }
    test::WriteWholeFile(main.string() + "_Relation", std::vector<uint8_t>(rel.begin(), rel.end()));
    std::vector<uint8_t> dirs(rng() % (3 * sizeof(DirInfo)));
    for (auto& b : dirs) b = static_cast<uint8_t>(rng());
    test::WriteWholeFile(main.string() + "_DirInfo", dirs);
    ScanLog log;
    ASSERT_EQ(log.openLogIn(dir.path().string(), "rnd"), kOk);
    EXPECT_EQ(log.folders().size(), dirs.size() / sizeof(DirInfo));
    std::vector<FoundFile> out;
    uint32_t count = 0;
    FoundFile rec{};
    rec.recordId = 1;
    log.listChildren(0, out);
    log.countFiles(0, count);
    log.folderChain(rec, out);
  }
}

TEST(ScanLog, PartialMainRecordIsContinuedAtItsPosition) {
  test::ScratchDir dir("scanlog");
  const fs::path main = dir.path() / "part";
  {
    ScanLog log;
    ASSERT_EQ(log.openLogIn(dir.path().string(), "part"), kOk);
    Add(log, 0, "one");
    Add(log, 0, "two");
  }
  fs::resize_file(main, sizeof(FoundFile) + 100);  // the second record was cut short
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "part"), kOk);
  EXPECT_EQ(Add(log, 0, "three"), 2u);
  ASSERT_EQ(log.flush(), kOk);
  FoundFile rec;
  ASSERT_EQ(log.readRecord(2, rec), kOk);
  EXPECT_STREQ(rec.name, "three");
  EXPECT_EQ(fs::file_size(main), 2 * sizeof(FoundFile));
}

TEST(ScanLog, FlushReplacesCompanionsAndReportsErrors) {
  test::ScratchDir dir("scanlog");
  ScanLog log;
  ASSERT_EQ(log.openLogIn(dir.path().string(), "flush"), kOk);
  Add(log, 0, "a");
  ASSERT_EQ(log.flush(), kOk);
  const std::string rel = log.mainPath() + "_Relation";
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(rel.c_str(), &before), 0);
  Add(log, 0, "b");
  ASSERT_EQ(log.flush(), kOk);
  ASSERT_EQ(::stat(rel.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(ReadText(rel), " | 0 - [1,2]");

  // A companion that cannot be replaced: flush says so.
  fs::remove(rel);
  fs::create_directory(rel);
  fs::create_directory(rel + "/keep");
  Add(log, 0, "c");
  EXPECT_NE(log.flush(), kOk);
  fs::remove_all(rel);
}

TEST(ScanLog, ClosedLogRefusesWork) {
  ScanLog log;
  EXPECT_EQ(log.appendRecord(), nullptr);
  FoundFile rec;
  EXPECT_EQ(log.readRecord(1, rec), kInvalidParameter);
  std::vector<FoundFile> out;
  EXPECT_EQ(log.listByExtensions("*.jpg", out), kInvalidParameter);
  EXPECT_EQ(log.flush(), kInvalidParameter);
}

TEST(ScanLog, MakeLogNameFields) {
  const std::string name = MakeLogName("Pro_Fat", 2048);
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  ASSERT_EQ(name.rfind("Pro_Fat_2048_" + std::to_string(lt.tm_year + 1900), 0), 0u) << name;
  // The minute is two characters wide (space padded).
  const std::string tail = name.substr(name.size() - 2);
  EXPECT_TRUE(tail[0] == ' ' || (tail[0] >= '1' && tail[0] <= '5')) << name;
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The pieces of files laid out in several places, and records written again after they were
// logged, survive a reopen; a log without the pieces file (one written before it existed) reads
// as before, and a pieces file cut short keeps the entries before the cut.
TEST(ScanLog, PiecesAndRewrittenRecordsSurviveAReopen) {
  test::ScratchDir dir("scanlog-runs");
  const std::string folder = dir.path().string() + "/";
  const std::vector<StoredRun> pieces{{4096, 8192}, {65536, 100}};
  {
    ScanLog log;
    ASSERT_EQ(log.openLogIn(folder, "File_Type_0_x"), kOk);
    for (int i = 0; i < 250; ++i) Add(log, 0, "x.jpg", false, 0, 0);  // past one buffer
    FoundFile f;
    ASSERT_EQ(log.readRecord(3, f), kOk);  // on disk already
    f.signatureOk = kContentOk | kContentRebuilt;
    f.fileSize = 8292;
    ASSERT_EQ(log.rewriteRecord(f), kOk);
    ASSERT_EQ(log.readRecord(240, f), kOk);  // still in the buffer
    f.signatureOk = kContentOk | kContentIncomplete;
    ASSERT_EQ(log.rewriteRecord(f), kOk);
    log.setRuns(3, pieces);
    log.setRuns(9, {{1, 2}});
    log.setRuns(9, {});  // forgotten again
    f.recordId = 999;
    EXPECT_EQ(log.rewriteRecord(f), kInvalidParameter);
  }
  ScanLog log;
  ASSERT_EQ(log.openLogIn(folder, "File_Type_0_x"), kOk);
  FoundFile f;
  ASSERT_EQ(log.readRecord(3, f), kOk);
  EXPECT_TRUE(ContentRebuilt(f) && SignatureOk(f));
  EXPECT_EQ(uint64_t{f.fileSize}, 8292u);
  ASSERT_EQ(log.readRecord(240, f), kOk);
  EXPECT_TRUE(ContentIncomplete(f));
  ASSERT_EQ(log.readRecord(4, f), kOk);
  EXPECT_EQ(+f.signatureOk, 0u);
  std::vector<StoredRun> got;
  ASSERT_TRUE(log.runsOf(3, got));
  EXPECT_EQ(got, pieces);
  EXPECT_FALSE(log.runsOf(9, got));
  log.closeLog();

  fs::resize_file(folder + "File_Type_0_x_Runs", fs::file_size(folder + "File_Type_0_x_Runs") - 1);
  ASSERT_EQ(log.openLogIn(folder, "File_Type_0_x"), kOk);
  EXPECT_EQ(log.recordsWithRuns(), 0u);
  log.closeLog();
  fs::remove(folder + "File_Type_0_x_Runs");
  ASSERT_EQ(log.openLogIn(folder, "File_Type_0_x"), kOk);
  EXPECT_FALSE(log.runsOf(3, got));
  EXPECT_EQ(log.totalRecords(), 250u);
}

}  // namespace
}  // namespace kestrune
