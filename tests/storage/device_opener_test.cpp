// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/result_codes.h"
#include "storage/disk_registry.h"
#include "storage/sector_reader.h"
#include "support/file_rights.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Opens a file the process has no right to read and checks when the reader turns to the installed
// opener for a descriptor. LockedDevice makes such a file and records each path its opener is
// asked for; the tests compare the result, the recorded paths and the data read. The opener is
// shared by the whole process, so LockedDevice clears it when it goes. The last test hands the
// reader a descriptor directly and checks its size and who closes it.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 13 repeats every 256 bytes, so without i / 512 all sectors would look alike. With it
  // sector 1900 starts with 108 and sector 1901 with 109, and a read one sector off shows.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 512);
  return v;
}

// A device file this process may not open (mode 0000), and the opener that stands in for
// UDisks2: it remembers what it was asked for and hands out a descriptor it opened itself
// while it still could.
struct LockedDevice {
  // Members are initialised in the order they are declared below, so dir has to stay before path,
  // which is built from it.
  LockedDevice() : dir("opener"), path((dir.path() / "disk").string()), bytes(Pattern(1000000)) {
    test::WriteWholeFile(path, bytes);
    // Rights are checked when a file is opened, so this descriptor goes on reading after the chmod
    // below, but has to be opened before it.
    held = UniqueFd::Open(path, O_RDONLY);
    ::chmod(path.c_str(), 0);
  }
  // The installed opener captures this, so it must not outlive the object.
  ~LockedDevice() { SetDeviceOpener({}); }

  void installOpener(bool hands) {
    SetDeviceOpener([this, hands](const std::string& p) {
      asked.push_back(p);
      // A duplicate, because the UniqueFd handed out closes its descriptor; held stays open for
      // further requests.
      return hands ? UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)) : UniqueFd();
    });
  }

  test::ScratchDir dir;
  std::string path;
  std::vector<uint8_t> bytes;
  UniqueFd held;
  std::vector<std::string> asked;
};

TEST(DeviceOpener, DeniedDeviceOpensAreHandedToTheOpener) {
  // Root may open a file of mode 0000, so the denials below mean nothing until that right is
  // dropped.
  test::WithoutFileRights noRights;
  if (!noRights.ok()) GTEST_SKIP() << "root's file capabilities cannot be dropped here";
  enum Open { kDisk, kDevice, kImage };
  struct Case {
    const char* what;
    Open open;
    bool opener, hands;
    int32_t result;
    bool asked;
  };
  const Case cases[] = {
      {"disk, no opener", kDisk, false, false, kAccessDenied, false},
      {"device, no opener", kDevice, false, false, kAccessDenied, false},
      {"disk through the opener", kDisk, true, true, kOk, true},
      {"device through the opener", kDevice, true, true, kOk, true},
      {"opener has nothing", kDevice, true, false, kAccessDenied, true},
      // An image file is never a matter for the opener: only a block device given as one.
      {"image file", kImage, true, true, kAccessDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockedDevice dev;
    ASSERT_TRUE(dev.held.valid());
    if (c.opener) dev.installOpener(c.hands);
    SectorReader r;
    const int32_t rc = c.open == kDisk     ? r.OpenDiskReader(RegisterImageAsDisk(dev.path))
                       : c.open == kDevice ? r.OpenDevicePath(dev.path)
                                           : r.OpenImageReader(dev.path);
    EXPECT_EQ(rc, c.result);
    // Comparing whole lists also catches a second request for the same path.
    EXPECT_EQ(dev.asked, c.asked ? std::vector<std::string>{dev.path} : std::vector<std::string>{});
    if (rc != kOk) {
      EXPECT_FALSE(r.isOpen());
      continue;
    }
    EXPECT_EQ(r.totalSectors(), dev.bytes.size() / 512);
    std::vector<uint8_t> buf(8 * 512);
    uint64_t got = 0;
    ASSERT_EQ(r.ReadSectors(8, buf.data(), 1900, 512, &got), kOk);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), dev.bytes.begin() + 1900 * 512));
  }
}

TEST(DeviceOpener, OtherFailuresNeverReachTheOpener) {
  LockedDevice dev;
  // This opener would hand out a valid descriptor, so only the kind of failure keeps it from being
  // asked.
  dev.installOpener(true);
  SectorReader r;
  EXPECT_EQ(r.OpenDevicePath((dev.dir.path() / "missing").string()), kFileNotFound);
  EXPECT_TRUE(dev.asked.empty());
}

TEST(DeviceOpener, DescriptorIsSizedAndOwnedByTheReader) {
  test::ScratchDir dir("descriptor");
  const auto path = (dir.path() / "odd.img").string();
  const auto bytes = Pattern(1000000);
  test::WriteWholeFile(path, bytes);

  SectorReader r;
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY);
  // Noted before the move, since fd no longer holds the number afterwards.
  const int raw = fd.get();
  ASSERT_EQ(r.OpenDescriptor(std::move(fd), false), kOk);
  // 1,000,000 bytes are 1,953 sectors and 64 bytes over. The rest is not counted, which makes 1952
  // the last sector to read.
  EXPECT_EQ(r.totalSectors(), 1953u) << "whole 512-byte units of a file";
  std::vector<uint8_t> buf(512);
  uint64_t got = 0;
  ASSERT_EQ(r.ReadSectors(1, buf.data(), 1952, 512, &got), kOk);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 1952 * 512));
  r.Close();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closing the reader closes the descriptor";

  EXPECT_EQ(r.OpenDescriptor(UniqueFd(), true), kInvalidParameter);
  EXPECT_FALSE(r.isOpen());
}

}  // namespace
}  // namespace kestrune
