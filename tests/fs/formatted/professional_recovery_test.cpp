// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/le.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/formatted/professional_recovery.h"
#include "fs/formatted/sweep_journal.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"
#include "support/null_engine.h"

namespace kestrune {
namespace {

// The formatted engine keeps its jobs in the per-user data folder: give the tests their own.
const bool kDataHome = [] {
  static test::ScratchDir dir("formatted-data");
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  return true;
}();

template <class Base>
class Stub : public test::NullEngineOf<Base> {
 public:
  uint64_t RecordCount() override { return listed.size(); }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>& out) override {
    out.insert(out.end(), listed.begin(), listed.end());
    return 0;
  }
  std::vector<FoundFile> listed;
};

struct Shared {  // what the fakes saw, across engine instances
  std::multiset<uint64_t> examined, fileRecords;
  std::vector<size_t> recordLengths;
  std::vector<std::vector<uint8_t>> records;
  int fatBegins = 0, fatEnds = 0, ntfsEnds = 0;
  // The cluster sizes the volume's boot sector gives the fakes, and what the carving's end
  // pass was told (-1: not run).
  uint32_t fatClusterBytes = 0, ntfsClusterBytes = 0;
  int64_t carvingClusterBytes = -1;
};

class FakeFat final : public Stub<IFileRecoveryParse>, public IFatSweep {
 public:
  explicit FakeFat(Shared& s) : s_(s) {}
  int32_t BeginFatSweep(const char*) override { return ++s_.fatBegins, 0; }
  int32_t AddBootSector() override { return 0; }
  int32_t AddSubfolderStart(Bytes, uint64_t) override { return 0; }
  int32_t AddDirectorySector(Bytes, uint64_t) override { return 0; }
  int32_t EndFatSweep() override { return ++s_.fatEnds, 0; }
  int32_t FlushLog() override { return 0; }
  uint32_t ClusterBytes() const override { return s_.fatClusterBytes; }

 private:
  Shared& s_;
};

class FakeNtfs final : public Stub<IFileRecoveryParse>, public INtfsSweep {
 public:
  explicit FakeNtfs(Shared& s) : s_(s) {}
  int32_t BeginNtfsSweep(const char*) override { return 0; }
  int32_t AddFileRecord(const uint8_t* r, size_t n, uint64_t abs) override {
    s_.fileRecords.insert(abs);
    s_.recordLengths.push_back(n);
    s_.records.emplace_back(r, r + std::min<size_t>(n, 1024));
    return 0;
  }
  int32_t EndNtfsSweep() override { return ++s_.ntfsEnds, 0; }
  int32_t FlushLog() override { return 0; }
  bool FirstDataSector(const FoundFile&, uint64_t&) override { return false; }
  uint32_t ClusterBytes() const override { return s_.ntfsClusterBytes; }

 private:
  Shared& s_;
};

// Carves a 50-sector "file" wherever a sector starts with "CARV".
class FakeCarving final : public Stub<IFileRecoveryParse>, public ICarvingSweep {
 public:
  explicit FakeCarving(Shared& s) : s_(s) {}
  int32_t startCarvingWithLog(uint32_t, uint32_t, const char*, uint16_t,
                              const std::string&) override {
    return 0;
  }
  void resetCarveState() override {}
  int32_t EndCarvingSweep(uint32_t clusterBytes, uint32_t) override {
    s_.carvingClusterBytes = clusterBytes;
    return 0;
  }
  int32_t FlushLog() override { return 0; }
  int32_t examineSector(uint32_t, const uint8_t* b, size_t, uint64_t abs, uint64_t, uint64_t,
                        int32_t, SectorReader&, uint64_t& consumed, uint64_t& files) override {
    s_.examined.insert(abs);
    if (std::memcmp(b, "CARV", 4) != 0) return kInvalidParameter;
    consumed = 50;
    ++files;
    return 0;
  }

