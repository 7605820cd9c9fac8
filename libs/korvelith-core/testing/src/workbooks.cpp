/*
 * Builds small spreadsheet files in memory from one description of sheets and cells, in three
 * formats: xlsx, ods and xlsb. The two Excel formats first collect the texts into a shared table
 * and let cells refer to it by number, and they use the same package layout and relation ids; one
 * writes XML parts, the other binary records. The ods writer puts everything into one XML part,
 * where a cell's position follows from counting. Each function ends by handing its parts to
 * zip_package. Rows and columns are counted from zero in the description.
 */
#include "korvelith_testing/workbooks.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "korvelith_testing/documents.hpp"

namespace korvelith_testing {

namespace {

using Kind = WorkbookCell::Kind;

// Single quotes can stay as they are, since the attributes written here are in double quotes. The
// input is read once, so an ampersand that belongs to an escape just written is not escaped again.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every text once, in the order first met.
std::map<std::string, unsigned> shared_strings(const std::vector<WorkbookSheet>& sheets, std::vector<std::string>& list) {
  // The number of a text is its position in list: emplace gets the size before the push, and a
  // text already known is neither inserted nor pushed. The texts a, b, a give a = 0 and b = 1.
  std::map<std::string, unsigned> index;
  for (const auto& s : sheets)
    for (const auto& row : s.rows)
      for (const auto& c : row)
        if (c.kind == Kind::Text && index.emplace(c.text, list.size()).second) list.push_back(c.text);
  // The far cell's text is entered whatever the cell's kind, because the Excel writers put that
  // cell out as text in each case.
  for (const auto& s : sheets)
    if (s.far && index.emplace(s.far->cell.text, list.size()).second) list.push_back(s.far->cell.text);
  return index;
}

const std::string kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string package_rels(const std::string& workbook) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type=")" + kRels + R"(/officeDocument" Target=")" + workbook + R"("/></Relationships>)";
}

// The ids must agree with the sheet lists in the workbook parts: rId1 leads to worksheets/sheet1
// and so on. The ids of the texts and the styles end in letters, so they cannot clash with a
// sheet's.
std::string workbook_rels(size_t sheets, const std::string& ext) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (size_t i = 0; i < sheets; ++i)
    out += fmt::format(R"(<Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.{}"/>)", i + 1, kRels,
                       i + 1, ext);
  out += fmt::format(R"(<Relationship Id="rIdS" Type="{}/sharedStrings" Target="sharedStrings.{}"/>)", kRels, ext);
  out += fmt::format(R"(<Relationship Id="rIdT" Type="{}/styles" Target="styles.{}"/>)", kRels, ext);
  return out + "</Relationships>";
}

// ---- binary records ----

class RecordWriter {
 public:
  // A record is its type, the number of data bytes, then the data. Returning the writer lets
  // records be chained in the order they are written.
  RecordWriter& record(std::uint32_t type, const std::string& data = {}) {
    varint(type);
    varint(static_cast<std::uint32_t>(data.size()));
    out_ += data;
    return *this;
  }
  // Moves the bytes out, so a writer is finished after this call and is not used again.
  std::string take() { return std::move(out_); }

