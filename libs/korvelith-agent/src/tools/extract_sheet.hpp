#pragma once

// The workbook readers' common shape: sheets of sparse cells, and the text they make.
// Cells are kept as runs, so a value an OpenDocument file repeats a million times is one
// entry, and empty cells are never stored at all.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_agent/tools/extract.hpp"
#include "tools/extract_zip.hpp"

namespace korvelith_agent::tools::extract::sheet {

struct Value {
  // NoText: a boolean, date, time, duration or error: the cell is used, its field empty.
  enum class Kind : std::uint8_t { Int, Float, Text, NoText };
  Kind kind = Kind::NoText;
  std::int64_t i = 0;
  double f = 0;
  std::uint32_t s = 0;  // index into the workbook's strings

  static Value integer(std::int64_t v) { return {Kind::Int, v, 0, 0}; }
  static Value number(double v) { return {Kind::Float, 0, v, 0}; }
  static Value text(std::uint32_t index) { return {Kind::Text, 0, 0, index}; }
  static Value no_text() { return {}; }
};

// `cols` equal values from column `col` on.
struct Run {
  std::uint64_t col = 0;
  std::uint64_t cols = 1;
  Value value;
};

// `rows` equal rows from row `row` on, their runs ordered by column and apart.
struct Row {
  std::uint64_t row = 0;
  std::uint64_t rows = 1;
  std::vector<Run> runs;
};

struct Sheet {
  std::string name;
  std::vector<Row> rows;  // ordered by row, apart; none without a run
  // Cells that were not kept (the workbook had no more room) still count for the used
  // range: the rows kept are as wide as they would be with every cell.
  std::uint64_t first_col = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_col = 0;
};

struct Workbook {
  std::vector<Sheet> sheets;         // in the order they are written out
  std::vector<std::string> strings;  // what text cells point at
};

// A workbook of more strings than this fails: each one costs its 32 bytes however short
// its text, so a few kilobytes of compressed XML could otherwise fill the memory.
inline constexpr std::size_t kMaxStrings = 4'194'304;
// "the workbook holds more than 4194304 strings"
std::string too_many_strings();

// How many more cells a workbook keeps. Every cell costs at least one byte of text (the
// tab before its field or its row's newline), so limit + 1 of them fill the text past the
// limit; more would only take memory, at several times the bytes of their XML.
class CellRoom {
 public:
  explicit CellRoom(std::uint64_t text_limit)
      : left_(text_limit == std::numeric_limits<std::uint64_t>::max() ? text_limit : text_limit + 1) {}
  bool take() {
    if (left_ == 0) return false;
    if (left_ != std::numeric_limits<std::uint64_t>::max()) --left_;
    return true;
  }
  void give_back(std::uint64_t cells) {
    if (left_ != std::numeric_limits<std::uint64_t>::max()) left_ += cells;
  }
  bool spent() const { return left_ == 0; }

 private:
  std::uint64_t left_;
};

// Single cells in any order, later ones winning: the rows of a sheet. Cells past the
// workbook's room are not kept, only their columns.
class CellGrid {
 public:
  explicit CellGrid(CellRoom& room) : room_(room) {}
  void put(std::uint64_t row, std::uint64_t col, Value value);
  // No more cells are kept.
  bool full() const { return room_.spent(); }
  Sheet take(std::string name);
  // The sheet is left out: its cells make room for the others.
  void discard();

 private:
  struct Cell {
    std::uint64_t row, col;
    Value value;
  };
  CellRoom& room_;
  std::vector<Cell> cells_;
  std::uint64_t first_col_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_col_ = 0;
};

// The shortest decimal that reads back as `v`, written without an exponent.
std::string number_text(double v);

// The workbook as text: "# name" headings, tab-separated rows as wide as each sheet's
// used range, two newlines between sheets. Writing stops once the text passes `limit`.
std::string write_text(const Workbook& book, std::uint64_t limit);

// The readers of the ZIP-based formats: the workbook, nothing when the bytes are not the reader's format, or a
// failure that ends the extraction (a ZIP package inflating past the budget).
using Opened = std::expected<std::optional<Workbook>, Error>;
// The Office workbooks keep at most `room`'s cells and stop reading sheets once it is spent.
Opened read_xlsx(const package::Zip& zip, package::Budget& budget, CellRoom& room);
Opened read_xlsb(const package::Zip& zip, package::Budget& budget, CellRoom& room);
Opened read_ods(const package::Zip& zip, package::Budget& budget);

// The target of the package's main part ("officeDocument"), or `fallback`; an error when
// the package's relationships end the extraction.
std::expected<std::string, Error> main_part(const package::Zip& zip, package::Budget& budget, std::string fallback);
// A part's relationships: id -> {type, target resolved against the part's folder}.
struct Relation {
  std::string type;
  std::string target;
};
std::expected<std::vector<std::pair<std::string, Relation>>, Error> relations(const package::Zip& zip,
                                                                               const std::string& part,
                                                                               package::Budget& budget);
const Relation* find_relation(const std::vector<std::pair<std::string, Relation>>& rels, std::string_view id);
const Relation* find_relation_type(const std::vector<std::pair<std::string, Relation>>& rels,
                                   std::string_view type_suffix);

// Whether a number format shows a date, a time or a duration.
bool is_date_format(std::string_view code);
bool is_builtin_date_format(std::uint32_t id);

// Column number (0-based) and row number (0-based) of a reference like "AB12".
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col);

}  // namespace korvelith_agent::tools::extract::sheet
