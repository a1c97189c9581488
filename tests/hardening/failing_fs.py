#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A read-only FUSE file system that serves one image file as IMAGE_NAME and answers EIO for
every read that touches one of the chosen byte ranges, like a failing card does. It counts,
per 512-byte sector, how often a read asked for it, and writes the counts as JSON to the
counter file when it is unmounted (and whenever it gets SIGUSR1).

  failing_fs.py IMAGE MOUNTPOINT --bad 1048576:4096,... [--delay 0.1] [--read-delay 0.001]
                --counts counts.json

--delay is how long a failed read takes; --read-delay is added to every read (a slow card,
whose answers come later than the page cache's).
"""
import argparse
import errno
import json
import os
import signal
import stat
import sys
import threading
import time

try:
    import fusepy as fuse
except ImportError:  # the module's name outside Debian
    import fuse

SECTOR = 512


class FailingImage(fuse.Operations):
    def __init__(self, image, name, bad, delay, counts, read_delay=0.0):
        self.fd = os.open(image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.name = "/" + name
        self.bad = sorted(bad)
        self.delay = delay
        self.read_delay = read_delay
        self.counts_path = counts
        self.asked = {}
        self.reads = 0
        self.failed = 0
        self.mu = threading.Lock()

    def write_counts(self):
        with self.mu:
            bad_asked = {}
            for first, length in self.bad:
                for s in range(first // SECTOR, (first + length + SECTOR - 1) // SECTOR):
                    bad_asked[str(s)] = self.asked.get(s, 0)
            most = max(self.asked.values()) if self.asked else 0
            data = {"reads": self.reads, "failedReads": self.failed,
                    "mostReadsOfASector": most, "badSectorReads": bad_asked}
        tmp = self.counts_path + ".new"
        with open(tmp, "w") as out:
            json.dump(data, out)
        os.replace(tmp, self.counts_path)

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2, "st_size": 0,
                    "st_mtime": now, "st_atime": now, "st_ctime": now}
        if path == self.name:
            st = os.fstat(self.fd)
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": self.size,
                    "st_mtime": st.st_mtime, "st_atime": st.st_atime, "st_ctime": st.st_ctime}
        raise fuse.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", self.name[1:]]

    def open(self, path, flags):
        if path != self.name:
            raise fuse.FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fuse.FuseOSError(errno.EROFS)
        return 0

    def read(self, path, size, offset, fh):
        end = min(offset + size, self.size)
        fail = any(first < end and offset < first + length for first, length in self.bad)
        with self.mu:
            self.reads += 1
            for s in range(offset // SECTOR, (end + SECTOR - 1) // SECTOR):
                self.asked[s] = self.asked.get(s, 0) + 1
            if fail:
                self.failed += 1
        if self.read_delay:
            time.sleep(self.read_delay)
        if fail:
            if self.delay:
                time.sleep(self.delay)
            raise fuse.FuseOSError(errno.EIO)
        return os.pread(self.fd, end - offset, offset) if end > offset else b""

    def destroy(self, path):
        self.write_counts()


def ranges(text):
    out = []
    for part in filter(None, text.split(",")):
        first, length = part.split(":")
        out.append((int(first, 0), int(length, 0)))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("mountpoint")
    p.add_argument("--name", default="disk.img")
    p.add_argument("--bad", type=ranges, default=[])
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--read-delay", type=float, default=0.0)
    p.add_argument("--counts", required=True)
    a = p.parse_args()
    ops = FailingImage(a.image, a.name, a.bad, a.delay, a.counts, a.read_delay)
    signal.signal(signal.SIGUSR1, lambda *_: ops.write_counts())
    # direct_io: every read of a program reaches this process as it was made, not through
    # the page cache (which would read ahead and retry failed pages on its own).
    fuse.FUSE(ops, a.mountpoint, foreground=True, ro=True, direct_io=True, nothreads=True)


if __name__ == "__main__":
    sys.exit(main())
