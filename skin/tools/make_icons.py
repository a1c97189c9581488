#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes Kestrune's icon set (SVG, 24 x 24, one stroke weight, one accent) into skin/icons and
skin/FileIcon. Mid-tone colours so that the icons read on light and dark palettes alike."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SKIN = os.path.dirname(HERE)
A = "#2f80c8"      # accent
G = "#6f7e8c"      # grey
T = "fill-opacity='0.18'"
OK, WARN, ERR = "#2e9b4f", "#d08a10", "#d64541"


def svg(body, stroke=A):
    return ("<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24' "
            f"fill='none' stroke='{stroke}' stroke-width='1.6' stroke-linecap='round' "
            f"stroke-linejoin='round'>{body}</svg>\n")


ICONS = {
    "kestrune": svg(f"<circle cx='12' cy='12' r='9.5' fill='{A}' {T}/>"
                    "<path d='M6 15c2-5 6-8 12-8c-2 2-3 4-3.5 6.5L12 12l-2.5 3.5z' fill='#2f80c8' fill-opacity='0.55'/>"
                    "<circle cx='15.5' cy='9.2' r='0.9' fill='#2f80c8' stroke='none'/>"),
    "removable_drive": svg(f"<rect x='6' y='3' width='12' height='18' rx='2' fill='{A}' {T}/>"
                           "<path d='M9 3v4M12 3v4M15 3v4'/><path d='M9 16h6'/>"),
    "physical_drive": svg(f"<rect x='3' y='6' width='18' height='12' rx='2' fill='{G}' {T}/>"
                          "<path d='M3 14h18'/><circle cx='17' cy='16' r='0.6'/>", G),
    "drive_usb": svg(f"<rect x='7' y='8' width='10' height='13' rx='1.5' fill='{A}' fill-opacity='0.35' stroke='{G}'/>"
                     f"<path d='M9 8V3h6v5' stroke='{G}'/><path d='M11 5h0M13 5h0'/>"),
    "drive": svg(f"<rect x='4' y='5' width='16' height='14' rx='2' fill='{G}' {T}/>"
                 "<path d='M4 13h16'/><path d='M7 16h3'/>", G),
    "photo": svg(f"<rect x='3' y='5' width='18' height='14' rx='2' fill='{A}' {T}/>"
                 "<circle cx='9' cy='10' r='1.6'/><path d='M4 17l5-4 3 3 3-2.5 5 3.5'/>"),
    "music": svg(f"<path d='M9 17V6l10-2v11'/><circle cx='7' cy='17' r='2.2' fill='{A}' {T}/>"
                 f"<circle cx='17' cy='15' r='2.2' fill='{A}' {T}/>"),
    "video": svg(f"<rect x='3' y='6' width='13' height='12' rx='2' fill='{A}' {T}/>"
                 "<path d='M16 10l5-3v10l-5-3z'/>"),
    "document": svg(f"<path d='M6 3h8l4 4v14H6z' fill='{A}' {T}/><path d='M14 3v4h4'/>"
                    "<path d='M9 12h6M9 15h6M9 18h4'/>"),
    "archive": svg(f"<rect x='4' y='4' width='16' height='16' rx='2' fill='{A}' {T}/>"
                   "<path d='M12 4v3M12 9v1M12 12v1'/><rect x='10.5' y='14' width='3' height='3' rx='0.6'/>"),
    "other": svg(f"<path d='M6 3h8l4 4v14H6z' fill='{A}' {T}/><path d='M14 3v4h4'/>"
                 "<circle cx='9' cy='15' r='0.6'/><circle cx='12' cy='15' r='0.6'/><circle cx='15' cy='15' r='0.6'/>"),
    "scan": svg(f"<circle cx='10.5' cy='10.5' r='6' fill='{A}' {T}/><path d='M15 15l5 5'/>"),
    "recover": svg(f"<path d='M4 14v5h16v-5' fill='{A}' {T}/><path d='M12 4v10M8 10l4 4 4-4'/>", OK),
    "back": svg("<path d='M15 5l-7 7 7 7'/>", G),
    "menu": svg("<path d='M4 7h16M4 12h16M4 17h16'/>", G),
    "minimize": svg("<path d='M6 17h12'/>", G),
    "maximize": svg("<rect x='6' y='6' width='12' height='12' rx='1'/>", G),
    "restore": svg("<rect x='5' y='9' width='10' height='10' rx='1'/><path d='M9 9V5h10v10h-4'/>", G),
    "close": svg("<path d='M6 6l12 12M18 6L6 18'/>", G),
    "stop": svg(f"<rect x='6' y='6' width='12' height='12' rx='2' fill='{ERR}' {T}/>", ERR),
    "folder": svg(f"<path d='M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' fill='{A}' {T}/>"),
    "check": svg("<path d='M5 12.5l4.5 4.5L19 7'/>", OK),
    "details": svg("<path d='M5 7h14M5 12h14M5 17h9'/>", G),
    "info": svg(f"<circle cx='12' cy='12' r='9.5' fill='{A}' {T}/><path d='M12 11v6'/><path d='M12 7.5v0.5'/>"),
    "confirm": svg(f"<circle cx='12' cy='12' r='9.5' fill='{OK}' {T}/><path d='M7.5 12.5l3 3 6-6.5'/>", OK),
    "question": svg(f"<circle cx='12' cy='12' r='9.5' fill='{A}' {T}/>"
                    "<path d='M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .8-1 1.5v.7'/><path d='M12 17v0.3'/>"),
    "warning": svg(f"<path d='M12 3l10 18H2z' fill='{WARN}' {T}/><path d='M12 10v5'/><path d='M12 18v0.3'/>", WARN),
    "error": svg(f"<circle cx='12' cy='12' r='9.5' fill='{ERR}' {T}/><path d='M8.5 8.5l7 7M15.5 8.5l-7 7'/>", ERR),
    "point": svg(f"<circle cx='12' cy='12' r='4' fill='{A}'/>"),
}

FILE_ICONS = ["photo", "music", "video", "document", "archive", "other"]

if __name__ == "__main__":
    for name, text in ICONS.items():
        with open(os.path.join(SKIN, "icons", name + ".svg"), "w") as f:
            f.write(text)
    for name in FILE_ICONS:
        with open(os.path.join(SKIN, "FileIcon", name + ".svg"), "w") as f:
            f.write(ICONS[name])
    files = sorted(f"icons/{n}.svg" for n in ICONS) + sorted(f"FileIcon/{n}.svg" for n in FILE_ICONS)
    uis = sorted(f for f in os.listdir(SKIN) if f.endswith(".ui"))
    with open(os.path.join(SKIN, "skin.qrc"), "w") as f:
        f.write("<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n <qresource prefix=\"/skin\">\n")
        for x in uis + files:
            f.write(f"  <file>{x}</file>\n")
        f.write(" </qresource>\n</RCC>\n")
