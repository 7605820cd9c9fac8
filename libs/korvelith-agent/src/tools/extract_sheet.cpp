// Workbook text: the format is found from the content (xls, then xlsx and xlsm, then xlsb,
// then ods), each sheet written under a "# name" heading, a line per row of its used range.

#include "tools/extract_sheet.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace korvelith_agent::tools::extract {

namespace sheet {

namespace {

// Writes at most one byte past the limit: enough for the caller to see the text was cut
// and to find the character boundary, and never the gigabytes a sparse sheet describes.
class Output {
 public:
  explicit Output(std::uint64_t limit) : cap_(limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1) {}

  bool full() const { return out_.size() >= cap_; }
  void add(std::string_view s) {
    if (full()) return;
    out_.append(s.substr(0, static_cast<size_t>(std::min<std::uint64_t>(s.size(), cap_ - out_.size()))));
  }
  void fill(std::uint64_t count, char c) {
    if (full()) return;
    out_.append(static_cast<size_t>(std::min<std::uint64_t>(count, cap_ - out_.size())), c);
  }
  bool empty() const { return out_.empty(); }
  std::string take() { return std::move(out_); }

 private:
  std::uint64_t cap_;
  std::string out_;
};

class SheetWriter {
 public:
  SheetWriter(const Workbook& book, const Sheet& sheet, Output& out) : book_(book), sheet_(sheet), out_(out) {
    first_col_ = sheet.first_col;
    last_col_ = sheet.last_col;
    for (const auto& row : sheet.rows)
      for (const auto& run : row.runs) {
        first_col_ = std::min(first_col_, run.col);
        last_col_ = std::max(last_col_, run.col + run.cols - 1);
      }
  }

  void write() {
    if (sheet_.rows.empty()) return;
    std::uint64_t next = sheet_.rows.front().row;
    for (const auto& row : sheet_.rows) {
      // Every row costs at least its newline, so these loops end once the output is full.
      for (; next < row.row && !out_.full(); ++next) write_runs({});
      for (std::uint64_t k = 0; k < row.rows && !out_.full(); ++k) write_runs(row.runs);
      if (out_.full()) return;
      next = row.row + row.rows;
    }
  }

 private:
  // Tabs before the fields of columns [from, to], each field but the range's first having one.
  void tabs(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t lo = std::max(from, first_col_ + 1);
    if (to >= lo) out_.fill(to - lo + 1, '\t');
  }

  void write_runs(const std::vector<Run>& runs) {
    std::uint64_t next = first_col_;
    for (const auto& run : runs) {
      tabs(next, run.col);
      const std::string field = text_of(run.value);
      out_.add(field);
      for (std::uint64_t k = 1; k < run.cols && !out_.full(); ++k) {
        out_.fill(1, '\t');
        out_.add(field);
      }
      if (out_.full()) return;
      next = run.col + run.cols;
    }
    tabs(next, last_col_);
    out_.fill(1, '\n');
  }

  std::string text_of(const Value& v) const {
    switch (v.kind) {
      case Value::Kind::Int: return std::to_string(v.i);
      case Value::Kind::Float: return number_text(v.f);
      case Value::Kind::Text: return v.s < book_.strings.size() ? book_.strings[v.s] : std::string();
      case Value::Kind::NoText: return {};
    }
    return {};
  }

  const Workbook& book_;
  const Sheet& sheet_;
  Output& out_;
  std::uint64_t first_col_ = 0;
  std::uint64_t last_col_ = 0;
};

}  // namespace

std::string too_many_strings() { return fmt::format("the workbook holds more than {} strings", kMaxStrings); }

void CellGrid::put(std::uint64_t row, std::uint64_t col, Value value) {
  // Once the text is full the cells kept stay as they are.
  if (room_.spent()) {
    first_col_ = std::min(first_col_, col);
    last_col_ = std::max(last_col_, col);
    return;
  }
  // The same cell given again at once replaces the last without taking room.
  if (!cells_.empty() && cells_.back().row == row && cells_.back().col == col) {
    cells_.back().value = value;
    return;
  }
  room_.take();
  cells_.push_back({row, col, value});
}

void CellGrid::discard() {
  room_.give_back(cells_.size());
  cells_ = {};
}

Sheet CellGrid::take(std::string name) {
  std::stable_sort(cells_.begin(), cells_.end(),
                   [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  std::vector<Row> rows;
  for (size_t i = 0; i < cells_.size(); ++i) {
    // A cell given twice keeps its last value.
    if (i + 1 < cells_.size() && cells_[i + 1].row == cells_[i].row && cells_[i + 1].col == cells_[i].col) continue;
    if (rows.empty() || rows.back().row != cells_[i].row) rows.push_back({cells_[i].row, 1, {}});
    rows.back().runs.push_back({cells_[i].col, 1, cells_[i].value});
  }
  cells_ = {};
  return Sheet{std::move(name), std::move(rows), first_col_, last_col_};
}

std::string number_text(double v) {
  // The longest fixed form of a double (the smallest subnormal) is 326 characters.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string write_text(const Workbook& book, std::uint64_t limit) {
  Output out(limit);
  for (const auto& sheet : book.sheets) {
    if (out.full()) break;
    if (!out.empty()) out.add("\n\n");
    out.add("# ");
    out.add(sheet.name);
    out.add("\n");
    SheetWriter(book, sheet, out).write();
  }
  return out.take();
}

bool is_builtin_date_format(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

bool is_date_format(std::string_view code) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = lower(code[i]);
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it is, or pads
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // [h], [mm], [ss]: elapsed time; colours, conditions and locales are not dates.
      if (!inside.empty() && std::ranges::all_of(inside, [&](char x) { return lower(x) == lower(inside[0]); }) &&
          (lower(inside[0]) == 'h' || lower(inside[0]) == 'm' || lower(inside[0]) == 's'))
        return true;
      i = close;
    } else if (c == 'd' || c == 'm' || c == 'y' || c == 'h' || c == 's') {
      return true;
    }
  }
  return false;
}

bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  size_t i = 0;
  std::uint64_t c = 0;
  for (; i < ref.size() && i < 7; ++i) {
    const char ch = ref[i];
    if (ch >= 'A' && ch <= 'Z') {
      c = c * 26 + static_cast<std::uint64_t>(ch - 'A' + 1);
    } else if (ch >= 'a' && ch <= 'z') {
      c = c * 26 + static_cast<std::uint64_t>(ch - 'a' + 1);
    } else {
      break;
    }
  }
  if (c == 0) return false;
  std::uint64_t r = 0;
  const auto digits = ref.substr(i);
  if (digits.empty() || digits.size() > 10) return false;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), r);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

}  // namespace sheet

}  // namespace korvelith_agent::tools::extract
