// SPDX-License-Identifier: GPL-3.0-or-later
// The office converters: OOXML and ODF documents are zips of XML parts, read here directly;
// the older binary formats are first turned into OOXML by LibreOffice when it is installed.
#include <pugixml.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "core/result_codes.h"
#include "preview/document_view.h"
#include "preview/office_runner.h"
#include "preview/zip_members.h"

namespace kestrune {
namespace {

// The name of an element without its namespace prefix ("w:t" → "t"): prefixes are only
// conventional, the documents may choose others.
std::string_view Local(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An attribute by its local name.
pugi::xml_attribute Attr(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    const size_t colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a;
  }
  // The empty attribute acts as a missing value: value() gives "" and as_int() its default, so
  // callers need no test of their own.
  return {};
}

// A relationship id ("r:id"): the namespaced attribute, not a plain "id" beside it.
const char* RelationId(const pugi::xml_node& n) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == "id") return a.value();
  }
  return "";
}

// Looks at direct children only. A null node has no children and gives a null node back, so calls
// can be chained through elements that may be absent.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c : n.children())
    if (Local(c) == local) return c;
  return {};
}

// Finds the first match in document order at any depth, or a null node.
pugi::xml_node Descendant(const pugi::xml_node& n, std::string_view local) {
  pugi::xml_node found;
  n.find_node([&](pugi::xml_node c) {
    if (c.type() == pugi::node_element && Local(c) == local) {
      found = c;
      return true;
    }
    return false;
  });
  return found;
}

// Visits the nodes under root in document order without recursion (documents may nest
// deeply): enter() sees every element and text node and answers whether to go into it;
// leave() follows an entered element's content. Either may stop the walk by setting `stop`.
void Walk(const pugi::xml_node& root, const std::function<bool(const pugi::xml_node&)>& enter,
          const std::function<void(const pugi::xml_node&)>& leave, const bool& stop) {
  // For a body with <p><t>A</t><br/></p>, WordText's callbacks run as enter p, enter t (declined,
  // so no leave), enter br, leave br, leave p.
  pugi::xml_node n = root.first_child();
  while (n && !stop) {
    const bool into = enter(n);
    if (stop) return;
    if (into && n.first_child()) {
      n = n.first_child();
      continue;
    }
    // An entered element without children is left at once, so an empty paragraph still gets its
    // line feed; a declined element is never left.
    if (into && n.type() == pugi::node_element) leave(n);
    // Climbs until an ancestor has a next sibling, leaving each one on the way. Reaching the root
    // ends the walk, and leave() is not called for the root itself.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) return;
      leave(n);
      if (stop) return;
    }
    if (n) n = n.next_sibling();
  }
}

// Character data of ODF paragraphs, headings and their spans and links.
bool OdfTextParent(const pugi::xml_node& n) {
  // The parent test keeps out other character data, such as the title or description stored inside
  // a drawing frame.
  const std::string_view l = Local(n.parent());
  return n.type() == pugi::node_pcdata && (l == "p" || l == "h" || l == "span" || l == "a");
}

// False for a member that was not loaded as well as for one that is not well-formed XML, so
// callers cannot tell the two apart. The document keeps its own copy of the bytes.
bool Parse(pugi::xml_document& doc, const ZipMembers& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return false;
  // Whitespace-only text is kept where it is the sole child of its element, as in <w:t> </w:t>, a
  // run holding just the space between two words. Indentation between elements is dropped.
  return doc.load_buffer(it->second.data(), it->second.size(),
                         pugi::parse_default | pugi::parse_ws_pcdata_single);
}

QString Utf8(const char* s) { return QString::fromUtf8(s); }

// A part path relative to the folder of `base` ("xl/workbook.xml" + "worksheets/sheet1.xml").
std::string Resolve(const std::string& base, std::string target) {
  // A leading slash means the root of the zip, whose member names carry no such slash:
  // "/xl/worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string folder = base.substr(0, base.rfind('/') + 1);
  while (target.rfind("../", 0) == 0) {
    target.erase(0, 3);
    // Takes the last folder off: in "ppt/slides/" the search skips the final slash and finds the
    // one at 3, leaving "ppt/". For "xl/" nothing is found, npos + 1 is 0 and the folder becomes
    // empty; further "../" are then simply dropped.
    if (!folder.empty()) folder.erase(folder.rfind('/', folder.size() - 2) + 1);
  }
  return folder + target;
}

