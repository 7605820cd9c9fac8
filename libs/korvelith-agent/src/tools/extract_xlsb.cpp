// The binary Office workbook (xlsb): a ZIP package whose parts are streams of records,
// each a variable-length type and size followed by its data.

#include <cstring>
#include <limits>

#include "korvelith_core/utf8.hpp"
#include "tools/extract_sheet.hpp"

namespace korvelith_agent::tools::extract::sheet {

namespace {

// Record types read here.
enum : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kFormat = 44,
  kCellFormat = 47,
  kBeginBook = 131,
  kBeginSheetData = 145,
  kEndSheetData = 146,
  kBundleSheet = 156,
  kBeginCellFormats = 617,
  kEndCellFormats = 618,
};

// `data` is a view into the part's bytes, so a record is usable only while the string given to
// Records lives.
struct Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Walks a part's records; stops at the end or at the first one that overruns the part.
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}

  // Reads the type, then the size, then cuts that many bytes off the front. A failed read may
  // already have consumed header bytes, so the walk cannot be resumed after false.
  bool next(Record& r) {
    std::uint32_t type = 0, size = 0;
    if (!varint(type, 2) || !varint(size, 4) || size > rest_.size()) return false;
    r.type = type;
    r.data = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

 private:
  // Seven bits per byte, lowest group first, the high bit saying that another byte follows. The
  // bytes 0x83 0x01 give 3 + (1 << 7) = 131, kBeginBook. After max_bytes the value is taken as it
  // stands, whatever the last high bit says.
  bool varint(std::uint32_t& out, int max_bytes) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (rest_.empty()) return false;
      const auto b = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return true;
  }

  std::string_view rest_;
};

// Little-endian fields of one record's data.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool u8(std::uint8_t& v) { return fixed(&v, 1); }
  bool u16(std::uint16_t& v) { return fixed(&v, 2); }
  bool u32(std::uint32_t& v) { return fixed(&v, 4); }
  bool f64(double& v) { return fixed(&v, 8); }
  bool skip(size_t n) {
    if (n > data_.size()) return false;
    data_.remove_prefix(n);
    return true;
  }
  // A count of UTF-16 code units and the units; `nullable` lets 0xFFFFFFFF stand for none.
  bool wide_string(std::string& out, bool nullable = false) {
    std::uint32_t units = 0;
    if (!u32(units)) return false;
    out.clear();
    if (nullable && units == 0xFFFFFFFF) return true;
    // Halving the remaining size, rather than doubling `units`, keeps a huge count from
    // overflowing the check; unit() relies on this bound, as it does no check of its own.
    if (units > data_.size() / 2) return false;
    for (std::uint32_t i = 0; i < units; ++i) {
      char32_t c = unit(i);
      // A high surrogate followed by a low one makes one character: 0xD83D 0xDE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      korvelith_core::utf8::append(out, c);
    }
    data_.remove_prefix(units * 2);
    return true;
  }

 private:
  char32_t unit(std::uint32_t i) const {
    return static_cast<char32_t>(static_cast<unsigned char>(data_[2 * i]) |
                                 (static_cast<unsigned char>(data_[2 * i + 1]) << 8));
  }
  // Either the whole field is read or nothing changes: on false the target keeps its earlier value
  // and the data stays where it was.
  bool fixed(void* v, size_t n) {
    if (data_.size() < n) return false;
    std::memcpy(v, data_.data(), n);  // the file's byte order is this machine's
    data_.remove_prefix(n);
    return true;
  }

  std::string_view data_;
};

// An RK number: a 30-bit integer or the high bits of a double, perhaps a hundredth.
Value rk_value(std::uint32_t rk) {
  const bool hundredths = rk & 1;
  if (rk & 2) {
    // The shift keeps the sign and drops the two flag bits: 49383 is 12345 * 4 + 3, so n is 12345
    // and the value 123.45.
    const auto n = static_cast<std::int32_t>(rk) >> 2;
    if (!hundredths) return Value::integer(n);
    return Value::number(static_cast<double>(n) / 100);
  }
  // The 30 remaining bits become the top of the double and the rest is zero: 0x3FF00000 gives 1.0,
  // and 0x3FF00001 gives 0.01.
  const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return Value::number(hundredths ? d / 100 : d);
}

