// The XML workbooks: Office Open XML (xlsx, xlsm) and OpenDocument (ods), both ZIP
// packages whose parts are streamed through expat.

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "tools/extract_sheet.hpp"

namespace korvelith_agent::tools::extract::sheet {

namespace {

using package::PartFailure;
using package::XmlHandler;

// Streams a part; false when it is missing or not well-formed, an error only when the
// part ends the extraction (the file inflates past the budget, or asks for too much memory).
std::expected<bool, Error> stream(const package::Zip& zip, const std::string& name, XmlHandler& handler,
                                  package::Budget& budget) {
  auto r = package::stream_xml(zip, name, handler, budget);
  if (r) return true;
  if (r.error().ends_extraction()) return std::unexpected(r.error().error());
  return false;
}

// The whole text after trimming has to be a number: "12" and " 1.5 " convert, while "12abc", an
// empty string and a value out of range give nothing.
std::optional<double> to_double(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A null pointer, as from a missing attribute, gives nothing, as do an empty string, a sign,
// trailing characters and overflow; callers that need a default add it with value_or.
std::optional<std::uint64_t> to_unsigned(const char* s) {
  if (!s) return std::nullopt;
  std::string_view v(s);
  std::uint64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Keeps the trailing slash, so a file name can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives an empty string.
std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// "xl/" + "../media/x" -> "media/x"; a leading slash is the package's root.
std::string resolve(const std::string& folder, std::string_view target) {
  std::vector<std::string> parts;
  std::string path = target.starts_with('/') ? std::string(target.substr(1)) : folder + std::string(target);
  size_t start = 0;
  // The pieces are taken between slashes; ending a piece at the path's size makes the last one,
  // which has no slash after it, come out too, and then start is past the end.
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string piece = path.substr(start, slash - start);
    if (piece == "..") {
      // A ".." above the root is dropped, so the result never climbs out of the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

class RelationsHandler : public XmlHandler {
 public:
  RelationsHandler(std::string folder, std::vector<std::pair<std::string, Relation>>& out)
      : folder_(std::move(folder)), out_(out) {}
  void start(std::string_view local, const XML_Char** attrs) override {
    if (local != "Relationship") return;
    const char* id = package::attribute(attrs, "Id");
    const char* type = package::attribute(attrs, "Type");
    const char* target = package::attribute(attrs, "Target");
    const char* mode = package::attribute(attrs, "TargetMode");
    // An external target lies outside the package and has no part to read. A relation without a
    // type is kept with an empty one, as it can still be found by id.
    if (!id || !target || (mode && std::string_view(mode) == "External")) return;
    out_.emplace_back(id, Relation{type ? type : "", resolve(folder_, target)});
  }

 private:
  std::string folder_;
  std::vector<std::pair<std::string, Relation>>& out_;
};

// ---- Office Open XML ----

class SharedStrings : public XmlHandler {
 public:
  explicit SharedStrings(std::vector<std::string>& out) : out_(out) {}
  void start(std::string_view local, const XML_Char**) override {
    if (local == "si") {
      in_item_ = true;
      current_.clear();
    } else if (local == "rPh") {
      ++phonetic_;  // reading aids are not the cell's text
    } else if (local == "t") {
      // Text counts only inside an item and outside phonetic runs; several t elements in one item,
      // as in rich text, are joined into one string.
      in_text_ = in_item_ && phonetic_ == 0;
    }
  }
  void end(std::string_view local, bool) override {
    if (local == "si") {
      if (out_.size() >= kMaxStrings) return fail(too_many_strings());
      // Pushed even when empty, because cells name a string by its position in this list.
      out_.push_back(std::move(current_));
      current_.clear();
      in_item_ = false;
    } else if (local == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (local == "t") {
      in_text_ = false;
    }
  }
  void text(std::string_view chars) override {
    if (in_text_) current_.append(chars);
  }

 private:
  std::vector<std::string>& out_;
  std::string current_;
  bool in_item_ = false;
  bool in_text_ = false;
  int phonetic_ = 0;
};

// Which cell formats show dates, times or durations: those cells have no text form.
class Styles : public XmlHandler {
 public:
  void start(std::string_view local, const XML_Char** attrs) override {
    if (local == "numFmt") {
      const auto id = to_unsigned(package::attribute(attrs, "numFmtId"));
      const char* code = package::attribute(attrs, "formatCode");
      if (id && code) custom_[*id] = is_date_format(code);
    } else if (local == "cellXfs") {
      // xf elements also occur outside cellXfs; counting those would shift the positions that a
      // cell's s attribute refers to.
      in_cell_xfs_ = true;
    } else if (local == "xf" && in_cell_xfs_) {
      const auto id = to_unsigned(package::attribute(attrs, "numFmtId")).value_or(0);
      const auto it = custom_.find(id);
      // A custom format goes first, and the built-in ranges are asked only without one: id 14 is
      // then a date, id 0 is not. The bound comes before the cast, or 4294967310 would be taken
      // for 14. The lookup happens now, so a numFmt has to precede the xf that uses it.
      dates.push_back(it != custom_.end() ? it->second : id <= 0xFFFFFFFF && is_builtin_date_format(static_cast<std::uint32_t>(id)));
    }
  }
  void end(std::string_view local, bool) override {
    if (local == "cellXfs") in_cell_xfs_ = false;
  }
  std::vector<bool> dates;

 private:
  std::map<std::uint64_t, bool> custom_;
  bool in_cell_xfs_ = false;
};

class WorkbookSheets : public XmlHandler {
 public:
  struct Entry {
    std::string name, rel;
  };
  void start(std::string_view local, const XML_Char** attrs) override {
    // Tells a workbook from other well-formed XML; read_xlsx gives up on the package when this was
    // never set.
    if (local == "workbook") seen_workbook = true;
    if (local != "sheet") return;
    const char* name = package::attribute(attrs, "name");
    const char* rel = package::attribute(attrs, "id");
    if (name && rel) sheets.push_back({name, rel});
  }
  bool seen_workbook = false;
  std::vector<Entry> sheets;
};

// One sheet's cells: start() gathers position, type and style, text() the content, and end() turns
// a finished cell into a value for the grid. `shared` has to be the count of shared strings before
// the first sheet adds its own.
class SheetCells : public XmlHandler {
 public:
  SheetCells(const std::vector<bool>& dates, std::vector<std::string>& strings, std::uint32_t shared, CellRoom& room)
      : grid(room), dates_(dates), strings_(strings), shared_(shared) {}

  void start(std::string_view local, const XML_Char** attrs) override {
    if (local == "row") {
      const auto r = to_unsigned(package::attribute(attrs, "r"));
      // The attribute counts from 1 and row_ from 0; a row without a usable number follows the one
      // before.
      row_ = r && *r > 0 ? *r - 1 : next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (local == "c") {
      std::uint64_t row = row_, col = next_col_;
      const char* ref = package::attribute(attrs, "r");
      // parse_cell_ref writes row and col only on success, so a missing or malformed reference
      // leaves the running position. "C5" gives row 4 and column 2, and a next cell without a
      // reference goes to column 3.
      if (ref && parse_cell_ref(ref, row, col)) row_ = row;
      col_ = col;
      next_col_ = col + 1;
      const char* type = package::attribute(attrs, "t");
      type_ = type ? type : "n";
      const auto style = to_unsigned(package::attribute(attrs, "s")).value_or(0);
      date_ = style < dates_.size() && dates_[style];
      in_cell_ = true;
      // Emptied for each cell, as value() may have moved one of the buffers away and text() only
      // appends.
      value_.clear();
      inline_.clear();
    } else if (in_cell_ && local == "v") {
      in_value_ = true;
    } else if (in_cell_ && local == "rPh") {
      ++phonetic_;
    } else if (in_cell_ && local == "t") {
      in_inline_ = phonetic_ == 0;
    }
  }

  void end(std::string_view local, bool) override {
    if (local == "v") {
      in_value_ = false;
    } else if (local == "t") {
      in_inline_ = false;
    } else if (local == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (local == "c" && in_cell_) {
      in_cell_ = false;
      if (auto v = value()) grid.put(row_, col_, *v);
    }
  }

  void text(std::string_view chars) override {
    // The parser may deliver one text in several pieces, so it is gathered here and read only at
    // the end of the cell.
    if (in_value_) value_.append(chars);
    if (in_inline_) inline_.append(chars);
  }

  CellGrid grid;

 private:
  std::optional<Value> value() {
    if (type_ == "s") {
      const auto index = to_unsigned(value_.c_str());
      // With 10 shared strings, index 10 is refused; in the common list it could be a text that
      // some cell added.
      if (!index || *index >= shared_) return std::nullopt;
      return Value::text(static_cast<std::uint32_t>(*index));
    }
    if (type_ == "str" || type_ == "inlineStr") {
      // "str" has its text in v and "inlineStr" in t; when that text is empty the cell counts as
      // blank.
      if (type_ == "str" ? value_.empty() : inline_.empty()) return std::nullopt;
      if (grid.full()) return Value::no_text();  // not kept: only its column counts
      if (strings_.size() >= kMaxStrings) {
        fail(too_many_strings());
        return std::nullopt;
      }
      strings_.push_back(type_ == "str" ? std::move(value_) : std::move(inline_));
      return Value::text(static_cast<std::uint32_t>(strings_.size() - 1));
    }
    if (type_ == "b" || type_ == "e" || type_ == "d") {
      if (value_.empty()) return std::nullopt;
      return Value::no_text();
    }
    if (value_.empty()) return std::nullopt;  // a formatted blank
    const auto number = to_double(value_);
    if (!number) return std::nullopt;
    // The number is parsed even for a date, so that a date cell with unreadable content is dropped
    // like any other.
    return date_ ? Value::no_text() : Value::number(*number);
  }

  const std::vector<bool>& dates_;
  std::vector<std::string>& strings_;
  std::uint32_t shared_;
  std::uint64_t row_ = 0, next_row_ = 0, col_ = 0, next_col_ = 0;
  std::string type_, value_, inline_;
  bool date_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false;
  int phonetic_ = 0;
};

// ---- OpenDocument ----

class OdsContent : public XmlHandler {
 public:
  void start(std::string_view local, const XML_Char** attrs) override {
    if (local == "spreadsheet") {
      seen_spreadsheet = true;
      in_spreadsheet_ = true;
      return;
    }
    if (!in_spreadsheet_) return;
    if (local == "table") {
      // Only the outermost table is a sheet; nested ones just change the depth, and rows and cells
      // are ignored until it is back at 1.
      if (table_depth_++ == 0) {
        const char* name = package::attribute(attrs, "name");
        current_ = Sheet{name ? name : "", {}};
        row_ = 0;
      }
      return;
    }
    if (table_depth_ != 1) return;  // a table inside a cell belongs to the cell's text
    if (local == "table-row") {
      // A repeat count that is missing, malformed or 0 counts as 1, so a row always takes at least
      // one place.
      rows_ = std::max<std::uint64_t>(1, to_unsigned(package::attribute(attrs, "number-rows-repeated")).value_or(1));
      runs_.clear();
      col_ = 0;
    } else if (local == "table-cell" || local == "covered-table-cell") {
      // A covered cell, hidden under a merged one, still takes its columns; skipping it would
      // shift the later cells left.
      cols_ = std::max<std::uint64_t>(1, to_unsigned(package::attribute(attrs, "number-columns-repeated")).value_or(1));
      const char* type = package::attribute(attrs, "value-type");
      type_ = type ? type : "";
      const char* value = package::attribute(attrs, "value");
      number_ = value ? to_double(value) : std::nullopt;
      const char* string_value = package::attribute(attrs, "string-value");
      has_string_value_ = string_value != nullptr;
      text_ = string_value ? string_value : "";
      paragraphs_ = 0;
      in_cell_ = true;
    } else if (in_cell_ && local == "annotation") {
      ++annotation_;
    } else if (in_cell_ && annotation_ == 0 && !has_string_value_) {
      if (local == "p" || local == "h") {
        // Paragraphs are joined by a newline, with none before the first: "a" and "b" give "a", a
        // newline, "b".
        if (paragraphs_++ > 0) text_ += '\n';
        ++in_paragraph_;
      } else if (in_paragraph_ > 0 && local == "s") {
        // Runs of spaces are written as a count; a count from the file is bounded here.
        const auto n = to_unsigned(package::attribute(attrs, "c")).value_or(1);
        text_.append(static_cast<size_t>(std::min<std::uint64_t>(n, 4096)), ' ');
      } else if (in_paragraph_ > 0 && local == "tab") {
        text_ += '\t';
      } else if (in_paragraph_ > 0 && local == "line-break") {
        text_ += '\n';
      }
    }
  }

  void end(std::string_view local, bool) override {
    if (local == "spreadsheet") {
      in_spreadsheet_ = false;
      return;
    }
    if (!in_spreadsheet_) return;
    if (local == "table") {
      if (table_depth_ > 0 && --table_depth_ == 0) sheets.push_back(std::move(current_));
      return;
    }
    if (table_depth_ != 1) return;
    if (local == "table-cell" || local == "covered-table-cell") {
      // One run covers all repeated columns, and col_ moves on even when there is no value, so a
      // gap of empty cells keeps its width. A number repeated 3 times from column 2 is stored as
      // {2, 3, v}, and the next cell starts at 5.
      if (auto v = value()) runs_.push_back({col_, cols_, *v});
      col_ = saturating_add(col_, cols_);
      in_cell_ = false;
      annotation_ = 0;
      in_paragraph_ = 0;
    } else if (local == "table-row") {
      // Rows repeated without a value are only counted, never written out one by one.
      if (!runs_.empty()) current_.rows.push_back({row_, rows_, std::move(runs_)});
      runs_.clear();
      // Also done for a row without values: when a sheet opens with 1000 empty rows, the next one
      // is row 1000 and nothing is stored for them.
      row_ = saturating_add(row_, rows_);
    } else if (local == "annotation") {
      if (annotation_ > 0) --annotation_;
    } else if ((local == "p" || local == "h") && annotation_ == 0 && in_paragraph_ > 0) {
      --in_paragraph_;
    }
  }

  void text(std::string_view chars) override {
    // Annotations and the white space between paragraphs are not the cell's text.
    if (in_cell_ && annotation_ == 0 && in_paragraph_ > 0 && !has_string_value_) text_.append(chars);
  }

  bool seen_spreadsheet = false;
  std::vector<Sheet> sheets;
  std::vector<std::string> strings;

 private:
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // A file can state counts near the 64-bit limit; a sum that wrapped would send later rows or
    // columns back to the start.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  std::optional<Value> value() {
    if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
      if (!number_) return std::nullopt;
      return Value::number(*number_);
    }
    if (type_ == "string") {
      strings.push_back(std::move(text_));
      text_.clear();
      return Value::text(static_cast<std::uint32_t>(strings.size() - 1));
    }
    if (type_ == "boolean" || type_ == "date" || type_ == "time") return Value::no_text();
    return std::nullopt;
  }

  bool in_spreadsheet_ = false, in_cell_ = false, has_string_value_ = false;
  int table_depth_ = 0, annotation_ = 0, in_paragraph_ = 0;
  Sheet current_;
  std::vector<Run> runs_;
  std::uint64_t row_ = 0, rows_ = 1, col_ = 0, cols_ = 1;
  std::string type_, text_;
  std::optional<double> number_;
  unsigned paragraphs_ = 0;
};

}  // namespace

// A part's relations lie beside it in _rels: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels",
// and the empty part name gives "_rels/.rels", the package's own. A missing file yields an empty
// list, not an error.
std::expected<std::vector<std::pair<std::string, Relation>>, Error> relations(const package::Zip& zip,
                                                                               const std::string& part,
                                                                               package::Budget& budget) {
  const std::string folder = folder_of(part);
  const std::string file = part.substr(folder.size());
  std::vector<std::pair<std::string, Relation>> out;
  RelationsHandler handler(folder, out);
  auto read = stream(zip, folder + "_rels/" + file + ".rels", handler, budget);
  if (!read) return std::unexpected(std::move(read.error()));
  // Drops the entries gathered before a malformed point, so the list is either whole or empty.
  if (!*read) out.clear();
  return out;
}

// The pointer leads into `rels` and holds only as long as the list lives unchanged; the first
// match wins, and null means none.
const Relation* find_relation(const std::vector<std::pair<std::string, Relation>>& rels, std::string_view id) {
  for (const auto& [key, rel] : rels)
    if (key == id) return &rel;
  return nullptr;
}

const Relation* find_relation_type(const std::vector<std::pair<std::string, Relation>>& rels,
                                   std::string_view type_suffix) {
  // Only the end of the type is compared, as the start of the type URI differs between variants of
  // the format.
  for (const auto& [key, rel] : rels)
    if (std::string_view(rel.type).ends_with(type_suffix)) return &rel;
  return nullptr;
}

std::expected<std::string, Error> main_part(const package::Zip& zip, package::Budget& budget, std::string fallback) {
  auto rels = relations(zip, "", budget);
  if (!rels) return std::unexpected(std::move(rels.error()));
  if (const auto* main = find_relation_type(*rels, "/officeDocument")) return main->target;
  return fallback;
}

Opened read_xlsx(const package::Zip& zip, package::Budget& budget, CellRoom& room) {
  auto main = main_part(zip, budget, "xl/workbook.xml");
  if (!main) return std::unexpected(std::move(main.error()));
  const std::string workbook = std::move(*main);
  // A main part ending in ".bin" makes this reader step aside, and the caller tries read_xlsb
  // next.
  if (!workbook.ends_with(".xml")) return std::nullopt;
  WorkbookSheets list;
  auto listed = stream(zip, workbook, list, budget);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed || !list.seen_workbook) return std::nullopt;
  auto rels = relations(zip, workbook, budget);
  if (!rels) return std::unexpected(std::move(rels.error()));

  Workbook book;
  if (const auto* shared = find_relation_type(*rels, "/sharedStrings")) {
    SharedStrings handler(book.strings);
    auto read = stream(zip, shared->target, handler, budget);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  Styles styles;
  if (const auto* rel = find_relation_type(*rels, "/styles")) {
    auto read = stream(zip, rel->target, styles, budget);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  const auto shared = static_cast<std::uint32_t>(book.strings.size());
  for (const auto& entry : list.sheets) {
    // The text is full: the sheets after this one would not be written.
    if (room.spent()) break;
    const auto* rel = find_relation(*rels, entry.rel);
    // Chart and dialog sheets hold no cells.
    if (!rel || !rel->type.ends_with("/worksheet")) continue;
    // Marks where this sheet's own strings begin, so that a sheet dropped halfway takes its
    // strings with it; the shared ones before the mark stay.
    const size_t strings_before = book.strings.size();
    SheetCells cells(styles.dates, book.strings, shared, room);
    auto read = stream(zip, rel->target, cells, budget);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
      // A sheet that cannot be read is left out.
      book.strings.resize(strings_before);
      cells.grid.discard();
      continue;
    }
    book.sheets.push_back(cells.grid.take(entry.name));
  }
  return book;
}

Opened read_ods(const package::Zip& zip, package::Budget& budget) {
  OdsContent content;
  auto read = stream(zip, "content.xml", content, budget);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read || !content.seen_spreadsheet) return std::nullopt;
  Workbook book;
  book.sheets = std::move(content.sheets);
  book.strings = std::move(content.strings);
  // Ordered by the bytes of the name, unlike read_xlsx, which keeps the workbook's order; sheets
  // with equal names keep the file's order.
  std::ranges::stable_sort(book.sheets, {}, &Sheet::name);
  return book;
}

}  // namespace korvelith_agent::tools::extract::sheet
