// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/result_codes.h"
#include "core/text.h"
#include "results/recovery_writer.h"
#include "support/null_engine.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// An engine whose Recover writes "data:<name>" and reports through the file callback; records
// whose name starts with "bad" fail with a read fault, and it can ask for a cancel on a name.
class FakeEngine final : public test::NullEngine {
 public:
  // Must point at the JobControl handed to RecoverFiles before a record named cancelOn comes up,
  // since Recover raises the cancel flag through it.
  JobControl* control = nullptr;
  std::string cancelOn;
  std::vector<uint32_t> depths;

  // Recover reports through the callback kept here, so the writer has to register one before its
  // first Recover call.
  int32_t SetCallbacks(ProgressCallback, FileProgressCallback f, void* u, uint32_t) override {
    cb_ = f;
    user_ = u;
    return 0;
  }
  // The data goes out in two halves with the cancel check between them, so a cancel on "c.txt"
  // leaves 5 of its 10 bytes, just "data:". A "bad" record is written in full before its error is
  // reported.
  int32_t Recover(const FoundFile& r, const std::string& dest, uint32_t depth) override {
    depths.push_back(depth);
    std::string name(RecordName(r));
    // O_EXCL makes a name already taken fail instead of being overwritten, so the second "100.jpg"
    // succeeds only if the writer picked a free name for it.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return FromErrno(errno);
    std::string data = "data:" + name;
    EXPECT_EQ(::write(fd, data.data(), data.size() / 2), static_cast<ssize_t>(data.size() / 2));
    if (name == cancelOn) {
      control->cancel = true;
      ::close(fd);
      return cb_(user_, 50, 100, 0, dest.c_str());
    }
    EXPECT_EQ(::write(fd, data.data() + data.size() / 2, data.size() - data.size() / 2),
              static_cast<ssize_t>(data.size() - data.size() / 2));
    ::close(fd);
    int32_t err = name.rfind("bad", 0) == 0 ? kReadFault : 0;
    // A nonzero answer from the callback outranks the record's own error and comes back as
    // kCancelled.
    return cb_(user_, 100, 100, err, dest.c_str()) ? kCancelled : err;
  }

 private:
  FileProgressCallback cb_ = nullptr;
  void* user_ = nullptr;
};

// The drive letter ties a record to an engine in the map given to RecoverFiles; the tests map just
// 1, so letter 9 finds none.
FoundFile Record(const std::string& name, uint16_t letter = 1) {
  FoundFile f{};
  f.driveLetter = letter;
  CopyNameField(f.name, sizeof f.name, name);
  return f;
}

std::string Read(const std::filesystem::path& p) {
  auto b = test::ReadWholeFile(p);
  return std::string(b.begin(), b.end());
}

TEST(RecoveryWriter, CategoryFoldersUniqueNamesAndPerFileResults) {
  test::ScratchDir dir("recover");
  FakeEngine engine;
  JobControl control;
  engine.control = &control;
  std::vector<FoundFile> records = {Record("100.jpg"), Record("100.jpg"), Record("NOTES"),
                                    Record("bad.pdf"), Record("../../escape.txt"),
                                    Record("orphan.mp3", 9)};
  auto dest = (dir.path() / "out").string();
  // The trailing slash must not add to the depth: the value expected below is counted from dest
  // without it, so "/a/out/" has to give 2.
  auto summary = RecoverFiles(dest + "/", {{1, &engine}}, records, nullptr, control);

  EXPECT_EQ(Read(dir.path() / "out/photo/100.jpg"), "data:100.jpg");
  EXPECT_EQ(Read(dir.path() / "out/photo/100(1).jpg"), "data:100.jpg");
  EXPECT_EQ(Read(dir.path() / "out/others/NOTES"), "data:NOTES");
  // Slashes in the recorded name turn into underscores, which keeps "../../escape.txt" a single
  // file name inside its category folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out/document/.._.._escape.txt"));
  EXPECT_EQ(summary.total, 6u);
  // Failed records count as done too: 4 recovered plus 2 failed make 6.
  EXPECT_EQ(summary.done, 6u);
  EXPECT_EQ(summary.failed, 2u);  // the read fault and the record without an engine
  EXPECT_FALSE(summary.cancelled);
  EXPECT_EQ(summary.results[3].error, kReadFault);
  EXPECT_NE(summary.results[3].message.find("read"), std::string::npos);
  EXPECT_EQ(summary.results[0].message, "Success");
  EXPECT_TRUE(control.done);
  // The destination folder's depth is handed to the engine for folder recoveries.
  auto expectedDepth = static_cast<uint32_t>(std::count(dest.begin(), dest.end(), '/'));
  EXPECT_EQ(engine.depths.front(), expectedDepth);
}

TEST(RecoveryWriter, CancelKeepsFinishedFilesWhole) {
  test::ScratchDir dir("recover");
  FakeEngine engine;
  JobControl control;
  engine.control = &control;
  engine.cancelOn = "c.txt";
  std::vector<FoundFile> records = {Record("a.txt"), Record("b.txt"), Record("c.txt"),
                                    Record("d.txt"), Record("e.txt")};
  auto summary = RecoverFiles(dir.path().string(), {{1, &engine}}, records, nullptr, control);
  EXPECT_TRUE(summary.cancelled);
  // a.txt and b.txt count; c.txt, stopped halfway, does not, nor do the records after it.
  EXPECT_EQ(summary.done, 2u);
  EXPECT_EQ(Read(dir.path() / "document/a.txt"), "data:a.txt");
  EXPECT_EQ(Read(dir.path() / "document/b.txt"), "data:b.txt");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "document/d.txt"));
}

TEST(RecoveryWriter, DestinationMustBeWritable) {
  test::ScratchDir dir("recover");
  EXPECT_EQ(CheckDestinationWritable((dir.path() / "new/sub").string()), kOk);
  // A regular file standing where the folder should be has to be refused.
  test::WriteWholeFile(dir.path() / "file", {1});
  EXPECT_NE(CheckDestinationWritable((dir.path() / "file").string()), kOk);
  EXPECT_NE(CheckDestinationWritable("/proc/kestrune-nowhere"), kOk);
}

}  // namespace
}  // namespace kestrune
