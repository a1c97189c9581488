#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Makes a card image with real tools (mkfs.fat and mtools, or mkntfs and ntfs-3g), deletes
its files, and chooses the unreadable ranges a failing card would have: inside a deleted
file's data, in a deleted folder's directory cluster (FAT) or in the MFT (NTFS), and in free
space. Writes into OUT:

  card.img   the image
  bad.txt    the unreadable ranges, "offset:length,..." in bytes
  expect.txt one line per deleted file: "exact NAME" (its data and entry touch no bad range),
             "damaged NAME first:length,..." (the file's bytes that are unreadable) or
             "lost NAME" (its entry is unreadable); the content is in OUT/files/NAME

  make_failing_card.py fat32|ntfs OUT
"""
import os
import random
import subprocess
import sys

SECTOR = 512
MiB = 1 << 20


def content(name, size):
    rng = random.Random(name)
    return bytes(rng.getrandbits(8) for _ in range(size))


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def find(image, data):
    at = image.find(data[:SECTOR * 2])
    if at < 0 or at % SECTOR:
        raise SystemExit("content of a file not found whole in the image")
    return at


def fat32(out, files):
    img = os.path.join(out, "card.img")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    # FAT32 wants 65525 clusters at least: 1 KiB clusters on 72 MiB.
    run("truncate", "-s", "72M", img)
    run("mkfs.fat", "-F", "32", "-S", "512", "-s", "2", "-n", "FAILCARD", img)
    plan = {"CLEAN1.BIN": 120 * 1024, "CLEAN2.BIN": 64 * 1024, "DAMAGED.BIN": 100 * 1024,
            "KEEP.BIN": 30 * 1024}
    for name, size in plan.items():
        files[name] = content(name, size)
    folder = {"photo_number_%02d.dat" % i: content("folder%d" % i, 6000) for i in range(40)}
    files.update(folder)
    for name, data in files.items():
        with open(os.path.join(out, "files", name), "wb") as f:
            f.write(data)
    for name in plan:
        run("mcopy", "-i", img, os.path.join(out, "files", name), "::/" + name, env=env)
    run("mmd", "-i", img, "::/DIR1", env=env)
    for name in folder:
        run("mcopy", "-i", img, os.path.join(out, "files", name), "::/DIR1/" + name, env=env)
    for name in ("CLEAN1.BIN", "CLEAN2.BIN", "DAMAGED.BIN"):
        run("mdel", "-i", img, "::/" + name, env=env)
    run("mdeltree", "-i", img, "::/DIR1", env=env)
    del files["KEEP.BIN"]
    image = open(img, "rb").read()
    bad, expect = [], []
    # The folder's directory cluster: its "." and ".." entries start it.
    dir_at = -1
    for s in range(0, len(image), SECTOR):
        e = image[s:s + 64]
        if e[1:11] == b" " * 10 and e[11] == 0x10 and e[34:43] == b" " * 9 and e[43] == 0x10:
            dir_at = s
            break
    if dir_at < 0:
        raise SystemExit("folder cluster not found")
    bad_dir = (dir_at + SECTOR, SECTOR)  # the cluster's second sector: entries 16 to 31
    bad.append(bad_dir)
    at = find(image, files["DAMAGED.BIN"])
    bad.append((at + 45056, 4096))
    bad.append((64 * MiB, 64 * 1024))  # free space near the end
    for name, data in files.items():
        if name == "DAMAGED.BIN":
            expect.append("damaged %s 45056:4096" % name)
            continue
        # A folder file with any of its three entries (two long-name parts, stored last part
        # first, then the short one) in the bad sector is lost. The last part starts with the
        # name's 14th character.
        entry = image.find(name[13:18].encode("utf-16-le"), dir_at, dir_at + 16 * SECTOR) - 1
        if name in folder and entry < bad_dir[0] + bad_dir[1] and entry + 96 > bad_dir[0]:
            expect.append("lost " + name)
        else:
            expect.append("exact " + name)
    return bad, expect


def ntfs(out, files):
    img = os.path.join(out, "card.img")
    mnt = os.path.join(out, "mnt")
    os.makedirs(mnt, exist_ok=True)
    run("truncate", "-s", "40M", img)
    run("mkntfs", "-F", "-q", "-c", "4096", "-L", "FAILCARD", img)
    order = ["LOSTREC.BIN", "FILLER1.BIN", "FILLER2.BIN", "FILLER3.BIN",
             "CLEAN1.BIN", "CLEAN2.BIN", "DAMAGED.BIN", "CLEAN3.BIN"]
    sizes = {"CLEAN1.BIN": 120 * 1024, "CLEAN2.BIN": 64 * 1024, "DAMAGED.BIN": 100 * 1024,
             "CLEAN3.BIN": 20 * 1024}
    for name in order:
        files[name] = content(name, sizes.get(name, 8 * 1024))
        with open(os.path.join(out, "files", name), "wb") as f:
            f.write(files[name])
    run("ntfs-3g", img, mnt)
    try:
        for name in order:
            with open(os.path.join(mnt, name), "wb") as f:
                f.write(files[name])
        with open(os.path.join(mnt, "KEEP.TXT"), "w") as f:
            f.write("stays\n")
        for name in order:
            os.unlink(os.path.join(mnt, name))
    finally:
        run("umount", mnt)
    image = open(img, "rb").read()
    bad, expect = [], []
    # The MFT cluster that holds the first file's record (and the three after it).
    enc = "LOSTREC.BIN".encode("utf-16-le")
    rec = -1
    at = image.find(enc)
    while at >= 0:
        r = at - at % 1024
        if image[r:r + 4] == b"FILE":
            rec = r
            break
        at = image.find(enc, at + 1)
    if rec < 0:
        raise SystemExit("MFT record not found")
    cluster = rec - rec % 4096
    bad.append((cluster, 4096))
    at = find(image, files["DAMAGED.BIN"])
    bad.append((at + 45056, 4096))
    bad.append((36 * MiB, 64 * 1024))
    for name in order:
        r = image.find(name.encode("utf-16-le"))
        while r >= 0 and image[r - r % 1024:r - r % 1024 + 4] != b"FILE":
            r = image.find(name.encode("utf-16-le"), r + 1)
        if name == "DAMAGED.BIN":
            expect.append("damaged %s 45056:4096" % name)
        elif cluster <= r < cluster + 4096:
            expect.append("lost " + name)
        else:
            expect.append("exact " + name)
    return bad, expect


def main():
    kind, out = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    files = {}
    bad, expect = (fat32 if kind == "fat32" else ntfs)(out, files)
    with open(os.path.join(out, "bad.txt"), "w") as f:
        f.write(",".join("%d:%d" % b for b in bad) + "\n")
    with open(os.path.join(out, "expect.txt"), "w") as f:
        f.write("\n".join(expect) + "\n")


if __name__ == "__main__":
    main()
