#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the NTFS image of the deleted-file scan benchmarks: about RECORDS MFT records (default
# 50,000), in top folders of 10 sub-folders holding 98 files each (991 records a top folder),
# every other file deleted. Files are 0 to 600 bytes, so their data stays in their records.
# Needs mkntfs, ntfs-3g, root and /dev/fuse.
#   make_ntfs_bench_image.sh OUT.img [RECORDS]
# 200,000 records (202 top folders) take a few minutes through FUSE.
set -euo pipefail
img=${1:?usage: make_ntfs_bench_image.sh OUT.img [RECORDS]}
records=${2:-50000}
# 16 system records and the root's own come first; each top folder adds 1 + 10 + 980.
top=$(( (records - 24 + 495) / 991 ))
[ "$top" -ge 1 ] || top=1
# An MFT record is 1 KiB, and the MFT grows in steps; 4 KiB a record leaves room for the
# folders' index blocks and the MFT's own growth. At least 256 MiB, as the 50,000 image was.
bytes=$(( records * 4096 ))
[ "$bytes" -ge $((256 << 20)) ] || bytes=$((256 << 20))
mnt=$(mktemp -d)
trap 'mountpoint -q "$mnt" && fusermount -u "$mnt"; rmdir "$mnt"' EXIT
rm -f "$img"
truncate -s "$bytes" "$img"
mkntfs -q -F -f -s 512 -c 4096 "$img" >/dev/null 2>&1
ntfs-3g -o rw,big_writes "$img" "$mnt"
python3 - "$mnt" "$top" <<'PY'
import os, sys
root, top = sys.argv[1], int(sys.argv[2])
for a in range(top):
    for b in range(10):
        d = os.path.join(root, "dir%02d" % a, "sub%d" % b)
        os.makedirs(d)
        for c in range(98):
            with open(os.path.join(d, "file%03d.txt" % c), "wb") as f:
                f.write(b"x" * (c % 7 * 100))
for a in range(top):
    for b in range(10):
        d = os.path.join(root, "dir%02d" % a, "sub%d" % b)
        for c in range(0, 98, 2):
            os.remove(os.path.join(d, "file%03d.txt" % c))
PY
sync
fusermount -u "$mnt"
echo "made $img: $top top folders, $((top * 991)) folders and files, $((top * 490)) deleted"