 private:
  Shared& s_;
};

constexpr uint64_t kSectors = 4096;

std::vector<uint8_t> MakeImage() {
  std::vector<uint8_t> img(kSectors * 512);
  std::mt19937 rng(7);
  for (auto& b : img) b = static_cast<uint8_t>(rng());
  auto fileRecord = [&](uint64_t sector, bool directory) {
    uint8_t* p = img.data() + sector * 512;
    std::memcpy(p, "FILE", 4);
    put32(p + 0x18, 400);   // bytes in use
    put32(p + 0x1C, 1024);  // bytes allocated
    put16(p + 0x30, 0x1234);
    put16(p + 0x1FE, 0x1234);
    put16(p + 0x16, directory ? 0x03 : 0x01);
  };
  fileRecord(127, false);  // its second half lies in the next chunk
  fileRecord(300, true);   // a folder record: passed over
  fileRecord(1500, false);
  std::memcpy(img.data() + 1000 * 512, "CARV", 4);
  return img;
}

class FormattedSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = (dir_.path() / "raw.img").string();
    bytes_ = MakeImage();
    test::WriteWholeFile(image_, bytes_);
  }
  std::unique_ptr<CProfessionalRecovery> Engine() {
    FormattedParts parts;
    parts.fat = SweepPart<IFatSweep>::Of(std::make_unique<FakeFat>(seen_));
    parts.ntfs = SweepPart<INtfsSweep>::Of(std::make_unique<FakeNtfs>(seen_));
    parts.carving = SweepPart<ICarvingSweep>::Of(std::make_unique<FakeCarving>(seen_));
    auto e = std::make_unique<CProfessionalRecovery>(std::move(parts), ScanJobStore::Instance());
    EXPECT_EQ(e->OpenImage(image_, 1), kOk);
    return e;
  }
  test::ScratchDir dir_{"formatted"};
  std::string image_;
  std::vector<uint8_t> bytes_;
  Shared seen_;
};

struct Progress {
  std::vector<int32_t> percents;
  int cancelAt = -1;
  uint64_t lastFiles = 0;
};
int32_t OnProgress(void* user, int32_t value, int32_t weight, int32_t, uint64_t, uint64_t,
                   uint64_t files, uint32_t) {
  auto* p = static_cast<Progress*>(user);
  p->percents.push_back(value * weight / 100);
  p->lastFiles = files;
  if (p->cancelAt >= 0 && static_cast<int>(p->percents.size()) == p->cancelAt) return kCancelled;
  return 0;
}

TEST_F(FormattedSweep, EverySectorIsClassifiedOnce) {
  auto e = Engine();
  Progress p;
  e->SetCallbacks(OnProgress, nullptr, &p, 100);
  ASSERT_EQ(e->Scan(nullptr), kOk);

  EXPECT_EQ(seen_.fileRecords, (std::multiset<uint64_t>{127, 1500}));
  // The record crossing the chunk end was read whole from the disk.
  ASSERT_FALSE(seen_.records.empty());
  EXPECT_EQ(seen_.records[0],
            std::vector<uint8_t>(bytes_.begin() + 127 * 512, bytes_.begin() + 127 * 512 + 1024));
  // Everything else went to carving once, except the 49 sectors of the carved file.
  for (uint64_t s = 0; s < kSectors; ++s) {
    bool skipped = s == 127 || s == 300 || s == 1500 || (s > 1000 && s < 1050);
    EXPECT_EQ(seen_.examined.count(s), skipped ? 0u : 1u) << "sector " << s;
  }
  EXPECT_EQ(seen_.fatBegins, 1);
  EXPECT_EQ(seen_.fatEnds, 1);
  // No fast stage on an unknown volume: the sweep runs from 2 % (the first stage's share) to
  // 99 %, and its first report is of the first chunk.
  ASSERT_FALSE(p.percents.empty());
  EXPECT_EQ(p.percents.front(), static_cast<int32_t>(2 + 128 * 97 / kSectors));
  EXPECT_EQ(p.percents.back(), 100);
  EXPECT_FALSE(e->resumeAvailable());
}

