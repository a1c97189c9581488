#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the window skins (Qt Designer .ui files) of the desktop program into skin/.

The skins are data: control names are what the windows look up, so they must not change;
layout, spacing and icons may. Run it again after editing it: python3 skin/tools/make_skin.py
"""
import os
import re
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
SKIN = os.path.dirname(HERE)


class W:
    """One widget of a form: class, object name, properties, child layout."""

    def __init__(self, cls, name, layout=None, **props):
        self.cls, self.name, self.layout, self.props = cls, name, layout, props

    def xml(self, ind):
        pad = " " * ind
        out = [f'{pad}<widget class="{self.cls}" name="{self.name}">']
        pages = self.props.get("_pages", [])
        for k, v in self.props.items():
            if k != "_pages":
                out.append(prop(k, v, ind + 1))
        for page in pages:
            out.append(page.xml(ind + 1))
        if self.layout:
            out.append(self.layout.xml(ind + 1))
        out.append(f"{pad}</widget>")
        return "\n".join(out)


class L:
    """A box or grid layout of widgets, nested layouts and spacers."""

    def __init__(self, kind, name, items, margins=None, spacing=None, grid=None):
        self.kind, self.name, self.items = kind, name, items
        self.margins, self.spacing, self.grid = margins, spacing, grid

    def xml(self, ind):
        pad = " " * ind
        out = [f'{pad}<layout class="{self.kind}" name="{self.name}">']
        if self.spacing is not None:
            out.append(prop("spacing", self.spacing, ind + 1))
        if self.margins is not None:
            m = self.margins if isinstance(self.margins, tuple) else (self.margins,) * 4
            for side, v in zip(("leftMargin", "topMargin", "rightMargin", "bottomMargin"), m):
                out.append(prop(side, v, ind + 1))
        for i, it in enumerate(self.items):
            attrs = ""
            if isinstance(it, tuple):  # (item, alignment)
                it, align = it
                attrs = f' alignment="{align}"'
            if self.grid:
                r, c = self.grid[i]
                attrs += f' row="{r}" column="{c}"'
            out.append(f"{pad} <item{attrs}>")
            out.append(it.xml(ind + 2))
            out.append(f"{pad} </item>")
        out.append(f"{pad}</layout>")
        return "\n".join(out)


class S:
    """A spacer."""

    count = 0

    def __init__(self, horizontal=True, fixed=None):
        S.count += 1
        self.h, self.fixed, self.name = horizontal, fixed, f"spacer{S.count}"

    def xml(self, ind):
        pad = " " * ind
        orient = "Qt::Horizontal" if self.h else "Qt::Vertical"
        policy = "QSizePolicy::Fixed" if self.fixed else "QSizePolicy::Expanding"
        w, h = (self.fixed or 0, 0) if self.h else (0, self.fixed or 0)
        return (f'{pad}<spacer name="{self.name}">\n'
                f'{pad} <property name="orientation"><enum>{orient}</enum></property>\n'
                f'{pad} <property name="sizeType"><enum>{policy}</enum></property>\n'
                f'{pad} <property name="sizeHint" stdset="0"><size><width>{w}</width>'
                f'<height>{h}</height></size></property>\n'
                f"{pad}</spacer>")


def prop(k, v, ind):
    pad = " " * ind
    stdset = ""
    if k.startswith("_"):  # dynamic property
        k, stdset = k[1:], ' stdset="0"'
    if isinstance(v, bool):
        body = f"<bool>{'true' if v else 'false'}</bool>"
    elif isinstance(v, int):
        body = f"<number>{v}</number>"
    elif isinstance(v, tuple) and v[0] == "size":
        body = f"<size><width>{v[1]}</width><height>{v[2]}</height></size>"
    elif isinstance(v, tuple) and v[0] == "enum":
        body = f"<enum>{v[1]}</enum>"
    elif isinstance(v, tuple) and v[0] == "policy":
        body = f'<sizepolicy hsizetype="{v[1]}" vsizetype="{v[2]}"><horstretch>1</horstretch><verstretch>0</verstretch></sizepolicy>'
    elif isinstance(v, tuple) and v[0] == "set":
        body = f"<set>{v[1]}</set>"
    elif isinstance(v, tuple) and v[0] == "icon":
        body = f'<iconset resource="skin.qrc"><normaloff>:/skin/{v[1]}</normaloff>:/skin/{v[1]}</iconset>'
    elif isinstance(v, tuple) and v[0] == "pixmap":
        body = f"<pixmap resource=\"skin.qrc\">:/skin/{v[1]}</pixmap>"
    elif isinstance(v, tuple) and v[0] == "font":
        parts = "".join(f"<{a}>{b}</{a}>" for a, b in v[1].items())
        body = f"<font>{parts}</font>"
    else:
        body = f"<string>{escape(str(v))}</string>"
    return f'{pad}<property name="{k}"{stdset}>{body}</property>'


def form(name, root, size, customs=()):
    S.count = 0
    cw = ""
    if customs:
        cw = " <customwidgets>\n" + "".join(
            f"  <customwidget>\n   <class>{c}</class>\n   <extends>{e}</extends>\n"
            f"   <header>{h}</header>\n  </customwidget>\n" for c, e, h in customs) + " </customwidgets>\n"
    root.props = {"geometry": None, **root.props}
    del root.props["geometry"]
    root.props.setdefault("minimumSize", ("size",) + size)
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n'
            f" <class>{name}</class>\n" + root.xml(1) + "\n" + cw +
            ' <resources>\n  <include location="skin.qrc"/>\n </resources>\n'
            " <connections/>\n</ui>\n")
    with open(os.path.join(SKIN, name + ".ui"), "w") as f:
        f.write(text)


BOLD = ("font", {"weight": 75, "bold": "true"})
HEAD = ("font", {"pointsize": 13, "weight": 75, "bold": "true"})
BIG = ("font", {"pointsize": 16, "weight": 75, "bold": "true"})


def label(name, **p):
    return W("QLabel", name, **p)


def button(name, icon=None, **p):
    if icon:
        p["icon"] = ("icon", f"icons/{icon}.svg")
    p.setdefault("autoDefault", False)
    return W("QPushButton", name, **p)


def tool(name, icon, **p):
    p["icon"] = ("icon", f"icons/{icon}.svg")
    p.setdefault("autoRaise", True)
    return W("QToolButton", name, **p)


def hbox(name, items, **k):
    return L("QHBoxLayout", name, items, **k)


def vbox(name, items, **k):
    return L("QVBoxLayout", name, items, **k)


# ---- the type table (page 3 of the main window) -------------------------------------------
TYPES = {
    "FileTypePhoto": ("photo", "Bitmap (.bmp); Gif Graphics Files (.gif); JPG/JPEG (.jpg .jpeg); PNG Graphics Files (.png); Adobe Photoshop (.psd); TIFF Graphics Files (.tif .tiff); Paintbrush Files (.pcx .scr); ICON File (.ico); Nikon (.nef); Nikon (.nrw); Canon (.crw); Canon (.cr2); Sony (.sr2); Sony (.arw); Sony (.srf); DJVU Files (.djvu); PGM Files (.pgm); Kodak (.k25); Kodak (.kdc); Kodak (.dcr); Fuji (.raf); IFF Files (.iff); PBM Files (.pbm); Mamiya (.mef); JP2 Files (.jp2); Mamiya (.mos); Sigma (.x3f); Olympus (.orf); EPSON (.erf); Adobe Indesign (.indd); Pentax (.pef); Paint Shop Pro Image (.psp); Minolta (.mrw); DNG Photo Files (.dng); RAW Photo Files (.raw); Picture Files (.pct); TGA File (.tga); THM Files (.thm)"),
    "FileTypeAudio": ("music", "MP3 Files (.mp3); WAV Files (.wav); AIFF Files (.aiff); Reason Song (.rps); MIDI Files (.mid .midi); M4A M4P Files (.m4a .m4p); AU Files (.au); OGG Files(.ogg); WMA Files (.wma); Real Media (.rm); Real Audio (.ra); ACID Files(.acd); AMR Files (.amr); AT3 Files (.at3); CAFF Files (.caf); DSS Files(.dss); M4R Files (.m4r); NRA Files (.nra); SND Files (.snd)"),
    "FileTypeVideo": ("video", "RMVB Video Files (.rmvb); RM Video Files (.rm); MPEG Video Files (.mpeg); Quick Time Video Files (.mov); AVI Multimedias File (.avi); WMV Files (.wmv); ASF Files (.asf); MP4 Files (.mp4); M4V Files (.m4v); 3GP Files (.3gp); Digital Video (.dv); 3G2 Files (.3g2); M4B (.m4b); Matroska Video File (.mkv); AVCHD Video File (.mts); Divx Movie File (.divx); OGG Media Player (.ogm); MOI Video Files (.moi); Video Object Files (.vob); AJP Files (.ajp); F4V Files (.f4v); MQV Files (.mqv); SVI Files (.svi); VID Files (.vid); TOD Files (.tod); HDMOV Files (.hdmov); MOD Files (.mod); MXF Files (.mxf); LRV Files (.lrv)"),
    "FileTypeOffice": ("document", "DOC Files (.doc .docx); XLS Files (.xls .xlsx); PPT Files (.ppt .pptx); TXT Files (.txt); PDF Files (.pdf); XML Files (.xml); HTML Files (.html .htm); CHM Files (.chm); ODS Files (.ods); OLE Files (.ole); ODT Files (.odt); PST Files (.pst); DBX Files (.dbx); WPS Files (.wps); DPS Files (.dps); ET Files (.et); ONE Files (.one); MPP Files (.mpp); MDB Files (.mdb); PST Files (.pst); ACCDB Files (.accdb)"),
    "FileTypeZip": ("archive", "ZIP Files (.zip); RAR Files (.rar); TAR Files (.tar); GZIP Files (.gzip); 7Z Files (.7z); CAB Files (.cab); ARJ Files (.arj); LZH Files (.lzh); ACE Files (.ace); GZ Files (.gz); UUE Files (.uue); BZ2 Files (.bz2); JAR Files (.jar); ISO Files (.iso)"),
}


def type_section(section, icon, texts):
    rows = [W("QWidget", f"{section}Head", hbox(f"{section}HeadLayout", [
        label(f"{section}Label", text=section[8:], font=BOLD),
        W("QCheckBox", f"{section}Option", checked=True)], margins=0))]
    opts = []
    for i, t in enumerate(texts):
        exts = "|".join(re.findall(r"\.(\w+)", t[t.index("("):]))
        name = f"{section}_{i + 1}"
        opts.append(W("QCheckBox", name, text=t, checked=True, _userData=exts,
                      _iconFile=f"FileIcon/{icon}.svg"))
    if section == "FileTypeOther":
        opts = [W("QCheckBox", "OptOtherFileItem", text="Other Files (.*)", checked=True,
                  _userData="other", _iconFile="FileIcon/other.svg")]
    for r in range(0, len(opts), 4):
        chunk = opts[r:r + 4]
        rows.append(W("QWidget", f"{section}Row{r // 4 + 1}",
                      hbox(f"{section}Row{r // 4 + 1}Layout", chunk, margins=0)))
    return W("QWidget", section, vbox(f"{section}Layout", rows, margins=0))


def main_wnd():
    cats = [("ChkPhoto", "photo"), ("ChkMusic", "music"), ("ChkVideo", "video"),
            ("ChkOffice", "document"), ("ChkArchive", "archive"), ("ChkOther", "other")]
    cat_boxes = [W("QCheckBox", n, text=n[3:], checked=True, icon=("icon", f"icons/{i}.svg"),
                   iconSize=("size", 40, 40), minimumSize=("size", 200, 64)) for n, i in cats]
    start_page = W("QWidget", "StartPage", vbox("StartPageLayout", [
        S(False),
        label("StartHeading", text="What kind of files did you lose?", font=HEAD,
              alignment=("set", "Qt::AlignCenter")),
        label("StartExplain", text="Tick the kinds of files to look for.", wordWrap=True,
              alignment=("set", "Qt::AlignCenter")),
        S(False, 12),
        (W("QFrame", "CategoryBox", L("QGridLayout", "CategoryGrid",
          [W("QCheckBox", "ChkRecoverAll", text="All file types", checked=True, tristate=True,
             font=BOLD)] + cat_boxes, margins=18, spacing=12,
          grid=[(0, 0)] + [(1 + i // 3, i % 3) for i in range(6)]),
          frameShape=("enum", "QFrame::StyledPanel"), maximumSize=("size", 760, 16777215),
          minimumSize=("size", 640, 0)), "Qt::AlignHCenter"),
        S(False, 18),
        W("QWidget", "StartRow", hbox("StartRowLayout", [
            S(), button("BtnStart", "scan", text="Start", minimumSize=("size", 180, 44),
                        font=BOLD, iconSize=("size", 22, 22)), S()], margins=0)),
        S(False)], margins=24))

    details = [label(f"Label{i}", text="", wordWrap=True, textInteractionFlags=("set", "Qt::TextSelectableByMouse")) for i in range(1, 7)]
    disk_page = W("QWidget", "DiskPage", hbox("DiskPageLayout", [
        W("QWidget", "PartitionListBar", vbox("PartitionListBarLayout", [
            W("DiskList", "DiskList", minimumSize=("size", 520, 300))], margins=0)),
        W("QFrame", "DetailBox", vbox("DetailBoxLayout", [
            label("DetailHeading", text="Details", font=BOLD)] + details + [S(False)],
            margins=14, spacing=8),
          frameShape=("enum", "QFrame::StyledPanel"), minimumSize=("size", 280, 0),
          maximumSize=("size", 360, 16777215))], margins=16, spacing=16))

    type_page = W("QWidget", "TypePage", vbox("TypePageLayout", [
        type_section(s, icon, [t.strip() for t in texts.split(";")]) for s, (icon, texts) in TYPES.items()
    ] + [type_section("FileTypeOther", "other", [])], margins=0))

    result_page = W("QWidget", "ResultPage", hbox("ResultPageLayout", [
        W("FileTree", "TypeTree", minimumSize=("size", 220, 0), maximumSize=("size", 300, 16777215)),
        W("QWidget", "ResultRight", vbox("ResultRightLayout", [
            W("QCheckBox", "ChkAllListSel", text=""),
            W("QTreeWidget", "FileList", rootIsDecorated=False, alternatingRowColors=True,
              uniformRowHeights=True),
            W("QTextBrowser", "PreviewEdit", maximumSize=("size", 16777215, 160))], margins=0))],
        margins=16, spacing=12))

    root = W("QWidget", "MainWnd", vbox("MainWndLayout", [
        W("QFrame", "ToolBar1", hbox("ToolBar1Layout", [
            label("ToolBar1Logo", pixmap=("pixmap", "icons/kestrune.svg"), scaledContents=True,
                  minimumSize=("size", 28, 28), maximumSize=("size", 28, 28)),
            label("LblProductName", text="Kestrune", font=HEAD),
            S(True, 24),
            label("SubBar1", text="", wordWrap=False),
            W("QWidget", "SubBar2", hbox("SubBar2Layout", [
                tool("TabScan", "scan", text="Scan", checkable=True, checked=True, autoExclusive=True,
                     toolButtonStyle=("enum", "Qt::ToolButtonTextBesideIcon"), iconSize=("size", 22, 22)),
                tool("TabRecover", "recover", text="Recover", checkable=True, autoExclusive=True,
                     enabled=False, toolButtonStyle=("enum", "Qt::ToolButtonTextBesideIcon"),
                     iconSize=("size", 22, 22))], margins=0, spacing=4)),
            S(),
            tool("BtnAssist", "menu", text="Menu", iconSize=("size", 22, 22),
                 popupMode=("enum", "QToolButton::InstantPopup")),
            tool("minbtn", "minimize", visible=False),
            tool("maxbtn", "maximize", visible=False),
            tool("restorebtn", "restore", visible=False),
            tool("closebtn", "close", visible=False)], margins=(14, 8, 10, 8), spacing=8),
          minimumSize=("size", 0, 52)),
        W("QFrame", "ToolBar2", hbox("ToolBar2Layout", [
            label("ToolBar2Logo", pixmap=("pixmap", "icons/scan.svg"), scaledContents=True,
                  minimumSize=("size", 44, 44), maximumSize=("size", 44, 44)),
            W("QWidget", "TxtBox", vbox("TxtBoxLayout", [
                label("Txt1", text="", font=HEAD),
                label("Txt2", text="", wordWrap=True)], margins=0, spacing=2),
              sizePolicy=("policy", "Expanding", "Preferred")),
            label("SelectedFileInfo", text="")], margins=(16, 10, 16, 10), spacing=14),
          autoFillBackground=True, frameShape=("enum", "QFrame::NoFrame")),
        W("QStackedWidget", "TabPage", currentIndex=0, _pages=[start_page, disk_page, type_page, result_page]),
        W("QFrame", "ToolBar3", hbox("ToolBar3Layout", [
            button("BtnPrev", "back", text="Back", minimumSize=("size", 110, 36)),
            S(),
            W("QWidget", "ToolBtn", hbox("ToolBtnLayout", [
                button("BtnScan", "scan", text="Scan", minimumSize=("size", 140, 36), font=BOLD),
                button("BtnRecover", "recover", text="Recover", minimumSize=("size", 140, 36),
                       visible=False, enabled=False, font=BOLD)], margins=0))],
            margins=(16, 10, 16, 10)), frameShape=("enum", "QFrame::NoFrame"))],
        margins=0, spacing=0), windowTitle="Kestrune")
    form("MainWnd", root, (1000, 650), customs=[("DiskList", "QTreeWidget", "ui/disk_list_ui.h"),
                                                ("FileTree", "QTreeWidget", "ui/file_tree_ui.h")])


def progress_wnd(name, rows, size, title):
    root = W("QWidget", name, vbox(f"{name}Layout", rows, margins=18, spacing=10), windowTitle=title)
    form(name, root, size)


def popups():
    bar = lambda: W("QProgressBar", "progress", value=0, textVisible=False, minimumSize=("size", 0, 18))
    progress_wnd("ScanProcessWnd", [
        label("stage", text="", font=BOLD, wordWrap=True), bar(),
        W("QWidget", "row1", hbox("row1Layout", [label("percent", text=""), S(), label("time", text="")], margins=0)),
        W("QWidget", "row2", hbox("row2Layout", [label("sectors", text=""), S(), label("totalfile", text="")], margins=0)),
        S(False),
        W("QWidget", "row3", hbox("row3Layout", [S(), button("cancelbtn", "stop", text="Stop", minimumSize=("size", 110, 34))], margins=0))],
        (450, 250), "Scanning")
    progress_wnd("SearchProcessWnd", [
        label("stage", text="", font=BOLD, wordWrap=True), bar(), label("percent", text=""), S(False),
        W("QWidget", "row3", hbox("row3Layout", [S(), button("cancelbtn", "stop", text="Stop", minimumSize=("size", 110, 34))], margins=0))],
        (450, 220), "Collecting")
    progress_wnd("RecoverProcessWnd", [
        label("current", text="", font=BOLD, wordWrap=False), bar(),
        W("QWidget", "row1", hbox("row1Layout", [label("percent", text=""), S(), label("recovered", text="")], margins=0)),
        W("QTreeWidget", "DetailList", visible=False, rootIsDecorated=False, uniformRowHeights=True),
        S(False),
        W("QWidget", "row3", hbox("row3Layout", [
            button("DetailBtn", "details", text="Details", checkable=True), S(),
            button("OpenBtn", "folder", text="Open Folder"),
            button("FinishBtn", "check", text="Finish", visible=False),
            button("CancelBtn", "stop", text="Stop")], margins=0))],
        (500, 250), "Recovering")
    progress_wnd("CreateImageProcessWnd", [
        label("stage", text="", font=BOLD, wordWrap=True), bar(),
        W("QWidget", "row1", hbox("row1Layout", [label("percent", text=""), S(), label("time", text="")], margins=0)),
        label("sectors", text=""), S(False),
        W("QWidget", "row3", hbox("row3Layout", [S(), button("cancelbtn", "stop", text="Stop", minimumSize=("size", 110, 34))], margins=0))],
        (450, 250), "Creating image")


def message_boxes():
    kinds = {"Error": ("error", False), "Confirm": ("confirm", True), "Information": ("info", False),
             "Warning": ("warning", False), "Question": ("question", True)}
    for kind, (icon, two) in kinds.items():
        buttons = [S(), button("okbtn", text="OK", minimumSize=("size", 96, 32))]
        if two:
            buttons.append(button("cancelbtn", text="Cancel", minimumSize=("size", 96, 32)))
        root = W("QWidget", f"MessageBox_{kind}", hbox(f"MessageBox{kind}Layout", [
            (label("icon", pixmap=("pixmap", f"icons/{icon}.svg"), scaledContents=True,
                   minimumSize=("size", 40, 40), maximumSize=("size", 40, 40)), "Qt::AlignTop"),
            W("QWidget", "body", vbox("bodyLayout", [
                label("title", text="", font=BOLD),
                label("message", text="", wordWrap=True, textInteractionFlags=("set", "Qt::TextSelectableByMouse")),
                S(False),
                W("QWidget", "buttons", hbox("buttonsLayout", buttons, margins=0))], margins=0, spacing=8))],
            margins=18, spacing=16))
        form(f"MessageBox_{kind}", root, (400, 160))


if __name__ == "__main__":
    main_wnd()
    popups()
    message_boxes()