// Target of relationship `id` in the .rels part of `part`.
std::string RelationTarget(const ZipMembers& m, const std::string& part, const char* id) {
  const size_t slash = part.rfind('/');
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The caller's member filter must have let
  // that name through, or no target is found. A part without a slash works too, as npos + 1 wraps
  // to 0.
  const std::string rels = part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
  pugi::xml_document doc;
  if (!Parse(doc, m, rels)) return {};
  // The parser's default options keep no declaration or comment nodes, so the document's first
  // child is its root element.
  for (pugi::xml_node r : doc.first_child().children())
    if (std::strcmp(Attr(r, "Id").value(), id) == 0) return Resolve(part, Attr(r, "Target").value());
  return {};
}

// True when the file's extension is one of the list's items as a whole ("*.doc"): the
// factory's substring rule lets "c" or "do" through as well, and those are no office documents
// worth starting LibreOffice for.
bool WholeItem(const char* list, const QString& path) {
  const QString ext = QFileInfo(path).suffix().toLower();
  if (ext.isEmpty()) return false;
  // "report.DOC" gives "*.doc", which is an item of the word list; "report.do" gives "*.do", which
  // is not.
  return QString::fromLatin1(list).split('|').contains("*." + ext);
}

// The older binary format converted by LibreOffice into `format`, read by `read`.
int32_t ThroughOffice(const char* list, const QString& path, const char* format,
                      const std::function<int32_t(const QString&)>& read) {
  if (!WholeItem(list, path)) return kInvalidParameter;
  // The folder and everything in it are deleted when this object goes out of scope, on each way
  // out of the function. It lies beside the document and holds the copy and the result of the
  // conversion.
  QTemporaryDir work(QFileInfo(path).absolutePath() + "/office-XXXXXX");
  if (!work.isValid()) return kInvalidParameter;
  QString converted;
  if (int32_t r = ConvertWithOffice(path, QString::fromLatin1(format), work.path() + "/job", converted);
      r != kOk)
    return r;
  // The reader must be finished with the converted file when it returns, because the folder is
  // removed right after.
  return read(converted);
}

// ---- word processing ---------------------------------------------------------------------

int32_t WordText(const pugi::xml_node& body, bool odf, QString& text) {
  // The text is appended to, so whatever it holds already counts toward the limit. At
  // kWordTextChars characters it is cut to that length and the walk is told to stop.
  bool stop = false;
  auto add = [&](const QString& s) {
    text += s;
    if (text.size() >= kWordTextChars) {
      text.truncate(kWordTextChars);
      stop = true;
    }
  };
  Walk(
      body,
      [&](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) {
          if (odf && OdfTextParent(n)) add(Utf8(n.value()));
          return false;
        }
        const std::string_view l = Local(n);
        if (!odf) {
          if (l == "t") add(Utf8(n.child_value()));
          else if (l == "tab") add("\t");
          else if (l == "br" || l == "cr") add("\n");
          // A t element's text was taken whole above, so its content is not visited. Deleted text
          // and field instructions are not part of what the document shows.
          return l != "t" && l != "delText" && l != "instrText";
        }
        // ODF: text is the character data of paragraphs and headings and their spans.
        if (l == "s") {
          // ODF writes a run of spaces as one element with a count, 1 if absent: c="3" gives three
          // spaces. The clamp keeps a huge count from building a huge string.
          const int c = std::clamp(Attr(n, "c").as_int(1), 1, kWordTextChars);
          add(QString(c, QChar(' ')));
        } else if (l == "tab") {
          add("\t");
        } else if (l == "line-break") {
          add("\n");
        }
        // These hold deleted passages, comments and counter declarations. Declining them skips the
        // paragraphs inside too, along with their line feeds.
        return l != "tracked-changes" && l != "annotation" && l != "sequence-decls";
      },
      [&](const pugi::xml_node& n) {
        // The line feed follows the paragraph's content, so paragraphs A and B give "A\nB\n".
        const std::string_view l = Local(n);
        if (l == "p" || (odf && l == "h")) add("\n");
      },
      stop);
  return kOk;
}

