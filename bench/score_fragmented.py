#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Scores the files recovered from one image of make_fragmented.py against its manifest.

Usage: bench/score_fragmented.py MANIFEST.json RESULTS.tsv
RESULTS.tsv: one row a tool: label, folder of its recovered files, wall seconds, "capped" or
"", and (Kestrune) the path of its `scan --json` listing or "".
Prints the scenario's Markdown table and, for Kestrune, whether its flags told the truth; with
--summary FILE, appends one JSON line of the counts to FILE.
"""
import hashlib
import json
import os
import sys


def files_of(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            if n == "report.xml" or n.endswith(".xml"):
                continue
            p = os.path.join(d, n)
            out.append((p, open(p, "rb").read()))
    return out


def main():
    args = sys.argv[1:]
    summary = None
    if "--summary" in args:
        i = args.index("--summary")
        summary = args[i + 1]
        del args[i:i + 2]
    man = json.load(open(args[0]))
    c = man["cluster"]
    files = man["files"]
    targets = [f for f in files if f["role"] == "target" and f["state"] == "lost"]
    # Every real file laid out (targets, live files, the files whose pieces are fillers): a
    # recovered file that is one of them, or starts like one, is no junk.
    known = {}
    for f in files:
        known.setdefault(f["sha256"], f)
    data = {s: open(f["source"], "rb").read() for s, f in known.items()}
    by_head = {}
    for s, d in data.items():
        by_head.setdefault(d[:512], []).append(s)
    target_shas = {f["sha256"] for f in targets}
    missing_part = man["scenario"] == "missing_fragment"

    rows, results = [], []
    for line in open(args[1]):
        label, folder, wall, capped, listing = (line.rstrip("\n").split("\t") + [""] * 5)[:5]
        flags = {}
        if listing and os.path.exists(listing):
            try:
                for e in json.load(open(listing))["files"]:
                    flags[(e["category"], e["name"])] = e
            except (ValueError, KeyError):
                flags = {}
        exact, prefix, prefix_len = set(), {}, {}
        junk, right_start, other_real = set(), set(), set()
        notes = {"incomplete": 0, "incomplete_right": 0, "incomplete_whole": 0,
                 "rebuilt": 0, "rebuilt_exact": 0, "false_whole": 0, "unlisted": 0,
                 "free": 0, "free_exact": 0}
        seen = set()
        for path, d in files_of(folder):
            digest = hashlib.sha256(d).hexdigest()
            verdict = "junk"
            if digest in known:
                verdict = "exact"
                (exact if digest in target_shas else other_real).add(digest)
            else:
                best = 0
                for s in by_head.get(d[:512], []) if len(d) >= 512 else []:
                    whole = data[s]
                    if len(d) >= c and len(d) < len(whole) and whole.startswith(d):
                        verdict = "prefix"
                        if s in target_shas:
                            prefix[s] = max(prefix.get(s, 0), len(d))
                        else:
                            other_real.add(s)
                    else:
                        n = next((i for i, (a, b) in enumerate(zip(d, whole)) if a != b), min(len(d), len(whole)))
                        best = max(best, n)
                if verdict == "junk":
                    if digest not in seen:
                        junk.add(digest)
                        if best >= c:
                            right_start.add(digest)
            seen.add(digest)
            if listing:
                key = (os.path.basename(os.path.dirname(path)), os.path.basename(path))
                e = flags.get(key)
                if e is None:
                    notes["unlisted"] += 1
                    continue
                if e.get("incomplete"):
                    notes["incomplete"] += 1
                    notes["incomplete_whole" if verdict == "exact" else "incomplete_right"] += 1
                elif verdict != "exact" and e.get("signatureOk"):
                    notes["false_whole"] += 1
                if e.get("rebuilt"):
                    notes["rebuilt"] += 1
                    notes["rebuilt_exact"] += verdict == "exact"
                if e.get("freeClusters"):
                    notes["free"] += 1
                    notes["free_exact"] += verdict == "exact"
        only_prefix = {s for s in prefix if s not in exact}
        first_part = sum(1 for f in targets if f["sha256"] in only_prefix
                         and prefix[f["sha256"]] >= f.get("expected_prefix", f["fragments"][0]["length"]))
        missed = len(target_shas) - len(exact & target_shas) - len(only_prefix)
        time = "%.1f%s" % (float(wall), " (capped)" if capped else "")
        rows.append("| %s | %d | %d | %d | %d | %d (%d start right) | %d | %s |" % (
            label, len(target_shas), len(exact & target_shas), len(only_prefix), missed, len(junk),
            len(right_start), len(other_real), time))
        results.append({"tool": label, "exact": len(exact & target_shas), "prefix": len(only_prefix),
                        "first_part": first_part, "junk": len(junk), "wall": float(wall),
                        "capped": bool(capped), "notes": notes if listing else None})

    frag = sum(1 for f in targets if len(f["fragments"]) > 1)
    print("\n### %s (cluster %d B, %.1f MiB, %d lost files, %d of them in pieces)\n" % (
        man["image"], c, man["size"] / 1048576, len(targets), frag))
    print("| tool | expected | byte-exact | prefix only | missed | junk | other real files | wall s |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(r)
    for r in results:
        n = r["notes"]
        if n is None:
            continue
        print("\n%s flags: %d marked incomplete (%d of them rightly: not whole; %d wrongly: byte-exact); "
              "%d not marked incomplete although not a whole file (false 'whole' claims); "
              "%d rebuilt (%d byte-exact); %d read through free clusters (%d byte-exact)%s" % (
                  r["tool"], n["incomplete"], n["incomplete_right"], n["incomplete_whole"], n["false_whole"],
                  n["rebuilt"], n["rebuilt_exact"], n["free"], n["free_exact"],
                  "; %d recovered files not in the listing" % n["unlisted"] if n["unlisted"] else ""))
    if missing_part:
        print("\nFirst piece recovered whole (the expected result): " +
              ", ".join("%s %d/%d" % (r["tool"], r["first_part"], len(targets)) for r in results))
    if summary:
        with open(summary, "a") as fh:
            fh.write(json.dumps({"image": man["image"], "scenario": man["scenario"], "cluster": c,
                                 "size": man["size"], "expected": len(target_shas), "fragmented": frag,
                                 "results": results}) + "\n")


if __name__ == "__main__":
    main()
