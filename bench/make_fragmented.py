#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Images of fragmented files for the carving benchmark (bench/fragmented_carving.sh).

Usage: bench/make_fragmented.py OUT_DIR [--full] [--seed N] [--src DIR]

Lays out real files (pictures, sounds, documents and archives of Debian's own packages, JPEGs
re-encoded from the packages' pictures by ImageMagick) into raw images with no file system, one
image per way a card breaks files apart, at clusters of 512 and of 4096 bytes:

  control           whole files, random slack between
  bifrag_random     two pieces in order, 1..G random clusters between
  bifrag_foreign    two pieces in order, a piece of another (non-JPEG) file between
  bifrag_jpeg       two pieces in order, a middle piece of another JPEG (no header) between
  out_of_order      the second piece lies before the first
  multi_inorder     three to five pieces in order, random clusters between
  multi_shuffled    three to five pieces in a shuffled order
  intertwined       two to four JPEGs cut in pieces laid A1 B1 A2 B2 ...
  missing_fragment  only the first piece is there: the rest is lost (random clusters)

Every raw image is padded with random bytes to one size, so the control image times a scan
of the same size. Beside them, camera cards made by mkfs.fat and mtools (never mounted): a
FAT16 card of 2 KiB clusters with 100 photos in DCIM/100CAM, every third deleted and 40 more
copied into the holes (mtools takes the first free cluster), then quick-formatted
(card_fat16_formatted) or with every photo deleted (card_fat16_deleted); a FAT32 card with the
40 late photos deleted and the rest kept (card_fat32_deleted); and card_fat16_control, the same
photos copied once onto a fresh card and quick-formatted (nothing fragmented: the time control).

Writes OUT_DIR/<name>.img and OUT_DIR/<name>.json, the manifest: scenario, cluster size and every
file laid out (name, type, sha256, size, role "target" or "filler", state "lost" or "live",
the source file, its fragments with image offset and length, null where a piece is missing,
and for the cards the cluster chain). The sample files are made once into --src (default
/tmp/kestrune-bench-fragmented-src) and reused.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

JPEG_POOL = 170  # 140 for the cards, the rest for the middle pieces between fragments
MIN_JPEG, MAX_JPEG = 100 << 10, 600 << 10


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def package_files(patterns, low, high, roots=("/usr/share", "/usr/lib/libreoffice")):
    """Files of installed packages whose names end in one of `patterns`, low..high bytes,
    one of each content, in a stable order."""
    seen, out = set(), []
    for root in roots:
        for d, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                if not f.lower().endswith(patterns):
                    continue
                p = os.path.join(d, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                size = os.path.getsize(p)
                if not low <= size <= high:
                    continue
                digest = sha(open(p, "rb").read())
                if digest not in seen:
                    seen.add(digest)
                    out.append(p)
    return out


def make_jpeg(args):
    """One distinct JPEG of 100..600 KiB from a package's picture: scaled, turned, its colours
    shifted, with a little grain on some (a camera's noise), at a quality of 70..96."""
    i, png, dest = args
    rng = random.Random(1000 + i)
    side = rng.randrange(1400, 2800)
    quality = rng.randrange(70, 97)
    for _attempt in range(6):
        cmd = ["/usr/bin/convert", png, "-background", "white", "-alpha", "remove",
               "-resize", "%dx%d!" % (side, side * rng.choice((3, 4)) // 4 if rng.random() < 0.8 else side),
               "-modulate", "100,%d,%d" % (rng.randrange(70, 130), rng.randrange(60, 140))]
        if i % 2:
            cmd += ["-flop"]
        if i % 3 == 0:
            cmd += ["-rotate", "90"]
        cmd += ["-seed", str(i), "-attenuate", "%.2f" % (0.2 + (i % 5) * 0.15), "+noise", "Gaussian"]
        cmd += ["-strip", "-sampling-factor", rng.choice(("2x2,1x1,1x1", "2x1,1x1,1x1")),
                "-quality", str(quality), dest]
        run(*cmd)
        size = os.path.getsize(dest)
        if size > MAX_JPEG:
            side = side * 3 // 4
            quality = max(60, quality - 8)
        elif size < MIN_JPEG:
            side = side * 5 // 4
            quality = min(97, quality + 4)
        else:
            return dest
    return dest


def make_pool(src):
    """The sample files, made once: jpg/ (distinct JPEGs) and other/ (files of other types)."""
    stamp = os.path.join(src, "done")
    if os.path.exists(stamp):
        return
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "jpg"))
    other = os.path.join(src, "other")
    os.makedirs(other)
    pngs = package_files((".png",), 20 << 10, 4 << 20)
    if not pngs:
        sys.exit("no PNG pictures of at least 20 KiB under /usr/share")
    jobs = [(i, pngs[i % len(pngs)], os.path.join(src, "jpg", "photo_%03d.jpg" % i))
            for i in range(JPEG_POOL)]
    with concurrent.futures.ThreadPoolExecutor(6) as ex:
        list(ex.map(make_jpeg, jobs))
    # Drop any two that came out the same (the same picture with the same recipe).
    seen = set()
    for f in sorted(os.listdir(os.path.join(src, "jpg"))):
        p = os.path.join(src, "jpg", f)
        d = sha(open(p, "rb").read())
        if d in seen:
            os.remove(p)
        seen.add(d)

    def take(patterns, n, low, high, ext):
        for k, p in enumerate(package_files(patterns, low, high)[:n]):
            shutil.copyfile(p, os.path.join(other, "pkg_%s_%d.%s" % (ext, k, ext)))

    take((".png",), 12, 30 << 10, 2 << 20, "png")
    take((".gif",), 6, 8 << 10, 2 << 20, "gif")
    take((".pdf",), 6, 30 << 10, 3 << 20, "pdf")
    take((".jar",), 8, 30 << 10, 2 << 20, "jar")
    take((".wav",), 6, 30 << 10, 3 << 20, "wav")
    take((".ogg", ".oga", ".mp3"), 6, 20 << 10, 3 << 20, "ogg")
    wavs = sorted(f for f in os.listdir(other) if f.endswith(".wav"))
    if shutil.which("ffmpeg"):
        for k, w in enumerate(wavs):
            run("ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", os.path.join(other, w),
                "-c:a", "libmp3lame", "-b:a", "%dk" % (96 + 32 * (k % 3)), "-map_metadata", "-1",
                "-fflags", "+bitexact", os.path.join(other, "pkg_mp3_%d.mp3" % k))
    for k, p in enumerate(pngs[-6:]):
        run("/usr/bin/convert", p, "-compress", "lzw" if k % 2 else "none", "-strip",
            os.path.join(other, "pkg_tif_%d.tif" % k))
    if shutil.which("sqlite3"):
        for k in range(4):
            rows = ";".join("insert into t values (%d, '%s')" % (r, "row %d of table %d " % (r, k) * 3)
                            for r in range(800 + 900 * k))
            subprocess.run(["sqlite3", os.path.join(other, "gen_db_%d.sqlite" % k)], check=True,
                           input=("create table t(a integer primary key, b text);" + rows + ";").encode())
    rng = random.Random(77)
    words = open("/usr/share/dict/words").read().split() if os.path.exists("/usr/share/dict/words") \
        else "card photo lost found sector cluster carve recover image deleted".split()
    for k in range(4):
        for ext in ("docx", "odt"):
            path = os.path.join(other, "gen_%s_%d.%s" % (ext, k, ext))
            body = " ".join(rng.choice(words) for _ in range(rng.randrange(20000, 60000)))
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                stamp_time = (2020, 5, 17, 10, 0, 0)
                if ext == "odt":
                    z.writestr(zipfile.ZipInfo("mimetype", stamp_time),
                               "application/vnd.oasis.opendocument.text", zipfile.ZIP_STORED)
                    z.writestr(zipfile.ZipInfo("content.xml", stamp_time),
                               "<office:document-content><text>%s</text></office:document-content>" % body,
                               zipfile.ZIP_DEFLATED)
                    z.writestr(zipfile.ZipInfo("META-INF/manifest.xml", stamp_time), "<manifest/>",
                               zipfile.ZIP_DEFLATED)
                else:
                    z.writestr(zipfile.ZipInfo("[Content_Types].xml", stamp_time),
                               '<Types><Override PartName="/word/document.xml" ContentType="application/'
                               'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
                               zipfile.ZIP_DEFLATED)
                    z.writestr(zipfile.ZipInfo("_rels/.rels", stamp_time), "<Relationships/>",
                               zipfile.ZIP_DEFLATED)
                    z.writestr(zipfile.ZipInfo("word/document.xml", stamp_time),
                               "<w:document><w:body>%s</w:body></w:document>" % body, zipfile.ZIP_DEFLATED)
    open(stamp, "w").write("ok\n")


def load(path):
    data = open(path, "rb").read()
    return {"name": os.path.basename(path), "type": path.rsplit(".", 1)[1].lower(),
            "sha256": sha(data), "size": len(data), "source": path, "data": data}


def cut(size, k, c, rng):
    """k piece lengths (each at least one cluster, cut at cluster boundaries) of a file."""
    clusters = -(-size // c)
    points = sorted(rng.sample(range(1, clusters), k - 1))
    bounds = [0] + [p * c for p in points] + [size]
    return [(bounds[j], bounds[j + 1] - bounds[j]) for j in range(k)]


class Image:
    """A raw image written cluster by cluster; each file's pieces are recorded as laid."""

    def __init__(self, c, rng):
        self.c, self.rng, self.buf, self.files = c, rng, bytearray(), []

    def junk(self, clusters):
        self.buf += self.rng.randbytes(clusters * self.c)

    def piece(self, data):
        """Puts bytes at the next cluster boundary, random slack to the end of the cluster;
        returns the offset."""
        at = len(self.buf)
        self.buf += data
        self.buf += self.rng.randbytes(-len(data) % self.c)
        return at

    def record(self, f, role, scenario, fragments, state="lost"):
        entry = {k: v for k, v in f.items() if k != "data"}
        entry.update(role=role, state=state, scenario=scenario,
                     fragments=[{"offset": o, "length": n} for o, n in fragments])
        self.files.append(entry)


def raw_scenarios(out, pool_jpg, pool_other, fillers_jpg, c, n_jpg, n_other, gap_max, seed):
    """Builds the raw images of cluster size c; returns {name: (Image, scenario)}."""
    made = {}
    for si, scenario in enumerate(("control", "bifrag_random", "bifrag_foreign", "bifrag_jpeg",
                                   "out_of_order", "multi_inorder", "multi_shuffled", "intertwined",
                                   "missing_fragment")):
        rng = random.Random(seed * 1000 + si * 10 + (c == 4096))
        img = Image(c, rng)
        img.junk(8)
        jpgs = rng.sample(pool_jpg, n_jpg)
        others = [] if scenario in ("intertwined", "bifrag_jpeg") else rng.sample(pool_other, n_other)
        targets = jpgs + others
        rng.shuffle(targets)
        gap = lambda: rng.randrange(1, gap_max + 1)
        if scenario == "intertwined":
            i = 0
            while i < len(targets):
                group = targets[i:i + rng.randrange(2, 5)]
                i += len(group)
                k = rng.randrange(2, 5)
                parts = [cut(f["size"], min(k, -(-f["size"] // c)), c, rng) for f in group]
                laid = [[] for _ in group]
                for j in range(max(len(p) for p in parts)):
                    for g, f in enumerate(group):
                        if j < len(parts[g]):
                            o, n = parts[g][j]
                            laid[g].append((img.piece(f["data"][o:o + n]), n))
                for g, f in enumerate(group):
                    img.record(f, "target", scenario, laid[g])
                img.junk(gap())
            made["%s_%d" % (scenario, c)] = img
            continue
        for f in targets:
            data = f["data"]
            if scenario == "control":
                img.record(f, "target", scenario, [(img.piece(data), len(data))])
                img.junk(rng.randrange(0, 4))
                continue
            k = 2
            if scenario.startswith("multi"):
                k = min(rng.randrange(3, 6), -(-len(data) // c))
            parts = cut(len(data), k, c, rng)
            if scenario == "missing_fragment":
                o, n = parts[0]
                at = img.piece(data[o:o + n])
                img.junk(gap())
                img.record(f, "target", scenario, [(at, n)] + [(None, m) for _, m in parts[1:]])
                img.files[-1]["expected_prefix"] = n
                continue
            order = list(range(k))
            if scenario == "out_of_order":
                order = [1, 0]
            elif scenario == "multi_shuffled":
                while order == sorted(order):
                    rng.shuffle(order)
            laid = {}
            for pos, j in enumerate(order):
                o, n = parts[j]
                laid[j] = (img.piece(data[o:o + n]), n)
                if pos == len(order) - 1:
                    break
                if scenario == "bifrag_foreign":
                    # A run of another file's clusters: its start (header) or a middle run.
                    filler = rng.choice([x for x in pool_other if x is not f])
                    g = min(gap(), max(1, filler["size"] // c))
                    start = 0 if rng.random() < 0.5 else rng.randrange(0, max(1, filler["size"] // c - g + 1)) * c
                    piece = filler["data"][start:start + g * c]
                    img.record(filler, "filler", scenario, [(img.piece(piece), len(piece))])
                    img.files[-1]["piece_start"] = start
                elif scenario == "bifrag_jpeg":
                    filler = rng.choice(fillers_jpg)
                    g = min(gap(), filler["size"] // c - 2)
                    start = rng.randrange(1, filler["size"] // c - g) * c
                    piece = filler["data"][start:start + g * c]
                    img.record(filler, "filler", scenario, [(img.piece(piece), len(piece))])
                    img.files[-1]["piece_start"] = start
                else:
                    img.junk(gap())
            img.record(f, "target", scenario, [laid[j] for j in range(k)])
            img.junk(rng.randrange(0, 3))
        made["%s_%d" % (scenario, c)] = img
    return made


# ---- camera cards -------------------------------------------------------------------------

def fat_layout(path):
    d = open(path, "rb").read(1 << 20)
    bps, spc, res, nfats, root_n, total16, _, spf16 = struct.unpack_from("<HBHBHHBH", d, 11)
    total32, spf32 = struct.unpack_from("<I", d, 32)[0], struct.unpack_from("<I", d, 36)[0]
    spf = spf16 or spf32
    total = total16 or total32
    root_sectors = (root_n * 32 + bps - 1) // bps
    first_data = res + nfats * spf + root_sectors
    clusters = (total - first_data) // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    return {"bps": bps, "spc": spc, "fat": res * bps, "spf": spf, "root": (res + nfats * spf) * bps,
            "root_n": root_n, "data": first_data * bps, "bits": bits,
            "root_cluster": struct.unpack_from("<I", d, 44)[0] if bits == 32 else 0}


def fat_files(path, folder):
    """{8.3 name: cluster chain} of the files in `folder` (a list of names from the root)."""
    L = fat_layout(path)
    img = open(path, "rb").read()
    csize = L["bps"] * L["spc"]

    def nxt(cl):
        if L["bits"] == 16:
            return struct.unpack_from("<H", img, L["fat"] + cl * 2)[0]
        return struct.unpack_from("<I", img, L["fat"] + cl * 4)[0] & 0x0FFFFFFF

    def chain(cl):
        out, end = [], 0xFFF8 if L["bits"] == 16 else 0x0FFFFFF8
        while 2 <= cl < end and cl not in out:
            out.append(cl)
            cl = nxt(cl)
        return out

    def at(cl):
        return L["data"] + (cl - 2) * csize

    def entries(raw):
        for o in range(0, len(raw), 32):
            e = raw[o:o + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x08:
                continue
            name = e[0:8].decode("ascii", "replace").strip()
            ext = e[8:11].decode("ascii", "replace").strip()
            cl = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16)
            yield (name + "." + ext if ext else name), e[11], cl, struct.unpack_from("<I", e, 28)[0]

    def read_dir(cl):
        if cl == 0:
            if L["bits"] == 32:
                cl = L["root_cluster"]
            else:
                return img[L["root"]:L["root"] + L["root_n"] * 32]
        return b"".join(img[at(x):at(x) + csize] for x in chain(cl))

    cl = 0
    for part in folder:
        cl = next(c for n, a, c, _ in entries(read_dir(cl)) if n == part and a & 0x10)
    return {n: (chain(c), size) for n, a, c, size in entries(read_dir(cl)) if not a & 0x10}, L


def cards(out, photos, seed):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    rng = random.Random(seed * 7 + 1)
    first, late = photos[:100], photos[100:140]
    names = {f["name"]: "IMG_%04d.JPG" % (i + 1) for i, f in enumerate(first + late)}
    made = {}

    def mk(path, fat, mib, geometry):
        if os.path.exists(path):
            os.remove(path)
        run("mkfs.fat", "-C", "-F", str(fat), *geometry, "-i", "4b455354", "-n", "CARD", path,
            str(mib * 1024))

    def copy(path, files):
        for f in files:
            run("mcopy", "-i", path, "-o", f["source"], "::DCIM/100CAM/" + names[f["name"]], env=env)

    def build(path, fat, mib, geometry, fragment):
        mk(path, fat, mib, geometry)
        run("mmd", "-i", path, "::DCIM", "::DCIM/100CAM", env=env)
        copy(path, first)
        if fragment:
            for f in first[2::3]:
                run("mdel", "-i", path, "::DCIM/100CAM/" + names[f["name"]], env=env)
            if fat == 32:
                # mtools goes on from the FSInfo hint of the next free cluster; a camera seeks
                # the first free one, so the hint is cleared ("unknown") and the holes fill.
                with open(path, "r+b") as fh:
                    fh.seek(struct.unpack_from("<H", open(path, "rb").read(64), 48)[0] * 512 + 492)
                    fh.write(struct.pack("<I", 0xFFFFFFFF))
            copy(path, late)
        else:
            copy(path, late)
        chains, L = fat_files(path, ["DCIM", "100CAM"])
        return chains, L

    def manifest(chains, L, scenario, lost_names):
        csize = L["bps"] * L["spc"]
        files = []
        by_card_name = {names[f["name"]]: f for f in photos[:140]}
        for card_name, (chain, size) in sorted(chains.items()):
            f = by_card_name[card_name]
            frags, run_start, prev = [], None, None
            for cl in chain:
                if prev is not None and cl == prev + 1:
                    prev = cl
                    continue
                if run_start is not None:
                    frags.append((run_start, prev))
                run_start = prev = cl
            frags.append((run_start, prev))
            left, pieces = size, []
            for a, b in frags:
                n = min(left, (b - a + 1) * csize)
                pieces.append({"offset": L["data"] + (a - 2) * csize, "length": n})
                left -= n
            e = {k: v for k, v in f.items() if k != "data"}
            e.update(card_name=card_name, role="target", scenario=scenario,
                     state="lost" if card_name in lost_names else "live", fragments=pieces,
                     clusters=chain)
            files.append(e)
        return files

    fat16 = ["-s", "4", "-S", "512"]
    base = os.path.join(out, "card_fat16.base")
    chains, L = build(base, 16, 64, fat16, True)
    every = set(chains)
    for name, action in (("card_fat16_formatted", "format"), ("card_fat16_deleted", "delete")):
        path = os.path.join(out, name + ".img")
        shutil.copyfile(base, path)
        if action == "format":
            run("mkfs.fat", "-F", "16", *fat16, "-i", "4b455354", "-n", "CARD", path)
        else:
            run("mdel", "-i", path, *["::DCIM/100CAM/" + n for n in sorted(every)], env=env)
        made[name] = (manifest(chains, L, name, every), L)
    os.remove(base)

    path = os.path.join(out, "card_fat16_control.img")
    chains, L = build(path, 16, 64, fat16, False)
    run("mkfs.fat", "-F", "16", *fat16, "-i", "4b455354", "-n", "CARD", path)
    made["card_fat16_control"] = (manifest(chains, L, "card_fat16_control", set(chains)), L)

    path = os.path.join(out, "card_fat32_deleted.img")
    chains, L = build(path, 32, 80, ["-s", "2", "-S", "512"], True)
    lost = {names[f["name"]] for f in late}
    run("mdel", "-i", path, *["::DCIM/100CAM/" + n for n in sorted(lost)], env=env)
    made["card_fat32_deleted"] = (manifest(chains, L, "card_fat32_deleted", lost), L)
    return made


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--full", action="store_true", help="more files per raw image")
    ap.add_argument("--seed", type=int, default=2007)
    ap.add_argument("--src", default="/tmp/kestrune-bench-fragmented-src")
    ap.add_argument("--no-cards", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    make_pool(a.src)
    jpgs = [load(os.path.join(a.src, "jpg", f)) for f in sorted(os.listdir(os.path.join(a.src, "jpg")))]
    others = [load(os.path.join(a.src, "other", f)) for f in sorted(os.listdir(os.path.join(a.src, "other")))]
    if len(jpgs) < 140:
        sys.exit("only %d distinct JPEGs were made" % len(jpgs))
    n_jpg, n_other, gap_max = (30, 10, 32) if a.full else (8, 3, 16)
    raw_jpg, fillers_jpg = jpgs[:140], jpgs[140:]
    images = {}
    for c in (512, 4096):
        images.update(raw_scenarios(a.out, raw_jpg, others, fillers_jpg, c, n_jpg, n_other, gap_max, a.seed))
    # One size for every raw image, so the control image times a scan of the same size.
    size = max(len(img.buf) for img in images.values())
    size = (size + (1 << 20)) & ~((1 << 20) - 1)
    for name, img in images.items():
        img.buf += img.rng.randbytes(size - len(img.buf))
        open(os.path.join(a.out, name + ".img"), "wb").write(img.buf)
        scenario = name.rsplit("_", 1)[0]
        json.dump({"image": name + ".img", "scenario": scenario, "cluster": img.c, "size": size,
                   "files": img.files}, open(os.path.join(a.out, name + ".json"), "w"), indent=1)
    if not a.no_cards:
        for name, (files, L) in cards(a.out, jpgs[:140], a.seed).items():
            p = os.path.join(a.out, name + ".img")
            json.dump({"image": name + ".img", "scenario": name, "cluster": L["bps"] * L["spc"],
                       "size": os.path.getsize(p), "files": files},
                      open(os.path.join(a.out, name + ".json"), "w"), indent=1)
    for f in sorted(os.listdir(a.out)):
        if f.endswith(".json"):
            m = json.load(open(os.path.join(a.out, f)))
            t = [x for x in m["files"] if x["role"] == "target" and x["state"] == "lost"]
            frag = sum(1 for x in t if len(x["fragments"]) > 1)
            print("%-28s %6.1f MiB  %3d lost files, %3d in pieces" % (m["image"], m["size"] / 1048576, len(t), frag),
                  file=sys.stderr)


if __name__ == "__main__":
    main()