TEST_F(FormattedSweep, ABadSectorCostsThatSectorOnly) {
  auto e = Engine();
  // The sweep reads through a source whose sectors 140, 141 and 900 cannot be read, nor the
  // region 2000..2599.
  auto bad = [](uint64_t s) { return s == 140 || s == 141 || s == 900 || (s >= 2000 && s < 2600); };
  e->setSourceMaker([this, bad] {
    auto src = std::make_unique<test::FaultySource>(bytes_);
    for (uint64_t s = 0; s < kSectors; ++s)
      if (bad(s)) src->failSector(s);
    return std::unique_ptr<ByteSource>(std::move(src));
  });
  ASSERT_EQ(e->Scan(nullptr), kOk);
  for (uint64_t s = 0; s < kSectors; ++s) {
    bool skipped = s == 127 || s == 300 || s == 1500 || (s > 1000 && s < 1050) || bad(s);
    EXPECT_EQ(seen_.examined.count(s), skipped ? 0u : 1u) << "sector " << s;
  }
}

// A device with a long run of bad sectors that logs every call it gets (shared by all the
// sources made of it), failing a call that touches a bad sector as a whole.
struct DeviceLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // first sector, sectors
  std::mutex mu;
};
class LoggedDevice final : public ByteSource {
 public:
  LoggedDevice(const std::vector<uint8_t>& bytes, uint64_t badFrom, uint64_t badTo,
               std::shared_ptr<DeviceLog> log)
      : bytes_(bytes), badFrom_(badFrom), badTo_(badTo), log_(std::move(log)) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    if (offset >= bytes_.size()) return 0;
    len = std::min<uint64_t>(len, bytes_.size() - offset);
    const uint64_t first = offset / 512, end = (offset + len + 511) / 512;
    {
      std::lock_guard hold(log_->mu);
      log_->calls.push_back({first, end - first});
    }
    if (first < badTo_ && end > badFrom_) return -EIO;
    std::memcpy(dst, bytes_.data() + offset, len);
    return static_cast<int64_t>(len);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t badFrom_, badTo_;
  std::shared_ptr<DeviceLog> log_;
};

// 700 bad sectors in a row, then readable data that the first pass skips ahead over along
// with the run's end (a carved file at 905, right after the run) and more data after them.
// (The image's carve at 1000 is taken out: it might run past what the first pass skipped.)
constexpr uint64_t kRunFrom = 200, kRunTo = 900, kCarveAfterRun = 905;

bool ExaminedAsWithoutSkipping(const std::multiset<uint64_t>& examined) {
  bool same = true;
  for (uint64_t s = 0; s < kSectors; ++s) {
    const bool bad = s >= kRunFrom && s < kRunTo;
    const bool passed =
        s == 127 || s == 300 || s == 1500 || (s > kCarveAfterRun && s < kCarveAfterRun + 50) || bad;
    if (examined.count(s) != (passed ? 0u : 1u)) {
      ADD_FAILURE() << "sector " << s << " examined " << examined.count(s) << " times";
      same = false;
    }
  }
  return same;
}

