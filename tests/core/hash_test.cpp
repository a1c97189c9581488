// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/hash.h"

namespace kestrune {
namespace {

TEST(Hash, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string text, sha256, md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (const auto mode : {FileDigests::Mode::kInline, FileDigests::Mode::kBackground})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
    FileDigests whole(mode);
    whole.update(p, c.text.size());
    EXPECT_EQ(whole.sha256Hex(), c.sha256);
    EXPECT_EQ(whole.md5Hex(), c.md5);
    // Fed a byte at a time, and read half way: the same digests at the end.
    FileDigests pieces(mode);
    for (size_t i = 0; i < c.text.size(); ++i) {
      pieces.update(p + i, 1);
      if (i == c.text.size() / 2) pieces.sha256Hex();
    }
    EXPECT_EQ(pieces.sha256Hex(), c.sha256);
    EXPECT_EQ(pieces.md5Hex(), c.md5);
    EXPECT_EQ(pieces.bytes(), c.text.size());
    pieces.reset();
    EXPECT_EQ(pieces.md5Hex(), cases[0].md5);
  }
}

TEST(Hash, BackgroundHashingOfMoreThanItMayQueue) {
  // Pieces of all sizes, more than the queue may hold in all; the digests are the same as the
  // inline ones, and a reset in between starts afresh.
  std::vector<uint8_t> data(3 * FileDigests::kMaxQueuedBytes + 12345);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  FileDigests inline_, background(FileDigests::Mode::kBackground);
  inline_.update(data.data(), data.size());
  background.update(data.data(), 100);
  background.reset();
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    background.update(data.data() + at, std::min(step, data.size() - at));
  EXPECT_EQ(background.sha256Hex(), inline_.sha256Hex());
  EXPECT_EQ(background.md5Hex(), inline_.md5Hex());
  EXPECT_EQ(background.bytes(), data.size());
}

TEST(Hash, WritesOnThisThreadAreHashedOnlyInsideTheScope) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const uint8_t abc[] = {'a', 'b', 'c'};
  FileDigests digests;
  ASSERT_EQ(WriteAll(fds[1], abc, 3), 0);  // before the scope: not seen
  {
    WriteDigestScope scope(digests);
    EXPECT_EQ(WriteDigestScope::current(), &digests);
    ASSERT_EQ(WriteAll(fds[1], abc, 1), 0);
    ASSERT_EQ(WriteAll(fds[1], abc + 1, 2), 0);
  }
  EXPECT_EQ(WriteDigestScope::current(), nullptr);
  ASSERT_EQ(WriteAll(fds[1], abc, 3), 0);  // after it: not seen either
  EXPECT_EQ(digests.sha256Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrune
