#!/usr/bin/env bash
# Makes the NTFS image of the deleted-file scan benchmark: about 50,000 MFT records (files in
# 50 folders of 10 sub-folders each), every other file deleted. Needs mkntfs, ntfs-3g, root
# and /dev/fuse. Usage: make_ntfs_bench_image.sh OUT.img
set -euo pipefail
img=${1:?usage: make_ntfs_bench_image.sh OUT.img}
mnt=$(mktemp -d)
trap 'mountpoint -q "$mnt" && fusermount -u "$mnt"; rmdir "$mnt"' EXIT
rm -f "$img"
truncate -s 256M "$img"
mkntfs -q -F -f -s 512 -c 4096 "$img" >/dev/null 2>&1
ntfs-3g -o rw,big_writes "$img" "$mnt"
python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(50):
    for b in range(10):
        d = os.path.join(root, "dir%02d" % a, "sub%d" % b)
        os.makedirs(d)
        for c in range(98):
            with open(os.path.join(d, "file%03d.txt" % c), "wb") as f:
                f.write(b"x" * (c % 7 * 100))
for a in range(50):
    for b in range(10):
        d = os.path.join(root, "dir%02d" % a, "sub%d" % b)
        for c in range(0, 98, 2):
            os.remove(os.path.join(d, "file%03d.txt" % c))
PY
sync
fusermount -u "$mnt"
echo "made $img"