TEST_F(FormattedSweep, ALongBadRunIsSkippedAndItsStretchSweptLast) {
  std::memcpy(bytes_.data() + 1000 * 512, "VRAC", 4);
  std::memcpy(bytes_.data() + kCarveAfterRun * 512, "CARV", 4);
  test::WriteWholeFile(image_, bytes_);
  auto log = std::make_shared<DeviceLog>();
  auto e = Engine();
  e->setSourceMaker([this, log] {
    return std::unique_ptr<ByteSource>(new LoggedDevice(bytes_, kRunFrom, kRunTo, log));
  });
  // The progress of the last pass says so (the scan window shows a stage of its own then):
  // one region, so the calls are unflagged, then flagged, then the scan's closing call.
  std::vector<bool> flagged;
  auto onProgress = [](void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t,
                       uint32_t f) -> int32_t {
    static_cast<std::vector<bool>*>(user)->push_back((f & kProgressLastPass) != 0);
    return 0;
  };
  e->SetCallbacks(onProgress, nullptr, &flagged, 100);
  log->calls.clear();
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_TRUE(ExaminedAsWithoutSkipping(seen_.examined));
  std::string runs;  // "f" for a stretch of first-pass calls, "L" for last-pass ones
  for (bool last : flagged)
    if (runs.empty() || runs.back() != (last ? 'L' : 'f')) runs += last ? 'L' : 'f';
  EXPECT_EQ(runs, "fLf");

  // No sector of the run, nor of what the sweep skipped after it, was asked for more than
  // twice; and the first pass went on to the end of the target before it came back for them.
  std::map<uint64_t, int> reads;
  size_t firstAtEnd = SIZE_MAX, lastInRun = 0;
  for (size_t i = 0; i < log->calls.size(); ++i) {
    const auto [first, count] = log->calls[i];
    for (uint64_t s = first; s < first + count; ++s) {
      if (s >= kRunFrom && s < kRunTo + 512) ++reads[s];
      if (s >= kRunFrom && s < kRunTo) lastInRun = i;
      if (s == kSectors - 1) firstAtEnd = std::min(firstAtEnd, i);
    }
  }
  for (const auto& [sector, n] : reads) EXPECT_LE(n, 2) << "sector " << sector;
  EXPECT_LT(firstAtEnd, lastInRun) << "the run was read again before the rest was";
  // The readable sectors right after the run were read once more, one at a time, at the end.
  bool lastPassRead = false;
  for (size_t i = firstAtEnd; i < log->calls.size(); ++i)
    lastPassRead |= log->calls[i] == std::pair<uint64_t, uint64_t>{kCarveAfterRun, 1};
  EXPECT_TRUE(lastPassRead);
}