// Tells the two formats apart by the members present, not by the extension. The OOXML part is
// tried first, and the ODF part only if that one is missing or does not parse.
int32_t ReadWordZip(const QString& path, QString& text) {
  ZipMembers m;
  if (!ReadZipMembers(path, [](const std::string& n) { return n == "word/document.xml" || n == "content.xml"; },
                      m))
    return kInvalidParameter;
  pugi::xml_document doc;
  if (Parse(doc, m, "word/document.xml")) {
    pugi::xml_node body = Descendant(doc, "body");
    if (!body) return kInvalidParameter;
    return WordText(body, false, text);
  }
  if (Parse(doc, m, "content.xml")) {
    pugi::xml_node body = Descendant(doc, "text");
    // Local names ignore the prefix, so the first "text" may be a piece of a number style ahead of
    // the body. Only one directly under the body is the document's text; otherwise the whole body
    // is read.
    if (!body || Local(body.parent()) != "body") body = Descendant(doc, "body");
    if (!body) return kInvalidParameter;
    return WordText(body, true, text);
  }
  return kInvalidParameter;
}

// ---- spreadsheets --------------------------------------------------------------------------

// "C5" → row 5, column 3 (1-based); false when it is no cell reference.
bool CellRef(std::string_view ref, int64_t& row, int64_t& column) {
  size_t i = 0;
  column = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    // Letters are digits of base 26 that run from 1 to 26: "AA" gives 1, then 1 * 26 + 1 = 27.
    column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Stops long before the number could overflow, however many letters follow; the row has a
    // limit of its own for the same reason.
    if (column > 1 << 20) return false;
    ++i;
  }
  row = 0;
  size_t digits = 0;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    row = row * 10 + (ref[i] - '0');
    if (row > 1 << 24) return false;
    ++i;
    ++digits;
  }
  // Letters, digits and nothing after them are all required, so "C", "5", "$C$5" and "A1:B2" are
  // refused. The outputs are meaningful only when this is true.
  return column > 0 && digits > 0 && i == ref.size();
}

// Collects the corner of a sheet that is shown, while tracking how far the whole sheet extends.
// Both readers call use() and set() with 1-based positions, then text() once at the end.
struct Grid {
  // Texts of the cells within the bounds, row-major; the used range's extent.
  QString cells[kSpreadsheetRows][kSpreadsheetColumns];
  // Rows and columns count from 1, so 0 means that nothing has been used yet.
  int64_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
  void use(int64_t r, int64_t c) {
    if (firstRow == 0 || r < firstRow) firstRow = r;
    if (r > lastRow) lastRow = r;
    if (firstColumn == 0 || c < firstColumn) firstColumn = c;
    if (c > lastColumn) lastColumn = c;
  }
  void set(int64_t r, int64_t c, const QString& s) {
    // Cells outside the bounds are dropped without notice, so readers can pass on every cell they
    // meet. A position set twice keeps the later text.
    if (r >= 1 && r <= kSpreadsheetRows && c >= 1 && c <= kSpreadsheetColumns) cells[r - 1][c - 1] = s;
  }
  // The cells of rows 1…R and columns 1…C, R and C being the used range's row and column
  // counts (capped): addressed from the sheet's first cell, whatever the range's origin.
  QString text() const {
    if (lastRow == 0) return {};
    // A used range of B3:D7 has 5 rows and 3 columns, so the cells of A1:C5 are joined, without
    // separators.
    const int64_t rows = std::min<int64_t>(lastRow - firstRow + 1, kSpreadsheetRows);
    const int64_t columns = std::min<int64_t>(lastColumn - firstColumn + 1, kSpreadsheetColumns);
    QString out;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < columns; ++c) out += cells[r][c];
    return out;
  }
};

// Fifteen significant digits hide binary rounding: a stored 0.30000000000000004 is shown as 0.3.
// Text that is no number, including the empty value of a blank cell, passes through unchanged.
QString NumberText(const char* v) {
  bool ok = false;
  const double d = QString::fromLatin1(v).toDouble(&ok);
  return ok ? QString::number(d, 'g', 15) : Utf8(v);
}

