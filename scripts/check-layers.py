#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks that every include under src/ goes down the layers, never up or sideways.

Layers, bottom to top (a folder may include its own layer and any layer below it):

  core → storage → lang → results → fs/common → carving → fs/fat | fs/ntfs | fs/exfat | fs/ext
  → fs/formatted → scan → preview → cli | app → ui

The file-system engines sit on one level and do not include each other. The command-line
program and the desktop program sit on the scan layer only: neither includes a file-system or
carving header directly. The desktop program's windows (ui) sit on its start-up and device
access pieces (app), which show no window themselves. Exits 1 and names every offending include when the rule is broken.
"""
import pathlib
import re
import sys

# folder → level; folders on the same level may not include each other.
LEVELS = {
    "core": 0,
    "storage": 1,
    "lang": 2,
    "results": 3,
    "fs/common": 4,
    "carving": 5,
    "fs/fat": 6,
    "fs/ntfs": 6,
    "fs/exfat": 6,
    "fs/ext": 6,
    "fs/formatted": 7,
    "scan": 8,
    "preview": 9,
    "cli": 10,
    "app": 10,
    "ui": 11,
}
# Front ends reach the engines through the scan layer only.
FRONT_ENDS = {"cli", "app", "ui"}
ENGINE_INTERNALS = {"fs/common", "fs/fat", "fs/ntfs", "fs/exfat", "fs/ext", "fs/formatted",
                    "carving"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel: str):
    """The layer folder a path under src/ belongs to (longest match), or None."""
    best = None
    for folder in LEVELS:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc"):
            continue
        rel = path.relative_to(src).as_posix()
        here = layer_of(rel)
        if here is None:
            problems.append(f"{rel}: folder is in no layer (add it to scripts/check-layers.py)")
            continue
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            there = layer_of(target)
            if there is None:
                if (src / target).exists():
                    problems.append(f"{rel}:{n}: includes {target}, which is in no layer")
                continue  # a header beside the file, or a third-party one
            if there == here:
                continue
            if here in FRONT_ENDS and there in ENGINE_INTERNALS:
                problems.append(f"{rel}:{n}: front end includes engine header {target}; "
                                "go through the scan layer")
                continue
            if LEVELS[there] > LEVELS[here]:
                problems.append(f"{rel}:{n}: {here} includes {target} from the higher layer "
                                f"{there}")
            elif LEVELS[there] == LEVELS[here]:
                problems.append(f"{rel}:{n}: {here} includes {target} from its peer {there}")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the layer rule", file=sys.stderr)
        return 1
    print("check-layers: every include goes down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