 private:
  void varint(std::uint32_t v) {
    // Seven bits go into each byte, lowest first, and the high bit says that more follow: 156
    // becomes 9C 01, while 19 is the single byte 13, all in hex. The test comes last so that zero
    // still gives one byte, which record type 0 and empty data rely on.
    do {
      const auto b = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
      out_.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
  }
  std::string out_;
};

// Copies the value as it lies in memory, so the order is little-endian on a little-endian host. A
// 32-bit 1 gives 01 00 00 00. The template argument sets the width of the field.
template <typename T>
std::string le(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

// The prefix counts characters, not bytes, and each character takes two bytes: ab gives 02 00 00
// 00 61 00 62 00. A character outside ASCII would be split into its UTF-8 bytes and counted too
// high.
std::string wide(const std::string& utf8) {
  // The tests' texts are ASCII.
  std::string s = le<std::uint32_t>(static_cast<std::uint32_t>(utf8.size()));
  for (char c : utf8) {
    s.push_back(c);
    s.push_back('\0');
  }
  return s;
}

}  // namespace

// Letters have no zero digit, so each step works on n - 1. Column 0 is A, 25 is Z and 26 is AA.
// For column 27, n is 28: 27 % 26 = 1 gives B, then n = 27 / 26 = 1 gives A in front, so AB.
std::string column_name(unsigned col) {
  std::string name;
  for (unsigned n = col + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

std::string xlsx_workbook(const std::vector<WorkbookSheet>& sheets) {
  std::vector<std::string> strings;
  const auto index = shared_strings(sheets, strings);
  std::vector<std::string> parts;
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r=")" + kRels + R"("><sheets>)";
  // The third number is the relation id, which has to match the one workbook_rels writes for the
  // same sheet.
  for (size_t i = 0; i < sheets.size(); ++i)
    workbook += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", xml_escape(sheets[i].name), i + 1, i + 1);
  workbook += "</sheets></workbook>";
  std::string sst = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // The entries carry no number of their own: cells find them by position, so the order of strings
  // must not change here.
  for (const auto& s : strings) sst += "<si><t>" + xml_escape(s) + "</t></si>";
  sst += "</sst>";
  // Cells refer to these formats by position. Position 0 is general and applies to cells without
  // an s attribute; position 1 is the built-in date format 14.
  const std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  for (const auto& sheet : sheets) {
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      // The file counts rows from one: with first_row 2, the first row of the sheet is written as
      // 3.
      const unsigned row = sheet.first_row + static_cast<unsigned>(r) + 1;
      xml += fmt::format(R"(<row r="{}">)", row);
      for (size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto& cell = sheet.rows[r][c];
        const std::string ref = column_name(sheet.first_col + static_cast<unsigned>(c)) + std::to_string(row);
        switch (cell.kind) {
          // Nothing is written for an empty cell. The gap does no harm, because each cell carries
          // its own reference.
          case Kind::None: break;
          case Kind::Number: xml += fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, cell.number); break;
          // The value is the text's number in the shared table. at() would throw for an unknown
          // text, but shared_strings has entered the text of each Text cell.
          case Kind::Text: xml += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, index.at(cell.text)); break;
          // A Bool cell stands for true in all three formats; no value is taken from the cell.
          case Kind::Bool: xml += fmt::format(R"(<c r="{}" t="b"><v>1</v></c>)", ref); break;
          // A date is stored as a plain serial number, and only the style tells a reader to treat
          // it as a date.
          case Kind::Date: xml += fmt::format(R"(<c r="{}" s="1"><v>{}</v></c>)", ref, cell.number); break;
          case Kind::Error: xml += fmt::format(R"(<c r="{}" t="e"><f>1/0</f><v>#DIV/0!</v></c>)", ref); break;
        }
      }
      xml += "</row>";
    }
    // Rows must come in ascending order, so the far row has to lie below the last of the ordinary
    // rows.
    if (sheet.far)
      xml += fmt::format(R"(<row r="{0}"><c r="{1}{0}" t="s"><v>{2}</v></c></row>)", sheet.far->row + 1,
                         column_name(sheet.far->col), index.at(sheet.far->cell.text));
    // A broken sheet lacks the closing tag of its data, so its XML is not well-formed while the
    // rest of the package stays intact.
    parts.push_back(sheet.broken ? xml + "</worksheet>" : xml + "</sheetData></worksheet>");
  }
  const std::string rels = package_rels("xl/workbook.xml");
  const std::string book_rels = workbook_rels(sheets.size(), "xml");
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"},
                                {"_rels/.rels", rels},
                                {"xl/workbook.xml", workbook},
                                {"xl/_rels/workbook.xml.rels", book_rels},
                                {"xl/sharedStrings.xml", sst},
                                {"xl/styles.xml", styles}};
  // The names are complete before entries is extended, and they live until zip_package returns, as
  // the parts do. This also holds up if an entry merely refers to its strings.
  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) names.push_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1));
  for (size_t i = 0; i < parts.size(); ++i) entries.push_back({names[i], parts[i]});
  return zip_package(entries);
}

