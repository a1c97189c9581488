#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Seed corpora for the fuzz targets, cut from the fixtures the test scripts make with real
tools (mkfs.fat/mtools, mkntfs/ntfs-3g, sfdisk, ImageMagick, ffmpeg, ...).

usage: make_seeds.py FIXTURES_DIR OUT_DIR [KESTRUNE_CLI]

OUT_DIR/<target>/ gets one file per seed. Every seed is small (at most 1 MiB), so that the
fuzzer mutates volumes it can walk quickly. With KESTRUNE_CLI the scan-log seeds are real logs
of deleted-file scans of the fixture images; without it they are left out.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

MiB = 1 << 20


def read(path, offset=0, length=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read() if length is None else f.read(length)


class Seeds:
    def __init__(self, out):
        self.out = out
        self.counts = {}

    def add(self, target, data, limit=64):
        if not data:
            return
        n = self.counts.get(target, 0)
        if n >= limit:
            return
        d = os.path.join(self.out, target)
        os.makedirs(d, exist_ok=True)
        name = hashlib.sha1(data).hexdigest()
        path = os.path.join(d, name)
        if os.path.exists(path):
            return
        with open(path, "wb") as f:
            f.write(data)
        self.counts[target] = n + 1


def images(fixtures, prefix):
    for name in sorted(os.listdir(fixtures)):
        p = os.path.join(fixtures, name)
        if name.startswith(prefix) and name.endswith(".img") and os.path.isfile(p):
            yield p


def is_fat_dir_sector(s):
    """Directory sectors by their entries: valid attribute bytes, a long-name entry or a
    dot entry, and no entry past the end marker."""
    if len(s) < 512 or s[0] == 0:
        return False
    names = 0
    for off in range(0, 512, 32):
        e = s[off:off + 32]
        if e[0] == 0:
            break
        attr = e[11]
        if attr == 0x0F:
            names += 1
        elif attr & 0xC0 or not (0x20 <= e[0] or e[0] == 0x05):
            return False
        else:
            names += 1
    return names >= 2


def ntfs_geometry(boot):
    bps = struct.unpack_from("<H", boot, 11)[0]
    spc = boot[13]
    mft_lcn = struct.unpack_from("<Q", boot, 0x30)[0]
    return bps, spc, mft_lcn


def compact_ntfs(path, size=MiB):
    """A small NTFS volume: the boot sector, then the start of the MFT at 64 KiB, with the
    MFT's cluster number set to where it now lies."""
    boot = bytearray(read(path, 0, 512))
    if boot[3:11] != b"NTFS    ":
        return None, b""
    bps, spc, mft_lcn = ntfs_geometry(boot)
    if bps == 0 or spc == 0:
        return None, b""
    cluster = bps * spc
    mft = read(path, mft_lcn * cluster, size - 65536)
    place = max(65536 // cluster, 1)
    struct.pack_into("<Q", boot, 0x30, place)
    img = bytearray(size)
    img[0:512] = boot
    img[place * cluster:place * cluster + len(mft)] = mft
    return bytes(img[:size]), mft


def exfat_checksum(region, bps):
    s = 0
    for i in range(11 * bps):
        if i in (106, 107, 112):
            continue
        s = ((s >> 1) | ((s & 1) << 31)) + region[i] & 0xFFFFFFFF
    return s


def compact_exfat(path, size=MiB):
    """A small exFAT volume: both boot regions, the FAT right behind them and the first
    clusters of the heap (bitmap, up-case table, root and the first folders and files), with
    the layout fields and the boot checksums set to where things now lie."""
    boot = bytearray(read(path, 0, 24 * 512))
    if boot[3:11] != b"EXFAT   ":
        return None
    bps = 1 << boot[108]
    spc = 1 << boot[109]
    if bps != 512:
        return None
    fat_off, _, heap, count = struct.unpack_from("<IIII", boot, 80)
    cluster = bps * spc
    fat_sectors = 8
    new_heap = 24 + fat_sectors
    clusters = min(count, (size - new_heap * bps) // cluster, fat_sectors * bps // 4 - 2)
    if clusters < 4:
        return None
    region = bytearray(boot[:12 * bps])
    struct.pack_into("<QIIII", region, 72, size // bps, 24, fat_sectors, new_heap, clusters)
    region[110] = 1
    sum_ = exfat_checksum(region, bps)
    region[11 * bps:12 * bps] = struct.pack("<I", sum_) * (bps // 4)
    img = bytearray(size)
    img[0:12 * bps] = region
    img[12 * bps:24 * bps] = region
    img[24 * bps:new_heap * bps] = read(path, fat_off * bps, fat_sectors * bps)
    img[new_heap * bps:new_heap * bps + clusters * cluster] = read(path, heap * bps, clusters * cluster)
    return bytes(img[:size])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    fixtures, out = sys.argv[1], sys.argv[2]
    cli = sys.argv[3] if len(sys.argv) > 3 else ""
    seeds = Seeds(out)
    cuts = []  # small volumes, also scanned by the CLI for real scan logs
    fat_images = list(images(fixtures, "fat")) + list(images(fixtures, "storage_fat"))
    ntfs_images = list(images(fixtures, "ntfs")) + list(images(fixtures, "storage_ntfs"))
    disk_images = list(images(fixtures, "disk")) + [
        p for p in images(fixtures, "storage_") if "disk" in p]

    # Boot sectors and probes of every kind of volume.
    for p in sorted(set(fat_images + ntfs_images + disk_images + list(images(fixtures, "storage_")))):
        seeds.add("boot_sector", read(p, 0, 512))
        seeds.add("boot_sector", read(p, 0, 4096))
    for p in disk_images:
        seeds.add("partition_table", read(p, 0, 64 * 1024))

    # FAT volumes cut to their first sectors (boot sector, tables, root and early data), and
    # the directory sectors in them.
    for p in fat_images:
        for size in (256 * 1024, MiB):
            cut = read(p, 0, size)
            seeds.add("fat_fast_volume", cut)
            seeds.add("fat_formatted_intake", cut)
            seeds.add("formatted_image", cut)
            if size == MiB:
                cuts.append(cut)
        head = read(p, 0, 4 * MiB)
        dirs = 0
        for off in range(0, len(head) - 511, 512):
            s = head[off:off + 512]
            if dirs < 12 and is_fat_dir_sector(s):
                seeds.add("fat_dir_entries", s)
                dirs += 1

    # exFAT volumes made small (see compact_exfat), and their directory sectors for the
    # structure target.
    for p in images(fixtures, "exfat"):
        seeds.add("exfat_structures", read(p, 0, 24 * 512))
        cut = compact_exfat(p)
        if cut:
            seeds.add("exfat_fast_volume", cut)
            seeds.add("exfat_sweep", cut)
            seeds.add("formatted_image", cut)
            for off in range(32 * 512, min(len(cut), 256 * 1024), 512):
                s = cut[off:off + 512]
                if s[0] in (0x81, 0x83, 0x85, 0x05) and seeds.counts.get("exfat_structures", 0) < 48:
                    seeds.add("exfat_structures", s)

    # ext volumes: the small ones whole, the others' first blocks (superblock, descriptors,
    # the first inode table blocks) for the structure target.
    for p in images(fixtures, "ext"):
        seeds.add("ext_structures", read(p, 0, 64 * 1024))
        if os.path.getsize(p) <= MiB:
            seeds.add("ext_fast_volume", read(p))
            seeds.add("formatted_image", read(p))

    # NTFS: single records, runs of records, and compact volumes.
    for p in ntfs_images:
        img, mft = compact_ntfs(p)
        if img is None:
            continue
        seeds.add("ntfs_volume", img)
        cuts.append(img)
        seeds.add("formatted_image", img)
        seeds.add("ntfs_add_record", mft[:256 * 1024])
        n = 0
        for off in range(0, len(mft) - 1023, 1024):
            rec = mft[off:off + 1024]
            if rec[:4] == b"FILE" and n < 24:
                seeds.add("ntfs_record", b"\x00" + rec)
                n += 1

    # Whole JPEGs of each layout (tests/fixtures/make_jpegs.sh), fed in pieces of each size.
    jpeg_dir = os.path.join(fixtures, "jpeg")
    if os.path.isdir(jpeg_dir):
        for i, name in enumerate(sorted(os.listdir(jpeg_dir))):
            if name.endswith(".jpg"):
                data = read(os.path.join(jpeg_dir, name))
                seeds.add("jpeg_scan", bytes([i & 7]) + data[:MiB - 1])

    # Files in pieces (tests/fixtures/make_carved_fragments.sh): the image from its first
    # candidate on, as the fragment search sees it.
    frag_dir = os.path.join(fixtures, "carved_fragments")
    manifest = os.path.join(frag_dir, "manifest.txt")
    if os.path.isfile(manifest):
        seen = set()
        for line in open(manifest):
            case, start, _, _, name, _ = line.split()
            if case in seen:
                continue
            seen.add(case)
            data = read(os.path.join(frag_dir, case + ".img"), int(start), MiB - 1)
            pick = (1 if name.endswith(".png") else 0) | 2 | (len(seen) % 4) << 4
            seeds.add("fragment_search", bytes([pick]) + data)

    # Carving: each sample file's head as the sector offered, and raw disks of sample files
    # one after the other (what a formatted card's data area looks like).
    files_dir = os.path.join(fixtures, "carving", "files")
    samples = []
    if os.path.isdir(files_dir):
        for name in sorted(os.listdir(files_dir)):
            data = read(os.path.join(files_dir, name))
            samples.append(data)
            seeds.add("carving_detect", struct.pack("<H", 512) + data[:8192], limit=128)
            padded = data[:64 * 1024]
            padded += b"\0" * (-len(padded) % 512)
            seeds.add("carving_classify", b"\x00" + padded, limit=128)
            # The walk target: the file followed by random-looking slack, for the walk (or
            # the text carving) its extension names.
            walks = {"png": 0, "gif": 1, "jpg": 2, "tif": 3, "psd": 4, "mp4": 5, "mov": 5,
                     "3gp": 5, "mkv": 6, "flv": 7, "mpeg": 8, "mp3": 9, "db": 10, "pdf": 11,
                     "zip": 12, "docx": 12, "xlsx": 12, "pptx": 12, "gz": 13, "7z": 14}
            ext = name.rsplit(".", 1)[-1]
            slack = bytes((i * 167 + 13) % 256 for i in range(1024))
            if ext in walks:
                seeds.add("carving_walks", bytes([walks[ext] | 0x40]) + data[:256 * 1024] + slack)
            elif ext in ("txt", "html", "xml", "csv", "json"):
                seeds.add("carving_walks", bytes([0x0F]) + data[:64 * 1024] + slack)
        disk = b""
        for data in samples:
            chunk = data[:96 * 1024]
            disk += chunk + b"\0" * (-len(chunk) % 4096)
            if len(disk) >= 768 * 1024:
                seeds.add("formatted_image", disk)
                seeds.add("carving_classify", b"\x00" + disk)
                disk = b""
        if disk:
            seeds.add("formatted_image", disk)

    # Scan logs: the three files of real logs, behind the two lengths the target reads.
    if cli and os.access(cli, os.X_OK):
        with tempfile.TemporaryDirectory() as work:
            runs = [("--deleted", p) for p in (fat_images + ntfs_images)[:10]]
            # Formatted scans of the small cut volumes give the folder relations and folder
            # lists of the formatted engines as well.
            for i, data in enumerate(cuts[:6]):
                img = os.path.join(work, f"cut{i}.img")
                with open(img, "wb") as f:
                    f.write(data)
                runs.append(("--formatted", img))
            for i, (mode, p) in enumerate(runs):
                home = os.path.join(work, f"home{i}")
                env = dict(os.environ, XDG_DATA_HOME=home, ASAN_OPTIONS="detect_leaks=0")
                subprocess.run([cli, "scan", mode, "--fresh", p], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=300, check=False)
                for root, _, names in os.walk(home):
                    for name in names:
                        main = os.path.join(root, name)
                        rel, di = main + "_Relation", main + "_DirInfo"
                        if not os.path.exists(rel):
                            continue
                        m, r = read(main)[:512 * 1024], read(rel)[:128 * 1024]
                        d = read(di)[:128 * 1024] if os.path.exists(di) else b""
                        seeds.add("scan_log", struct.pack("<II", len(m), len(r)) + m + r + d)

    # Resumed formatted scans: the small volumes behind the header of the resume target, with
    # an empty journal and with one that names their first sectors and records.
    for data in cuts[:8]:
        img = data[:MiB]
        entries = b"".join(struct.pack("<BQ", 2, s) for s in range(0, 64, 8))
        entries += b"".join(struct.pack("<BQ", 3, s) for s in range(128, 256, 2))
        for journal, records in ((b"", 0), (entries, 1)):
            head = struct.pack("<QQI", records, len(journal), len(img))
            seeds.add("formatted_resume", head + img + journal)

    # Job index: a counter and records of an image job and a partition job. "$H" in a job
    # folder is this run's data folder (see the target).
    def job(disk, first, count, image, folder):
        rec = struct.pack("<IIQQQQQQQQQ", disk, 0, first, count, 0, 100, 10, 10, 3, 0, 0)
        enc = lambda s: (s.encode("utf-16-le") + b"\0" * 520)[:520]
        return rec + enc(image) + enc(folder)
    seeds.add("job_index", struct.pack("<Q", 2) + job(128, 0, 2048, "/tmp/x.img",
                                                       "$H/Kestrune/ScanLog/1/"))
    seeds.add("job_index", struct.pack("<Q", 3) + job(0, 2048, 4096, "", "$H/Kestrune/ScanLog/2/")
              + job(128, 0, 1, "/nonexistent.img", "$H/Kestrune/ScanLog/3/")
              + job(128, 0, 1, "/n.img", "$H/Kestrune/ScanLog/../sentinel/"))
    seeds.add("job_index", struct.pack("<Q", 1) + job(128, 0, 8, "/y.img", "/")[:700])

    # Settings and language files, whole and as single texts.
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    inis = [os.path.join(repo, "config.ini")]
    lang = os.path.join(repo, "Languages")
    if os.path.isdir(lang):
        inis += [os.path.join(lang, n) for n in sorted(os.listdir(lang)) if n.endswith(".ini")]
    for p in inis:
        if not os.path.isfile(p):
            continue
        data = read(p)
        seeds.add("ini_file", data)
        text = data.decode("utf-8", "replace")
        seeds.add("ini_file", text.encode("utf-16"))
        for line in text.splitlines():
            if "%" in line and "=" in line:
                seeds.add("format_text", line.split("=", 1)[1].encode(), limit=96)

    for target in sorted(seeds.counts):
        print(f"{target}: {seeds.counts[target]} seeds")


if __name__ == "__main__":
    main()
