#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/check-languages.py against small language folders: each case is one translation
of a small English.ini and the problems the check must (or must not) report."""
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
module_spec = importlib.util.spec_from_file_location(
    "check_languages", os.path.join(HERE, "..", "..", "scripts", "check-languages.py"))
check_languages = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_languages)

ENGLISH = """[Messages]
MSG1=Processed %d of %d files
MSG2=Scanning volume %c ...
MSG3=%s files were found
MSG4=Progress: 0%
MSG5=%1 entries
MSG6=Copied %llu sectors (100%%)
EMPTY=
[MenuWnd]
item_exit=Quit
"""

GOOD = """[Messages]
MSG1=%d von %d Dateien bearbeitet
MSG2=Laufwerk %c wird durchsucht ...
MSG3=%s Dateien wurden gefunden
MSG4=Fortschritt: 0%
MSG5=%1 Einträge
MSG6=%I64u Sektoren kopiert (100%%)
EMPTY=
[MenuWnd]
item_exit=Beenden
"""


def problems_of(translation, config=None):
    with tempfile.TemporaryDirectory() as root:
        folder = os.path.join(root, "Languages")
        os.mkdir(folder)
        with open(os.path.join(folder, "English.ini"), "w", encoding="utf-8") as f:
            f.write(ENGLISH)
        with open(os.path.join(folder, "German.ini"), "w", encoding="utf-8") as f:
            f.write(translation)
        if config is not None:
            with open(os.path.join(root, "config.ini"), "w", encoding="utf-8") as f:
                f.write(config)
        return check_languages.check(folder)


class CheckLanguages(unittest.TestCase):
    def test_a_complete_translation_passes(self):
        self.assertEqual(problems_of(GOOD), [])
        self.assertEqual(problems_of(GOOD, "[Languages]\nEnglish=English\nGerman=Deutsch\n"), [])

    def test_each_fault_is_reported(self):
        cases = [
            ("key missing", GOOD.replace("MSG3=%s Dateien wurden gefunden\n", ""), "MSG3 missing"),
            ("section missing", GOOD.replace("[MenuWnd]\nitem_exit=Beenden\n", ""),
             "section [MenuWnd] missing"),
            ("key twice", GOOD.replace("EMPTY=\n", "EMPTY=\nEMPTY=x\n"), "key EMPTY again"),
            ("values swapped in kind", GOOD.replace("Laufwerk %c", "Laufwerk %s"), "MSG2"),
            ("a value left out", GOOD.replace("%d von %d", "%d von allen"), "MSG1"),
            ("a value too many", GOOD.replace("%s Dateien", "%s Dateien %d"), "MSG3"),
            # The formatter shows a text with "*", "%n" or a positional value as it stands.
            ("width from a value", GOOD.replace("Laufwerk %c", "Laufwerk %*c"), "MSG2"),
            ("positional value", GOOD.replace("%s Dateien", "%1$s Dateien"), "MSG3"),
            ("%n", GOOD.replace("%s Dateien", "%s Dateien%n"), "MSG3"),
            ("percent sign made a conversion", GOOD.replace("(100%%)", "(100%)"), "MSG6"),
            ("Qt placeholder lost", GOOD.replace("%1 Einträge", "Einträge"), "MSG5"),
            ("text left empty", GOOD.replace("item_exit=Beenden", "item_exit="),
             "item_exit is empty"),
        ]
        for what, translation, expected in cases:
            with self.subTest(what):
                found = problems_of(translation)
                self.assertTrue(any(expected in p for p in found), found)

    def test_a_text_english_lacks_only_warns(self):
        warnings = []
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, "Languages")
            os.mkdir(folder)
            for name, text in (("English.ini", ENGLISH), ("German.ini", GOOD + "item_more=Mehr\n")):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(text)
            self.assertEqual(check_languages.check(folder, warnings), [])
        self.assertEqual(warnings, ["German.ini: [MenuWnd] item_more is not in English.ini"])

    def test_an_offered_language_needs_its_file(self):
        found = problems_of(GOOD, "[Languages]\nEnglish=English\nChinese=Chinese\n")
        self.assertEqual(found, ["config.ini: language Chinese has no file Chinese.ini"])

    def test_the_formatters_reading_of_conversions(self):
        cases = [
            ("%d %i %u %x %X %o", (["integer"] * 6, False)),
            ("%I64u %llu %5.2f %-3c %S", (["integer", "integer", "floating point", "character",
                                           "string"], False)),
            ("100%% sure", ([], False)),
            ("0%", ([], True)),
            ("%999d", ([], True)),
            ("%s then %*d", (["string"], True)),
            ("%1 entries", ([], True)),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(check_languages.conversions(text), expected)


if __name__ == "__main__":
    sys.exit(unittest.main())