QString InlineText(const pugi::xml_node& n) {
  // Rich text runs (r/t) and plain t, without the phonetic guides (rPh).
  QString s;
  for (pugi::xml_node c : n.children()) {
    const std::string_view l = Local(c);
    if (l == "t") s += Utf8(c.child_value());
    else if (l == "r") s += Utf8(Child(c, "t").child_value());
  }
  return s;
}

// Follows the workbook to its active sheet, loads the shared strings, fills the grid from the
// cells and lets a stated range correct the extent. The text is replaced only when all of this
// worked.
int32_t ReadXlsx(const QString& path, QString& text) {
  ZipMembers m;
  if (!ReadZipMembers(path, [](const std::string& n) {
        return n == "xl/workbook.xml" || n == "xl/_rels/workbook.xml.rels" ||
               n == "xl/sharedStrings.xml" || n.rfind("xl/worksheets/", 0) == 0;
      }, m))
    return kInvalidParameter;
  pugi::xml_document book;
  if (!Parse(book, m, "xl/workbook.xml")) return kInvalidParameter;
  const pugi::xml_node root = book.first_child();
  // The tab index counts from 0. A negative one becomes the first sheet here and one past the end
  // the last sheet below: 5 with three sheets picks index 2.
  const int active = std::max(0, Attr(Child(Child(root, "bookViews"), "workbookView"), "activeTab").as_int(0));
  std::vector<pugi::xml_node> sheets;
  for (pugi::xml_node s : Child(root, "sheets").children())
    if (Local(s) == "sheet") sheets.push_back(s);
  if (sheets.empty()) return kInvalidParameter;
  const pugi::xml_node sheet = sheets[std::min<size_t>(active, sheets.size() - 1)];
  // The workbook names a sheet only by relationship id; the path of its part comes from the
  // workbook's .rels member.
  const std::string part = RelationTarget(m, "xl/workbook.xml", RelationId(sheet));
  pugi::xml_document ws;
  // A sheet stored outside "xl/worksheets/" was not loaded by the filter above and ends here as
  // unreadable.
  if (part.empty() || !Parse(ws, m, part)) return kInvalidParameter;

  // Cells refer to these strings by position, so every si element must add one, even when it is
  // empty. A workbook without the part leaves the list empty, which is no error.
  std::vector<QString> shared;
  pugi::xml_document sst;
  if (Parse(sst, m, "xl/sharedStrings.xml"))
    for (pugi::xml_node si : sst.first_child().children())
      if (Local(si) == "si") shared.push_back(InlineText(si));

  Grid grid;
  const pugi::xml_node wsRoot = ws.first_child();
  for (pugi::xml_node row : Child(wsRoot, "sheetData").children()) {
    if (Local(row) != "row") continue;
    for (pugi::xml_node c : row.children()) {
      if (Local(c) != "c") continue;
      int64_t r = 0, col = 0;
      if (!CellRef(Attr(c, "r").value(), r, col)) continue;
      const std::string_view type = Attr(c, "t").value();
      const char* v = Child(c, "v").child_value();
      QString s;
      if (type == "s") {
        // An index past the end of the list leaves the cell's text empty.
        const size_t i = static_cast<size_t>(std::strtoull(v, nullptr, 10));
        if (i < shared.size()) s = shared[i];
      } else if (type == "inlineStr") {
        s = InlineText(Child(c, "is"));
      } else if (type == "b") {
        s = std::strcmp(v, "1") == 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
      } else if (type == "str" || type == "e") {
        s = Utf8(v);
      } else {
        s = NumberText(v);
      }
      // Cells without text count as well, so a blank cell present in the sheet can widen the used
      // range.
      grid.use(r, col);
      grid.set(r, col, s);
    }
  }
  // The used range as the sheet states it, when it does.
  const std::string_view dim = Attr(Child(wsRoot, "dimension"), "ref").value();
  int64_t r1, c1, r2, c2;
  const size_t colon = dim.find(':');
  // A stated range such as "A1:C5" overrides the extent gathered from the cells; min and max
  // accept its corners in either order.
  if (colon != std::string_view::npos && CellRef(dim.substr(0, colon), r1, c1) &&
      CellRef(dim.substr(colon + 1), r2, c2)) {
    grid.firstRow = std::min(r1, r2), grid.lastRow = std::max(r1, r2);
    grid.firstColumn = std::min(c1, c2), grid.lastColumn = std::max(c1, c2);
  } else if (CellRef(dim, r1, c1) && grid.lastRow == 0) {
    // A single-cell dimension counts only if no cell was read.
    grid.firstRow = grid.lastRow = r1, grid.firstColumn = grid.lastColumn = c1;
  }
  text = grid.text();
  return kOk;
}

