#pragma once

// Workbooks written at test time for the spreadsheet reader: the same sheets as an Office
// Open XML workbook, an OpenDocument spreadsheet, or a binary workbook (xlsb), the last
// through a small record writer since no Debian tool writes that format.

#include <optional>
#include <string>
#include <vector>

namespace korvelith_testing {

struct WorkbookCell {
  enum class Kind { None, Number, Text, Bool, Date, Error };
  Kind kind = Kind::None;
  double number = 0;  // Number; Date as a day count
  std::string text;   // Text
};

// Shorthands for the cells of a table.
inline WorkbookCell num(double v) { return {WorkbookCell::Kind::Number, v, {}}; }
inline WorkbookCell txt(std::string s) { return {WorkbookCell::Kind::Text, 0, std::move(s)}; }
inline WorkbookCell yes() { return {WorkbookCell::Kind::Bool, 1, {}}; }
inline WorkbookCell date(double days) { return {WorkbookCell::Kind::Date, days, {}}; }
inline WorkbookCell div0() { return {WorkbookCell::Kind::Error, 0, {}}; }
inline WorkbookCell none() { return {}; }

struct WorkbookSheet {
  WorkbookSheet(std::string name, std::vector<std::vector<WorkbookCell>> rows = {}, unsigned first_row = 0,
                unsigned first_col = 0)
      : name(std::move(name)), rows(std::move(rows)), first_row(first_row), first_col(first_col) {}

  std::string name;
  // Rows from `first_row`, cells from `first_col` (both from 0); None cells are not written.
  std::vector<std::vector<WorkbookCell>> rows;
  unsigned first_row = 0;
  unsigned first_col = 0;
  // A cell written after the rows, in a row of its own further down: where a few bytes
  // describe a huge range.
  struct Placed {
    unsigned row, col;
    WorkbookCell cell;
  };
  std::optional<Placed> far;
  // The sheet's part is missing (xlsb) or not well-formed (xlsx).
  bool broken = false;
};

std::string xlsx_workbook(const std::vector<WorkbookSheet>& sheets);
std::string ods_workbook(const std::vector<WorkbookSheet>& sheets);
std::string xlsb_workbook(const std::vector<WorkbookSheet>& sheets);

// The column letters of a 0-based column: 0 -> A, 16383 -> XFD.
std::string column_name(unsigned col);

}  // namespace korvelith_testing