std::string ods_workbook(const std::vector<WorkbookSheet>& sheets) {
  std::string content =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" )"
      R"(xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2"><office:body><office:spreadsheet>)";
  // Cells have no references here, so each row and column that is skipped must be written as an
  // empty one, mostly by means of a repeat count. The count has to be positive, hence the tests
  // for zero before the leading gaps.
  for (const auto& sheet : sheets) {
    content += fmt::format(R"(<table:table table:name="{}">)", xml_escape(sheet.name));
    if (sheet.first_row > 0)
      content += fmt::format(R"(<table:table-row table:number-rows-repeated="{}"><table:table-cell/></table:table-row>)",
                             sheet.first_row);
    for (const auto& row : sheet.rows) {
      content += "<table:table-row>";
      if (sheet.first_col > 0)
        content += fmt::format(R"(<table:table-cell table:number-columns-repeated="{}"/>)", sheet.first_col);
      for (const auto& cell : row) {
        switch (cell.kind) {
          // Unlike in the Excel formats, an empty cell must be written, or the cells after it
          // would move one column to the left.
          case Kind::None: content += "<table:table-cell/>"; break;
          case Kind::Number:
            content += fmt::format(R"(<table:table-cell office:value-type="float" office:value="{}"><text:p>{}</text:p></table:table-cell>)",
                                   cell.number, cell.number);
            break;
          case Kind::Text:
            content += R"(<table:table-cell office:value-type="string"><text:p>)" + xml_escape(cell.text) +
                       "</text:p></table:table-cell>";
            break;
          case Kind::Bool:
            content += R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>)";
            break;
          case Kind::Date:
            // The date is fixed and does not come from cell.number, which the Excel formats do
            // write. The formats agree when the cell holds 45352, the serial number of 2024-03-01.
            content += R"(<table:table-cell office:value-type="date" office:date-value="2024-03-01"><text:p>03/01/24</text:p></table:table-cell>)";
            break;
          case Kind::Error:
            content += R"(<table:table-cell table:formula="of:=1/0" office:string-value="" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>)";
            break;
        }
      }
      content += "</table:table-row>";
    }
    if (sheet.far) {
      // The number of empty rows between the ordinary rows and the far one. With first_row 2,
      // three rows and the far cell in row 10, rows 2 to 4 are used and 10 - 2 - 3 = 5 empty rows
      // follow. The far row must not lie above the end of the ordinary rows, since the subtraction
      // is unsigned and would wrap.
      const unsigned below = sheet.far->row - sheet.first_row - static_cast<unsigned>(sheet.rows.size());
      if (below > 0)
        content += fmt::format(R"(<table:table-row table:number-rows-repeated="{}"><table:table-cell/></table:table-row>)", below);
      content += fmt::format(R"(<table:table-row><table:table-cell table:number-columns-repeated="{}"/>)"
                             R"(<table:table-cell office:value-type="string"><text:p>{}</text:p></table:table-cell></table:table-row>)",
                             sheet.far->col, xml_escape(sheet.far->cell.text));
    }
    // What an office suite writes after the last used row: many empty rows, never expanded.
    content += R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)";
    content += "</table:table>";
  }
  content += "</office:spreadsheet></office:body></office:document-content>";
  // The mimetype comes first and uncompressed, so that programs can recognise the format from the
  // first bytes of the package.
  return zip_package({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", ZipEntry::Method::Store},
                      {"content.xml", content}});
}