TEST_F(FormattedSweep, AScanStoppedBeforeOrDuringTheLastPassResumesToTheSameFindings) {
  std::memcpy(bytes_.data() + 1000 * 512, "VRAC", 4);
  std::memcpy(bytes_.data() + kCarveAfterRun * 512, "CARV", 4);
  test::WriteWholeFile(image_, bytes_);
  auto log = std::make_shared<DeviceLog>();
  // Where the first run is stopped: in the first pass once it is past the bad run, or in the
  // last pass once it has found the carve after the run.
  struct Case {
    const char* name;
    std::function<bool(const Shared&)> stopNow;
  };
  const Case cases[] = {
      {"first pass", [](const Shared& s) { return s.examined.count(2000) > 0; }},
      {"last pass", [](const Shared& s) { return s.examined.count(kCarveAfterRun) > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Shared{};
    struct Stopper {
      std::function<bool()> now;
    } stopper{[&] { return c.stopNow(seen_); }};
    auto onProgress = [](void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t,
                         uint32_t) -> int32_t {
      return static_cast<Stopper*>(user)->now() ? kCancelled : 0;
    };
    {
      auto e = Engine();
      if (e->resumeAvailable()) e->declineResume();
      e->setSourceMaker([this, log] {
        return std::unique_ptr<ByteSource>(new LoggedDevice(bytes_, kRunFrom, kRunTo, log));
      });
      e->SetCallbacks(onProgress, nullptr, &stopper, 100);
      ASSERT_EQ(e->Scan(nullptr), kCancelled);
    }
    auto e = Engine();
    ASSERT_TRUE(e->resumeAvailable());
    e->setSourceMaker([this, log] {
      return std::unique_ptr<ByteSource>(new LoggedDevice(bytes_, kRunFrom, kRunTo, log));
    });
    ASSERT_EQ(e->Scan(nullptr), kOk);
    EXPECT_TRUE(ExaminedAsWithoutSkipping(seen_.examined));
  }
}

TEST_F(FormattedSweep, ACancelledScanResumesWhereItStopped) {
  int32_t firstLast = 0;
  {
    auto e = Engine();
    Progress p;
    p.cancelAt = 10;
    e->SetCallbacks(OnProgress, nullptr, &p, 100);
    EXPECT_EQ(e->Scan(nullptr), kCancelled);
    EXPECT_EQ(seen_.fatEnds, 1);  // the folder passes ran all the same
    firstLast = p.percents.back();
  }
  const auto examinedFirst = seen_.examined.size();
  EXPECT_GT(examinedFirst, 0u);
  {
    auto e = Engine();
    ASSERT_TRUE(e->resumeAvailable());
    Progress p;
    e->SetCallbacks(OnProgress, nullptr, &p, 100);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    // It goes on from where the first scan stopped, not from the start.
    EXPECT_GT(p.percents.front(), firstLast);
  }
  for (uint64_t s = 0; s < kSectors; ++s) {
    bool skipped = s == 127 || s == 300 || s == 1500 || (s > 1000 && s < 1050);
    EXPECT_EQ(seen_.examined.count(s), skipped ? 0u : 1u) << "sector " << s;
  }
  // A finished job has nothing left: a third scan resumes and sweeps nothing.
  auto e = Engine();
  ASSERT_TRUE(e->resumeAvailable());
  const auto before = seen_.examined.size();
  Progress p;
  e->SetCallbacks(OnProgress, nullptr, &p, 100);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(seen_.examined.size(), before);
  EXPECT_EQ(p.percents.back(), 100);
}

// A sweep state that claims a journal far longer than the file (a damaged job folder) must
// not make the resumed scan allocate that much: it replays what the journal holds.
TEST_F(FormattedSweep, ADamagedSweepStateResumesFromTheJournalItHas) {
  for (uint64_t claimed : {~uint64_t{0}, uint64_t{1} << 40, uint64_t{20}}) {
    seen_ = Shared{};
    {
      auto e = Engine();
      if (e->resumeAvailable()) e->declineResume();
      Progress p;
      p.cancelAt = 10;  // past the record at sector 127
      e->SetCallbacks(OnProgress, nullptr, &p, 100);
      ASSERT_EQ(e->Scan(nullptr), kCancelled);
    }
    ASSERT_EQ(seen_.fileRecords.count(127), 1u);
    auto e = Engine();
    ASSERT_TRUE(e->resumeAvailable());
    ScanJob job{};
    ASSERT_TRUE(ScanJobStore::Instance().findJobForImage(image_, job));
    // The job folder as a run killed after its checkpoint leaves it: a journal naming the
    // record at sector 127 and a state whose journal length is damaged.
    const std::string folder = ScanJobStore::Instance().currentJobFolder();
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> journal;
    AppendJournalEntry(journal, {kJournalRecord, 127});
    ASSERT_EQ(WriteJournalAt(folder, journal, 0), kOk);
    SweepState state;
    state.regionStart = job.regionStart;
    state.regionLength = job.regionLength;
    state.done = job.regionDone;
    state.journalBytes = claimed;
    ASSERT_TRUE(WriteSweepState(folder, state));
    ASSERT_EQ(e->Scan(nullptr), kOk);
    EXPECT_EQ(seen_.fileRecords.count(127), 2u) << "the journal's record is handed over again";
    EXPECT_EQ(seen_.fileRecords.count(1500), 1u);
  }
}

// The sweep state keeps the stretches still to be swept; a state cut short or claiming more
// stretches than it holds is no state at all (the scan then resumes without replaying).
TEST(SweepStateFile, KeepsTheSkippedStretchesAndRefusesDamagedOnes) {
  test::ScratchDir dir("sweep-state");
  const std::string folder = dir.path().string() + "/";
  SweepState state;
  state.regionStart = 64;
  state.regionLength = 4000;
  state.done = 3000;
  state.journalBytes = 18;
  state.skipped = {{207, 129, 0}, {519, 505, 777}};
  ASSERT_TRUE(WriteSweepState(folder, state));
  SweepState back;
  ASSERT_TRUE(ReadSweepState(folder, back));
  EXPECT_EQ(back.done, 3000u);
  ASSERT_EQ(back.skipped.size(), 2u);
  EXPECT_EQ(back.skipped[1].start, 519u);
  EXPECT_EQ(back.skipped[1].length, 505u);
  EXPECT_EQ(back.skipped[1].coveredUntil, 777u);

  const std::string path = folder + kSweepStateName;
  const std::vector<uint8_t> whole = test::ReadWholeFile(path);
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const Damage damages[] = {
      {"cut inside a stretch", [](std::vector<uint8_t>& b) { b.resize(b.size() - 5); }},
      {"cut inside the count", [](std::vector<uint8_t>& b) { b.resize(46); }},
      {"more stretches claimed", [](std::vector<uint8_t>& b) { put32(b.data() + 44, 3); }},
      {"a huge count", [](std::vector<uint8_t>& b) { put32(b.data() + 44, 0xFFFFFFFF); }},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes = whole;
    d.apply(bytes);
    test::WriteWholeFile(path, bytes);
    EXPECT_FALSE(ReadSweepState(folder, back)) << d.name;
  }
}

TEST_F(FormattedSweep, DeclinedResumeStartsAfresh) {
  {
    auto e = Engine();
    Progress p;
    p.cancelAt = 3;
    e->SetCallbacks(OnProgress, nullptr, &p, 100);
    EXPECT_EQ(e->Scan(nullptr), kCancelled);
  }
  auto e = Engine();
  ASSERT_TRUE(e->resumeAvailable());
  e->declineResume();
  seen_.examined.clear();
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(seen_.examined.count(0), 1u);
}

// The carving's end pass follows broken files in pieces of the volume's clusters where a boot
// sector the formatted engines read tells them, else in the sizes it tries by itself.
TEST_F(FormattedSweep, TheCarvingEndPassIsToldTheVolumesClusterSize) {
  struct Case {
    uint32_t fat, ntfs;
    int64_t told;
  };
  for (const Case c : {Case{2048, 0, 2048}, Case{0, 4096, 4096}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.told);
    seen_.fatClusterBytes = c.fat;
    seen_.ntfsClusterBytes = c.ntfs;
    seen_.carvingClusterBytes = -1;
    auto e = Engine();
    ASSERT_EQ(e->Scan(nullptr), kOk);
    EXPECT_EQ(seen_.carvingClusterBytes, c.told);
  }
}

// A deleted-files engine whose scan fails at once.
class FailingFast final : public Stub<IFileRecoveryParse> {
 public:
  int32_t Scan(const char*) override { return kReadFault; }
};

TEST_F(FormattedSweep, AFailedFastStageEndsTheScanAndGivesItsJobBack) {
  FormattedParts parts;
  parts.fat = SweepPart<IFatSweep>::Of(std::make_unique<FakeFat>(seen_));
  parts.carving = SweepPart<ICarvingSweep>::Of(std::make_unique<FakeCarving>(seen_));
  parts.makeFast = [](const std::string&, uint32_t, uint64_t, uint64_t, uint16_t) {
    return std::unique_ptr<IFileRecoveryParse>(new FailingFast);
  };
  CProfessionalRecovery e(std::move(parts), ScanJobStore::Instance());
  ASSERT_EQ(e.OpenImage(image_, 1), kOk);
  ScanJobStore& store = ScanJobStore::Instance();
  const uint64_t counter = store.jobCounter();
  EXPECT_EQ(e.Scan(nullptr), kReadFault);
  EXPECT_TRUE(seen_.examined.empty());  // no sweep
  EXPECT_EQ(seen_.fatEnds, 0);
  EXPECT_EQ(store.jobCounter(), counter);
  ScanJob job{};
  EXPECT_FALSE(store.findJobForImage(image_, job));
}

TEST(FormattedListing, SweptCopiesOfDeletedFilesAreDropped) {
  Shared seen;
  auto rec = [](const char* name, uint32_t kind, uint32_t cluster, uint64_t size) {
    FoundFile f{};
    CopyNameField(f.name, sizeof f.name, name);
    f.sourceKind = kind;
    f.firstUnit = cluster;
    f.clusterBytes = 4096;
    f.fileSize = size;
    return f;
  };
  auto fast = std::make_unique<Stub<IFileRecoveryParse>>();
  fast->listed = {rec("Beach.jpg", kSourceFastFat, 10, 5000)};
  auto fat = std::make_unique<FakeFat>(seen);
  fat->listed = {rec("Beach.jpg", kSourceFormattedFat, 10, 5000),   // the same file again
                 rec("Other.jpg", kSourceFormattedFat, 10, 7000),   // same place, other size
                 rec("Older.jpg", kSourceFormattedFat, 30, 5000)};  // elsewhere
  FormattedParts parts;
  parts.fat = SweepPart<IFatSweep>::Of(std::move(fat));
  IFileRecoveryParse* fastEngine = fast.get();
  parts.makeFast = [&fast](const std::string&, uint32_t, uint64_t, uint64_t, uint16_t) {
    return std::unique_ptr<IFileRecoveryParse>(fast.release());
  };
  test::ScratchDir dir("listing");
  auto image = dir.path() / "i.img";
  test::WriteWholeFile(image, std::vector<uint8_t>(64 * 1024, 0));
  CProfessionalRecovery e(std::move(parts), ScanJobStore::Instance());
  ASSERT_EQ(e.OpenImage(image, 1), kOk);
  ASSERT_EQ(e.fastEngine(), fastEngine);
  std::vector<FoundFile> out;
  ASSERT_EQ(e.ListByExtensions("*.jpg", out), kOk);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& f : out) got.emplace_back(std::string(RecordName(f)), uint32_t{f.sourceKind});
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, uint32_t>>{{"Beach.jpg", kSourceFastFat},
                                                           {"Older.jpg", kSourceFormattedFat},
                                                           {"Other.jpg", kSourceFormattedFat}}));
}

