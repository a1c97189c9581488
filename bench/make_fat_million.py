#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes a FAT32 volume image with many small files, every second one deleted.

    make_fat_million.py OUT.img [N [FOLDERS]] [--cluster BYTES] [--seed S]

N files (default 1,000,000) are spread over FOLDERS folders (default 1,000) under the root.
Every file has a long name (UTF-16 long-name entries with the checksum of its short name) and a
Windows-style short name (BASE~n.EXT). The names' extensions cycle through the photo, audio,
video, document and archive kinds; each file begins as its kind's format does (JPEG, PNG, ID3,
MP4, PDF, zip, OOXML markers; plain text for .txt). Sizes run from 1 to 8 KiB, contents are
deterministic (those first bytes, a line naming the file, then bytes from a seeded pool), so a
recovery can be checked byte by byte. Every second file of each folder is deleted the way a real delete leaves it: the first
byte of its short entry and of each of its long-name entries becomes 0xE5, its FAT chain is
freed in both FAT copies, its data stays where it was. FSInfo counts the free clusters.

The volume is written directly (mtools would take hours for a million files): a sparse file,
with only the boot region, the FATs, the folders and the file data written. Next to OUT.img
go OUT.img.manifest (path, size, sha256 of every deleted file, tab separated) and
OUT.img.live (the same for the files that were left in place).