// Three outcomes: the part's bytes, nothing when it cannot be read, or an error that has to end
// the whole extraction.
std::expected<std::optional<std::string>, Error> read_binary(const package::Zip& zip, const std::string& name,
                                                             package::Budget& budget) {
  auto part = package::read_part(zip, name, budget);
  if (part) return std::move(*part);
  if (part.error().ends_extraction()) return std::unexpected(part.error().error());
  return std::nullopt;
}

// Cell formats, by index, that show dates, times or durations.
std::vector<bool> date_formats(std::string_view styles) {
  std::vector<std::pair<std::uint16_t, bool>> custom;
  std::vector<bool> dates;
  bool in_cell_formats = false;
  Records records(styles);
  Record r;
  while (records.next(r)) {
    Reader data(r.data);
    if (r.type == kFormat) {
      std::uint16_t id = 0;
      std::string code;
      if (data.u16(id) && data.wide_string(code)) custom.emplace_back(id, is_date_format(code));
    } else if (r.type == kBeginCellFormats) {
      in_cell_formats = true;
    } else if (r.type == kEndCellFormats) {
      in_cell_formats = false;
    } else if (r.type == kCellFormat && in_cell_formats) {
      // Only formats between the begin and end records count, because a cell's style is a position
      // in that list; the same record type outside them would shift the later positions.
      std::uint16_t parent = 0, format = 0;
      // A record too short to read counts as format 0 and still gets its entry, so that later
      // positions stay right.
      if (!data.u16(parent) || !data.u16(format)) format = 0;
      bool date = is_builtin_date_format(format);
      // A custom format overrides the built-in meaning of its id, and the last of several with one
      // id wins.
      for (const auto& [id, is_date] : custom)
        if (id == format) date = is_date;
      dates.push_back(date);
    }
  }
  return dates;
}

std::expected<void, Error> read_cells(std::string_view part, const std::vector<bool>& dates, Workbook& book,
                                      std::uint32_t shared, CellGrid& grid) {
  Records records(part);
  Record r;
  bool in_data = false;
  std::uint64_t row = 0;
  while (records.next(r)) {
    if (r.type == kBeginSheetData) in_data = true;
    if (r.type == kEndSheetData) in_data = false;
    if (!in_data) continue;
    Reader data(r.data);
    if (r.type == kRowHeader) {
      std::uint32_t rw = 0;
      // Cells carry only a column and take the row of the last header read, which makes the order
      // of the records matter.
      if (data.u32(rw)) row = rw;
      continue;
    }
    if (r.type < kCellBlank || r.type > kFormulaError) continue;
    std::uint32_t col = 0, style = 0;
    if (!data.u32(col) || !data.u32(style)) continue;
    // Only the low 24 bits are the format index; with the top byte left in, the lookup in `dates`
    // could miss.
    style &= 0xFFFFFF;
    const bool date = style < dates.size() && dates[style];
    // Stays empty for a blank, a field cut short or a shared index out of range; such a cell is
    // not put in the grid and does not widen the used range.
    std::optional<Value> value;
    switch (r.type) {
      case kCellRk: {
        std::uint32_t rk = 0;
        if (data.u32(rk)) value = date ? Value::no_text() : rk_value(rk);
        break;
      }
      case kCellReal:
      case kFormulaNumber: {
        double d = 0;
        if (data.f64(d)) value = date ? Value::no_text() : Value::number(d);
        break;
      }
      case kCellString:
      case kFormulaString: {
        std::string s;
        if (data.wide_string(s)) {
          if (grid.full()) {
            value = Value::no_text();  // not kept: only its column counts
            break;
          }
          if (book.strings.size() >= kMaxStrings) return std::unexpected(Error::extract(too_many_strings()));
          book.strings.push_back(std::move(s));
          value = Value::text(static_cast<std::uint32_t>(book.strings.size() - 1));
        }
        break;
      }
      case kCellSharedString: {
        std::uint32_t index = 0;
        // `shared` is the count of shared strings alone, so an index past them cannot land on a
        // cell string appended to the same list.
        if (data.u32(index) && index < shared) value = Value::text(index);
        break;
      }
      case kCellError:
      case kCellBool:
      case kFormulaBool:
      case kFormulaError: value = Value::no_text(); break;
      default: break;  // a formatted blank
    }
    if (value) grid.put(row, col, *value);
  }
  return {};
}

}  // namespace