int32_t ReadCsv(const QString& path, QString& text) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return kInvalidParameter;
  // At most 8 MiB are read, so a longer file is cut there, possibly within a row.
  const QString data = QString::fromUtf8(f.read(8 << 20));
  Grid grid;
  int64_t row = 1, column = 1;
  QString field;
  // "quoted" is true between quotation marks. "any" records that the field has had input, so that
  // a quoted empty field still counts as used.
  bool quoted = false, any = false;
  auto endField = [&] {
    // A blank line marks nothing as used, though the row number still moves on.
    if (any || !field.isEmpty()) grid.use(row, column);
    grid.set(row, column, field);
    field.clear();
    any = false;
  };
  for (qsizetype i = 0; i < data.size(); ++i) {
    const QChar ch = data[i];
    if (quoted) {
      if (ch == '"') {
        // A doubled quotation mark inside quotes stands for one: "a""b" gives a"b. A single one
        // ends the quoted part.
        if (i + 1 < data.size() && data[i + 1] == '"') field += '"', ++i;
        else quoted = false;
      } else {
        // Commas and line breaks within quotes are part of the field.
        field += ch;
      }
    } else if (ch == '"') {
      quoted = any = true;
    } else if (ch == ',') {
      endField();
      ++column;
      // A comma promises another field even if it is empty, so "a," uses two columns.
      grid.use(row, column);
    } else if (ch == '\n' || ch == '\r') {
      // A carriage return with a line feed is one break; taken as two, it would add an empty row
      // after each line.
      if (ch == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      endField();
      ++row, column = 1;
    } else {
      field += ch;
      any = true;
    }
  }
  // The last line may lack a line break. After a final break nothing is pending, so no extra row
  // is counted.
  if (any || !field.isEmpty()) endField();
  text = grid.text();
  return kOk;
}

// ---- presentations -------------------------------------------------------------------------

QString ParagraphsText(const pugi::xml_node& n, bool odf) {
  // Line feeds go before each paragraph but the first, so A and B give "A\nB" and the caller adds
  // the closing one. The walk has no length limit: "stop" stays false throughout.
  QString s;
  bool first = true, stop = false;
  Walk(
      n,
      [&](const pugi::xml_node& e) {
        if (e.type() != pugi::node_element) {
          if (odf && OdfTextParent(e)) s += Utf8(e.value());
          return false;
        }
        const std::string_view l = Local(e);
        if (!odf) {
          if (l == "p") {
            if (!first) s += '\n';
            first = false;
          } else if (l == "t") {
            s += Utf8(e.child_value());
            return false;
          } else if (l == "br") {
            s += '\n';
          }
          return true;
        }
        if (l == "p" || l == "h") {
          if (!first) s += '\n';
          first = false;
        } else if (l == "s") {
          // The repeat count is limited to 256 so that one element cannot add an enormous run of
          // spaces.
          s += QString(std::clamp(Attr(e, "c").as_int(1), 1, 256), QChar(' '));
        } else if (l == "tab") {
          s += '\t';
        } else if (l == "line-break") {
          s += '\n';
        }
        return l != "annotation";
      },
      [](const pugi::xml_node&) {}, stop);
  return s;
}