Check the result with `fsck.fat -n OUT.img` and `fls -r -d OUT.img`.
"""
import argparse
import hashlib
import os
import random
import struct
import sys
import time

SECTOR = 512
RESERVED_SECTORS = 32
FAT_COUNT = 2
ROOT_CLUSTER = 2
FSINFO_SECTOR = 1
BACKUP_BOOT_SECTOR = 6
END_OF_CHAIN = 0x0FFFFFFF
MEDIA = 0xF8
LABEL = b"KESTBENCH  "
VOLUME_ID = 0x4B455354
MIN_FAT32_CLUSTERS = 65525 + 16  # below this a volume is FAT16 to every reader
ATTR_ARCHIVE = 0x20
ATTR_DIRECTORY = 0x10
ATTR_VOLUME_ID = 0x08
ATTR_LONG_NAME = 0x0F
DELETED = 0xE5
ENTRY = 32
LFN_CHARS = 13

# Extensions from every category the default scan looks for, each with a name pattern.
KINDS = [
    ("jpg", "photo {f:04d}-{i:05d} beach"),
    ("png", "Screenshot {f:04d}.{i:05d}"),
    ("mp3", "track {i:05d} of folder {f:04d} (live)"),
    ("mp4", "VID {f:04d} {i:05d}"),
    ("pdf", "Report {f:04d}-{i:05d} final"),
    ("txt", "notes {f:04d}_{i:05d}"),
    ("docx", "Letter to the bank {f:04d} {i:05d}"),
    ("zip", "backup-{f:04d}-{i:05d}"),
]
# The first bytes of each kind, so that the content check of a found file passes (a picture
# whose content does not match its name is hidden from the results, as an overwritten one).
MAGIC = {
    "jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
    "png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x01\x00\x00\x00\x00\xc0\x08\x02"
           b"\x00\x00\x00",
    "mp3": b"ID3\x03\x00\x00\x00\x00\x0f\x76",
    "mp4": b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom",
    "pdf": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n",
    "txt": b"",
    "docx": b"PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00!\x00" + b"\x00" * 12
            + b"\x11\x00\x00\x00word/document.xml",
    "zip": b"PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00!\x00" + b"\x00" * 12
           + b"\x08\x00\x00\x00data.bin",
}
WORDS = ("the card was full of pictures from the summer and nobody had made a copy of them "
         "before it was formatted in the camera by mistake so every file counts").split()
SHORT_OK = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'()-@^_`{}~")


def short_name(long_name, k):
    """An 8.3 name in the style Windows makes: up to six letters of the long name, then ~k."""
    stem, dot, ext = long_name.rpartition(".")
    if not dot:
        stem, ext = long_name, ""
    clean = lambda s: bytes(c for c in s.upper().encode("ascii", "ignore") if c in SHORT_OK)
    tail = b"~%d" % k
    base = clean(stem)[: 8 - len(tail)] or b"F"
    return (base + tail).ljust(8, b" ") + clean(ext)[:3].ljust(3, b" ")


def lfn_checksum(name11):
    s = 0
    for c in name11:
        s = (((s & 1) << 7) + (s >> 1) + c) & 0xFF
    return s


def lfn_entries(long_name, name11):
    """The long-name entries of `long_name`, in the order they stand on disk (last part first)."""
    units = long_name.encode("utf-16-le")
    count = (len(units) // 2 + LFN_CHARS - 1) // LFN_CHARS
    padded = units
    if len(units) // 2 % LFN_CHARS:
        padded += b"\0\0"
    padded = padded.ljust(count * LFN_CHARS * 2, b"\xff")
    chk = lfn_checksum(name11)
    out = []
    for n in range(count, 0, -1):
        part = padded[(n - 1) * 26 : n * 26]
        seq = n | (0x40 if n == count else 0)
        out.append(
            bytes([seq]) + part[0:10] + bytes([ATTR_LONG_NAME, 0, chk]) + part[10:22] + b"\0\0"
            + part[22:26]
        )
    return out


def fat_date_time(t):
    tm = time.gmtime(t)
    date = ((tm.tm_year - 1980) << 9) | (tm.tm_mon << 5) | tm.tm_mday
    clock = (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec // 2)
    return date, clock


def short_entry(name11, attr, cluster, size, stamp):
    date, clock = fat_date_time(stamp)
    return struct.pack(
        "<11sBBBHHHHHHHI",
        name11, attr, 0, 100 if stamp & 1 else 0, clock, date, date,
        cluster >> 16, clock, date, cluster & 0xFFFF, size,
    )


class Layout:
    """Cluster and sector arithmetic of the volume."""

    def __init__(self, cluster_bytes, clusters_needed):
        self.spc = cluster_bytes // SECTOR
        self.cluster_bytes = cluster_bytes
        clusters = max(clusters_needed + clusters_needed // 16 + 1024, MIN_FAT32_CLUSTERS)
        # Each FAT copy holds clusters + 2 entries of four bytes, in whole sectors.
        self.fat_sectors = ((clusters + 2) * 4 + SECTOR - 1) // SECTOR
        self.clusters = clusters
        self.data_start = RESERVED_SECTORS + FAT_COUNT * self.fat_sectors
        self.total_sectors = self.data_start + clusters * self.spc

    def offset(self, cluster):
        return (self.data_start + (cluster - 2) * self.spc) * SECTOR


def boot_sector(lay, free, next_free):
    b = bytearray(SECTOR)
    b[0:3] = b"\xeb\x58\x90"
    b[3:11] = b"MSWIN4.1"
    struct.pack_into("<HBHBHHBHHHII", b, 11, SECTOR, lay.spc, RESERVED_SECTORS, FAT_COUNT, 0, 0,
                     MEDIA, 0, 63, 255, 0, lay.total_sectors)
    struct.pack_into("<IHHIHH", b, 36, lay.fat_sectors, 0, 0, ROOT_CLUSTER, FSINFO_SECTOR,
                     BACKUP_BOOT_SECTOR)
    struct.pack_into("<BBBI11s8s", b, 64, 0x80, 0, 0x29, VOLUME_ID, LABEL, b"FAT32   ")
    b[90:92] = b"\xcd\x19"  # int 19h: a boot attempt reboots
    b[510:512] = b"\x55\xaa"
    info = bytearray(SECTOR)
    struct.pack_into("<I", info, 0, 0x41615252)
    struct.pack_into("<III", info, 484, 0x61417272, free, next_free)
    info[510:512] = b"\x55\xaa"
    third = bytearray(SECTOR)
    third[510:512] = b"\x55\xaa"
    return bytes(b), bytes(info), bytes(third)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("files", nargs="?", type=int, default=1_000_000)
    ap.add_argument("folders", nargs="?", type=int, default=1_000)
    ap.add_argument("--cluster", type=int, default=4096, help="cluster size in bytes (512..32768)")
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    if a.cluster not in (512, 1024, 2048, 4096, 8192, 16384, 32768):
        sys.exit("cluster size must be a power of two from 512 to 32768")
    if a.folders < 1 or a.files < 0:
        sys.exit("need at least one folder")
    started = time.time()
    cb = a.cluster
    rng = random.Random(a.seed)
    pool = rng.randbytes(1 << 22)
    text = " ".join(rng.choice(WORDS) for _ in range(1 << 20)).encode()[: len(pool)]
    pool_span = min(len(pool), len(text)) - 8192

    # Plan every folder: its files' names, sizes and short entries.
    per, extra = divmod(a.files, a.folders)
    folders = []
    used = 1  # the root folder's clusters are counted below
    for f in range(a.folders):
        n = per + (1 if f < extra else 0)
        entries = 2  # "." and ".."
        files = []
        for i in range(n):
            ext, pattern = KINDS[(f * 7 + i) % len(KINDS)]
            name = pattern.format(f=f + 1, i=i + 1) + "." + ext
            size = 1024 + rng.randrange(8192 - 1024 + 1)
            files.append((name, size))
            entries += 1 + (len(name) + LFN_CHARS - 1) // LFN_CHARS
            used += (size + cb - 1) // cb
        dir_clusters = (entries * ENTRY + cb - 1) // cb
        used += dir_clusters
        folders.append((f, files, dir_clusters))
    root_entries = 1 + sum(1 + (len("Folder %04d" % (f + 1)) + LFN_CHARS - 1) // LFN_CHARS
                           for f in range(a.folders))
    root_clusters = (root_entries * ENTRY + cb - 1) // cb
    used += root_clusters
    lay = Layout(cb, used)

    if sys.byteorder != "little":
        sys.exit("the FAT is built in the machine's byte order, which must be little-endian")
    fat = memoryview(bytearray(lay.fat_sectors * SECTOR)).cast("I")
    fat[0] = 0x0FFFFF00 | MEDIA
    fat[1] = 0x0FFFFFFF  # clean unmount, no disk errors

    def chain(first, count):
        for c in range(first, first + count - 1):
            fat[c] = c + 1
        fat[first + count - 1] = END_OF_CHAIN

    base_time = 1_684_000_000  # May 2023
    with open(a.out, "wb") as img:
        img.truncate(lay.total_sectors * SECTOR)
        fd = img.fileno()
        manifest = open(a.out + ".manifest", "w", encoding="utf-8")
        live = open(a.out + ".live", "w", encoding="utf-8")
        manifest.write("# path\tsize\tsha256 of every deleted file\n")
        live.write("# path\tsize\tsha256 of every file left in place\n")

        root = bytearray(root_clusters * cb)
        root[0:ENTRY] = short_entry(LABEL, ATTR_VOLUME_ID, 0, 0, base_time)
        root_pos = ENTRY
        chain(ROOT_CLUSTER, root_clusters)
        next_cluster = ROOT_CLUSTER + root_clusters
        deleted_count = 0
        for f, files, dir_clusters in folders:
            folder_name = "Folder %04d" % (f + 1)
            folder_cluster = next_cluster
            stamp = base_time + f * 3600
            name11 = short_name(folder_name, f + 1)
            for e in lfn_entries(folder_name, name11):
                root[root_pos:root_pos + ENTRY] = e
                root_pos += ENTRY
            root[root_pos:root_pos + ENTRY] = short_entry(name11, ATTR_DIRECTORY, folder_cluster, 0,
                                                          stamp)
            root_pos += ENTRY
            chain(folder_cluster, dir_clusters)

            # The folder's clusters, then its files' clusters, written as one run.
            data_clusters = sum((s + cb - 1) // cb for _, s in files)
            run = bytearray((dir_clusters + data_clusters) * cb)
            run[0:ENTRY] = short_entry(b".          ", ATTR_DIRECTORY, folder_cluster, 0, stamp)
            run[ENTRY:2 * ENTRY] = short_entry(b"..         ", ATTR_DIRECTORY, 0, 0, stamp)
            pos = 2 * ENTRY
            cluster = folder_cluster + dir_clusters
            data_pos = dir_clusters * cb
            for i, (name, size) in enumerate(files):
                gone = i % 2 == 1
                ext = name.rpartition(".")[2]
                header = MAGIC[ext] + ("Kestrune bench file %s/%s, %d bytes\n"
                                       % (folder_name, name, size)).encode()
                off = (f * 1_000_003 + i * 7919) % pool_span
                body = header + (text if ext == "txt" else pool)[off:off + size - len(header)]
                run[data_pos:data_pos + size] = body
                count = (size + cb - 1) // cb
                name11 = short_name(name, i + 1)
                for e in lfn_entries(name, name11):
                    if gone:
                        e = b"\xe5" + e[1:]
                    run[pos:pos + ENTRY] = e
                    pos += ENTRY
                sfn = short_entry(name11, ATTR_ARCHIVE, cluster, size, stamp + i * 61)
                if gone:
                    sfn = b"\xe5" + sfn[1:]
                run[pos:pos + ENTRY] = sfn
                pos += ENTRY
                line = "%s/%s\t%d\t%s\n" % (folder_name, name, size, hashlib.sha256(body).hexdigest())
                if gone:
                    deleted_count += 1
                    manifest.write(line)
                else:
                    chain(cluster, count)
                    live.write(line)
                cluster += count
                data_pos += count * cb
            os.pwrite(fd, run, lay.offset(folder_cluster))
            next_cluster = cluster
        os.pwrite(fd, root, lay.offset(ROOT_CLUSTER))

        free = sum(1 for c in range(2, lay.clusters + 2) if fat[c] == 0)
        next_free = next(c for c in range(2, lay.clusters + 2) if fat[c] == 0)
        boot, info, third = boot_sector(lay, free, next_free)
        for base in (0, BACKUP_BOOT_SECTOR):
            os.pwrite(fd, boot + info + third, base * SECTOR)
        fat_bytes = fat.cast("B")
        for copy in range(FAT_COUNT):
            os.pwrite(fd, fat_bytes, (RESERVED_SECTORS + copy * lay.fat_sectors) * SECTOR)
        manifest.close()
        live.close()
    print("made %s: %d files in %d folders, %d deleted; %d clusters of %d bytes, %.1f GiB; %.0f s"
          % (a.out, a.files, a.folders, deleted_count, lay.clusters, cb,
             lay.total_sectors * SECTOR / 2**30, time.time() - started))


if __name__ == "__main__":
    main()