Opened read_xlsb(const package::Zip& zip, package::Budget& budget, CellRoom& room) {
  auto main = main_part(zip, budget, "xl/workbook.bin");
  if (!main) return std::unexpected(std::move(main.error()));
  const std::string workbook = std::move(*main);
  // An empty result here and below lets the caller go on to read_ods.
  if (!workbook.ends_with(".bin")) return std::nullopt;
  auto bytes = read_binary(zip, workbook, budget);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  struct Entry {
    std::string name, rel;
  };
  std::vector<Entry> entries;
  {
    Records records(**bytes);
    Record r;
    if (!records.next(r) || r.type != kBeginBook) return std::nullopt;
    while (records.next(r)) {
      if (r.type != kBundleSheet) continue;
      Reader data(r.data);
      Entry e;
      if (data.skip(8) && data.wide_string(e.rel, true) && data.wide_string(e.name)) entries.push_back(std::move(e));
    }
  }
  auto rels = relations(zip, workbook, budget);
  if (!rels) return std::unexpected(std::move(rels.error()));

  Workbook book;
  if (const auto* rel = find_relation_type(*rels, "/sharedStrings")) {
    auto part = read_binary(zip, rel->target, budget);
    if (!part) return std::unexpected(std::move(part.error()));
    if (*part) {
      Records records(**part);
      Record r;
      while (records.next(r)) {
        if (r.type != kSharedStringItem) continue;
        if (book.strings.size() >= kMaxStrings) return std::unexpected(Error::extract(too_many_strings()));
        Reader data(r.data);
        std::uint8_t flags = 0;
        std::string s;
        // An item that cannot be read becomes an empty string rather than being dropped, since
        // cells refer to items by position.
        if (!data.u8(flags) || !data.wide_string(s)) s.clear();
        book.strings.push_back(std::move(s));
      }
    }
  }
  // Left empty without a readable styles part; then no cell counts as a date and numbers are
  // written as numbers.
  std::vector<bool> dates;
  if (const auto* rel = find_relation_type(*rels, "/styles")) {
    auto part = read_binary(zip, rel->target, budget);
    if (!part) return std::unexpected(std::move(part.error()));
    if (*part) dates = date_formats(**part);
  }
  // Taken before any sheet is read, as read_cells appends its own strings to the same list.
  // kMaxStrings keeps the count within 32 bits.
  const auto shared = static_cast<std::uint32_t>(book.strings.size());
  for (const auto& e : entries) {
    // The text is full: the sheets after this one would not be written.
    if (room.spent()) break;
    const auto* rel = find_relation(*rels, e.rel);
    if (!rel || !rel->type.ends_with("/worksheet")) continue;
    auto part = read_binary(zip, rel->target, budget);
    if (!part) return std::unexpected(std::move(part.error()));
    if (!*part) continue;  // a sheet that cannot be read is left out
    CellGrid grid(room);
    auto read = read_cells(**part, dates, book, shared, grid);
    if (!read) return std::unexpected(std::move(read.error()));
    book.sheets.push_back(grid.take(e.name));
  }
  return book;
}

}  // namespace korvelith_agent::tools::extract::sheet