std::string xlsb_workbook(const std::vector<WorkbookSheet>& sheets) {
  std::vector<std::string> strings;
  const auto index = shared_strings(sheets, strings);

  RecordWriter book;
  book.record(131).record(143);  // workbook, sheet list
  // Each sheet gets its number counted from one, its relation id and its name. The relation id
  // must match workbook_rels, as in the xlsx writer. Names need no escaping in binary records.
  for (size_t i = 0; i < sheets.size(); ++i)
    book.record(156, le<std::uint32_t>(0) + le<std::uint32_t>(static_cast<std::uint32_t>(i + 1)) +
                         wide(fmt::format("rId{}", i + 1)) + wide(sheets[i].name));
  book.record(144).record(132);

  RecordWriter sst;
  // Both counts are the number of distinct texts, not of the cells that use them.
  sst.record(159, le<std::uint32_t>(static_cast<std::uint32_t>(strings.size())) +
                      le<std::uint32_t>(static_cast<std::uint32_t>(strings.size())));
  // Written in list order, because cells refer to these records by position. One zero byte
  // precedes each text.
  for (const auto& s : strings) sst.record(19, std::string(1, '\0') + wide(s));
  sst.record(160);

  // Two cell formats: general, and a date (built-in format 14).
  RecordWriter styles;
  styles.record(278).record(617, le<std::uint32_t>(2));
  // The order sets the positions: general becomes 0 and the date becomes 1, the numbers that the
  // cells below put into their style field.
  for (std::uint16_t format : {std::uint16_t{0}, std::uint16_t{14}})
    styles.record(47, le<std::uint16_t>(0xFFFF) + le<std::uint16_t>(format) + std::string(12, '\0'));
  styles.record(618).record(279);

  std::vector<std::string> parts;
  for (const auto& sheet : sheets) {
    RecordWriter w;
    w.record(129).record(145);
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      // The binary format counts rows from zero, so there is no + 1 here as there is in the xlsx
      // writer.
      const auto row = static_cast<std::uint32_t>(sheet.first_row + r);
      w.record(0, le<std::uint32_t>(row) + std::string(13, '\0'));
      for (size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto& cell = sheet.rows[r][c];
        // The cell records hold no row; they belong to the row record before them. Each begins
        // with its column and its style, four bytes each.
        const std::string at = le<std::uint32_t>(static_cast<std::uint32_t>(sheet.first_col + c));
        const std::string general = le<std::uint32_t>(0), dated = le<std::uint32_t>(1);
        switch (cell.kind) {
          case Kind::None: break;
          case Kind::Number:
            // Whole numbers of small size go into four bytes: the value moves up two bits, and bit
            // 1 marks it as an integer, so 5 becomes 5 * 4 + 2 = 22. The limit of 2^29 keeps the
            // value within the 30 bits that remain, sign included. Others, such as 1.5, are
            // written as a double of eight bytes.
            if (cell.number == std::floor(cell.number) && std::fabs(cell.number) < (1 << 29)) {
              const auto rk = (static_cast<std::uint32_t>(static_cast<std::int32_t>(cell.number)) << 2) | 2u;
              w.record(2, at + general + le<std::uint32_t>(rk));
            } else {
              w.record(5, at + general + le<double>(cell.number));
            }
            break;
          case Kind::Text: w.record(7, at + general + le<std::uint32_t>(index.at(cell.text))); break;
          case Kind::Bool: w.record(4, at + general + std::string(1, '\1')); break;
          case Kind::Date: w.record(5, at + dated + le<double>(cell.number)); break;
          // Code 7 is the division by zero error, the same one the other two formats show.
          case Kind::Error: w.record(3, at + general + std::string(1, '\x07')); break;
        }
      }
    }
    // As in the xlsx writer, the far row must lie below the ordinary rows to keep the rows
    // ascending. Its cell refers to the shared text with the general style.
    if (sheet.far) {
      w.record(0, le<std::uint32_t>(sheet.far->row) + std::string(13, '\0'));
      w.record(7, le<std::uint32_t>(sheet.far->col) + le<std::uint32_t>(0) + le<std::uint32_t>(index.at(sheet.far->cell.text)));
    }
    w.record(146).record(130);
    // Broken sheets are added too, so that position i in parts always belongs to sheet i.
    parts.push_back(w.take());
  }

  const std::string rels = package_rels("xl/workbook.bin");
  const std::string book_rels = workbook_rels(sheets.size(), "bin");
  const std::string book_bin = book.take(), sst_bin = sst.take(), styles_bin = styles.take();
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"},
                                {"_rels/.rels", rels},
                                {"xl/workbook.bin", book_bin},
                                {"xl/_rels/workbook.bin.rels", book_rels},
                                {"xl/sharedStrings.bin", sst_bin},
                                {"xl/styles.bin", styles_bin}};
  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) names.push_back(fmt::format("xl/worksheets/sheet{}.bin", i + 1));
  // A broken sheet stays in the sheet list and the relations, but its part is left out, so the
  // relation leads nowhere. The other sheets keep their numbers: if the second of three is broken,
  // sheet1.bin and sheet3.bin are written.
  for (size_t i = 0; i < parts.size(); ++i)
    if (!sheets[i].broken) entries.push_back({names[i], parts[i]});
  return zip_package(entries);
}

}  // namespace korvelith_testing