TEST(FormattedListing, CarvedCopiesOfListedFilesAreDropped) {
  Shared seen;
  auto fat = std::make_unique<FakeFat>(seen);
  auto carving = std::make_unique<FakeCarving>(seen);
  auto rec = [](const char* name, uint32_t kind, uint32_t cluster, uint64_t location) {
    FoundFile f{};
    CopyNameField(f.name, sizeof f.name, name);
    f.sourceKind = kind;
    f.firstUnit = cluster;
    f.clusterBytes = kind == kSourceCarving ? kNoClusterSize : 4096;
    f.dataAreaStart = 100;
    f.volumeStart = 2048;
    f.locationSector = location;
    return f;
  };
  // Cluster 10 begins at 2048 + 100 + 8 * 8 = 2212; cluster 20 at 2292.
  // Cluster 30 (2372) holds a JPEG named .hmm whose content check passed: its carve is the
  // same file. Cluster 40 (2452) was a photo whose clusters hold a PDF now: that carve is
  // another file.
  FoundFile hmm = rec("photo.hmm", kSourceFormattedFat, 30, 0);
  hmm.signatureOk = 1;
  fat->listed = {rec("IMG_0001.THM", kSourceFormattedFat, 10, 0),
                 rec("report.doc", kSourceFormattedFat, 20, 0), hmm,
                 rec("old.jpg", kSourceFormattedFat, 40, 0)};
  carving->listed = {
      rec("2212.jpg", kSourceCarving, 0, 2212), rec("2292.jpg", kSourceCarving, 0, 2292),
      rec("2372.jpg", kSourceCarving, 0, 2372), rec("2452.pdf", kSourceCarving, 0, 2452),
      rec("9999.png", kSourceCarving, 0, 9999)};
  FormattedParts parts;
  parts.fat = SweepPart<IFatSweep>::Of(std::move(fat));
  parts.carving = SweepPart<ICarvingSweep>::Of(std::move(carving));
  CProfessionalRecovery e(std::move(parts), ScanJobStore::Instance());
  std::vector<FoundFile> out;
  ASSERT_EQ(e.ListByExtensions("*.jpg|*.thm|*.doc|*.png|*.pdf|*.other", out), kOk);
  std::vector<std::string> names;
  for (const auto& f : out) names.emplace_back(RecordName(f));
  EXPECT_EQ(names, (std::vector<std::string>{"2292.jpg", "2452.pdf", "9999.png", "IMG_0001.THM",
                                             "old.jpg", "photo.hmm", "report.doc"}));
}

}  // namespace
}  // namespace kestrune
