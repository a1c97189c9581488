#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks every language file against Languages/English.ini.

Each translation must have every section and key of English.ini (others only warn), each key once,
and the same format conversions in every text, read by the rules of the program's checked
formatter (src/lang/display_text.cpp, FormatText): the same kinds of value in the same order
(integer, character, string, floating point), and a text that the formatter would show as it
stands (an unknown or unsafe conversion) must stand so in both. Qt-style placeholders (%1, %2 …,
filled in by QString::arg) must be the same set. Every language that config.ini offers must
have its file.

    python3 scripts/check-languages.py [LANGUAGE_FOLDER]

Exit status 0 when all is well, 1 with one line per problem otherwise.
"""
import os
import re
import sys

MAX_WIDTH = 512
FLAGS = "-+ #0"
MODIFIERS = ["I64", "I32", "hh", "ll", "h", "l", "L", "j", "z", "t", "q", "w"]
KINDS = {**{c: "integer" for c in "diuxXo"}, "c": "character", "s": "string", "S": "string",
         **{c: "floating point" for c in "fFeEgG"}}


def read_number(t, pos):
    """Digits from pos: (value, new pos), or None when the value exceeds MAX_WIDTH."""
    value = 0
    while pos < len(t) and t[pos].isdigit():
        value = value * 10 + int(t[pos])
        if value > MAX_WIDTH:
            return None
        pos += 1
    return value, pos


def parse_conversion(t, pos):
    """The conversion at t[pos] == '%': (type, end), or None when the formatter refuses it."""
    pos += 1
    while pos < len(t) and t[pos] in FLAGS:
        pos += 1
    if pos < len(t) and "1" <= t[pos] <= "9":
        r = read_number(t, pos)
        if r is None:
            return None
        pos = r[1]
        if pos < len(t) and t[pos] == "$":
            return None
    if pos < len(t) and t[pos] == ".":
        r = read_number(t, pos + 1)
        if r is None:
            return None
        pos = r[1]
    for m in MODIFIERS:
        if t.startswith(m, pos):
            pos += len(m)
            break
    if pos >= len(t) or t[pos] not in KINDS:
        return None
    return t[pos], pos + 1


def conversions(text):
    """(kinds of the values the text takes, in order; whether it is shown as it stands)."""
    kinds = []
    pos = 0
    while True:
        pct = text.find("%", pos)
        if pct < 0:
            return kinds, False
        if text.startswith("%%", pct):
            pos = pct + 2
            continue
        c = parse_conversion(text, pct)
        if c is None:
            return kinds, True
        kinds.append(KINDS[c[0]])
        pos = c[1]


def qt_placeholders(text):
    return sorted(re.findall(r"(?<!%)%([1-9][0-9]?)", text))


def decode(data):
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8")
    if data.startswith(b"\xff\xfe") or data.startswith(b"\xfe\xff"):
        return data.decode("utf-16")
    return data.decode("utf-8")


def read_ini(path, problems):
    """{section: {key: text}} read as the program reads it; duplicates are problems."""
    name = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            text = decode(f.read())
    except (OSError, UnicodeDecodeError) as e:
        problems.append(f"{name}: cannot be read as text: {e}")
        return {}
    sections = {}
    current = None
    for number, line in enumerate(text.split("\n"), 1):
        line = line[:-1] if line.endswith("\r") else line
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            name_ = line[1:-1]
            if name_ in sections:
                problems.append(f"{name}:{number}: section [{name_}] again")
                current = None
            else:
                current = sections.setdefault(name_, {})
            continue
        if current is None:
            continue
        key, _, value = line.partition("=")
        if key in current:
            problems.append(f"{name}:{number}: key {key} again (the first one is used)")
            continue
        current[key] = value
    return sections


def check(folder, warnings=None):
    """The problems found; texts the program never asks for go to `warnings` (they do no
    harm, and a key may reach a translation before English.ini)."""
    problems = []
    warnings = [] if warnings is None else warnings
    english = read_ini(os.path.join(folder, "English.ini"), problems)
    if not english:
        return problems + [f"{folder}: no English.ini to compare with"]
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".ini") or file == "English.ini":
            continue
        other = read_ini(os.path.join(folder, file), problems)
        for section, keys in english.items():
            theirs = other.get(section)
            if theirs is None:
                problems.append(f"{file}: section [{section}] missing")
                continue
            for key, text in keys.items():
                if key not in theirs:
                    problems.append(f"{file}: [{section}] {key} missing")
                    continue
                mine = theirs[key]
                if conversions(text) != conversions(mine):
                    problems.append(f"{file}: [{section}] {key}: conversions differ from "
                                    f"English ({text!r} / {mine!r})")
                if qt_placeholders(text) != qt_placeholders(mine):
                    problems.append(f"{file}: [{section}] {key}: placeholders differ from "
                                    f"English ({text!r} / {mine!r})")
                if text and not mine:
                    problems.append(f"{file}: [{section}] {key} is empty")
            for key in sorted(theirs.keys() - keys.keys()):
                warnings.append(f"{file}: [{section}] {key} is not in English.ini")
        for section in sorted(other.keys() - english.keys()):
            warnings.append(f"{file}: section [{section}] is not in English.ini")
    config = os.path.join(os.path.dirname(os.path.abspath(folder)), "config.ini")
    if os.path.exists(config):
        for key in read_ini(config, problems).get("Languages", {}):
            if not os.path.exists(os.path.join(folder, key + ".ini")):
                problems.append(f"config.ini: language {key} has no file {key}.ini")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "Languages")
    warnings = []
    problems = check(folder, warnings)
    for w in warnings:
        print("warning: " + w)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