// Slides are taken in the order of the presentation's slide list, not of their file names. Text is
// appended slide by slide, so a failure on a later slide leaves the earlier ones in it.
int32_t ReadPptx(const pugi::xml_document& pres, const ZipMembers& m, QString& text) {
  int slides = 0;
  for (pugi::xml_node id : Child(pres.first_child(), "sldIdLst").children()) {
    if (Local(id) != "sldId") continue;
    if (++slides > kPresentationSlides) break;
    const std::string part = RelationTarget(m, "ppt/presentation.xml", RelationId(id));
    pugi::xml_document slide;
    if (part.empty() || !Parse(slide, m, part)) return kInvalidParameter;
    const pugi::xml_node tree = Descendant(slide, "spTree");
    // Only shapes directly on the slide are read; groups, tables and pictures are other elements
    // and are passed over. A slide without a shape tree adds nothing.
    for (pugi::xml_node shape : tree.children()) {
      if (Local(shape) != "sp") continue;
      const pugi::xml_node body = Child(shape, "txBody");
      if (!body) continue;
      text += ParagraphsText(body, false);
      text += '\n';
    }
  }
  return kOk;
}

// ODF keeps all slides in the one content part, so pages are read in place and no relationships
// are followed.
int32_t ReadOdp(const pugi::xml_document& content, QString& text) {
  const pugi::xml_node pres = Descendant(content, "presentation");
  if (!pres) return kInvalidParameter;
  int slides = 0;
  for (pugi::xml_node page : pres.children()) {
    if (Local(page) != "page") continue;
    if (++slides > kPresentationSlides) break;
    for (pugi::xml_node shape : page.children()) {
      if (Local(shape) == "notes" || Local(shape) == "g") continue;
      // A shape with a text frame: a frame holding a text box, or a drawing shape with
      // paragraphs of its own.
      pugi::xml_node body = Local(shape) == "frame" ? Child(shape, "text-box") : shape;
      // A list counts as text because outlines keep their paragraphs inside list items. A frame
      // without a text box, such as a picture, has a null body and is skipped.
      if (!body || (!Child(body, "p") && !Child(body, "h") && !Child(body, "list"))) continue;
      text += ParagraphsText(body, true);
      text += '\n';
    }
  }
  return kOk;
}

// One filter serves both formats, and the main part that parses decides which reader runs.
int32_t ReadPresentationZip(const QString& path, QString& text) {
  ZipMembers m;
  if (!ReadZipMembers(path, [](const std::string& n) {
        return n == "ppt/presentation.xml" || n == "ppt/_rels/presentation.xml.rels" ||
               n == "content.xml" || n.rfind("ppt/slides/", 0) == 0;
      }, m))
    return kInvalidParameter;
  pugi::xml_document doc;
  if (Parse(doc, m, "ppt/presentation.xml")) return ReadPptx(doc, m, text);
  if (Parse(doc, m, "content.xml")) return ReadOdp(doc, text);
  return kInvalidParameter;
}

}  // namespace

// The zip test comes before the extension, so a file that passes it is read directly whatever its
// name. Otherwise LibreOffice makes a docx, which goes through the same reader.
int32_t CWord::Convert(const QString& path, QString& text) {
  if (LooksLikeZip(path)) return ReadWordZip(path, text);
  return ThroughOffice(kWordList, path, "docx", [&](const QString& docx) { return ReadWordZip(docx, text); });
}

int32_t CExcel::Convert(const QString& path, QString& text) {
  if (LooksLikeZip(path)) return ReadXlsx(path, text);
  // "csv" is also in the spreadsheet list, so without this line a CSV file would be sent through
  // LibreOffice.
  if (QFileInfo(path).suffix().compare("csv", Qt::CaseInsensitive) == 0) return ReadCsv(path, text);
  return ThroughOffice(kSpreadsheetList, path, "xlsx", [&](const QString& xlsx) { return ReadXlsx(xlsx, text); });
}

// As in CWord, the direct reader and the conversion end in the same function, so a change there
// affects both ways.
int32_t CPPT::Convert(const QString& path, QString& text) {
  if (LooksLikeZip(path)) return ReadPresentationZip(path, text);
  return ThroughOffice(kPresentationList, path, "pptx",
                       [&](const QString& pptx) { return ReadPresentationZip(pptx, text); });
}

}  // namespace kestrune
