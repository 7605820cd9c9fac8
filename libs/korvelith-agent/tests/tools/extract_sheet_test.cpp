// Workbook text: the same sheets written by the tests as xlsx, ods and xlsb, files an
// office suite writes (xls among them), and workbooks that describe far more cells than
// they hold.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/documents.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/workbooks.hpp"

namespace fs = std::filesystem;
using namespace korvelith_agent::tools::extract;
using namespace korvelith_testing;

namespace {

using Writer = std::function<std::string(const std::vector<WorkbookSheet>&)>;
// The name labels failures and also serves as the file extension where a test writes the book to
// disk.
struct Format {
  const char* name;
  Writer write;
};
// The old binary xls has no writer here; its files come from LibreOffice in the tests further
// down.
const std::vector<Format> kFormats{{"xlsx", xlsx_workbook}, {"ods", ods_workbook}, {"xlsb", xlsb_workbook}};

// Puts an error into the same string as a text, marked "ERR ", so that one column of a table can
// hold either outcome.
std::string text_or_error(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().message(); }

}  // namespace

TEST(SpreadsheetText, LayoutAndCellTextsInEveryFormat) {
  const WorkbookSheet sales{"Sales", {{txt("Product"), txt("Price")}, {txt("Tea"), num(2.5)}}};
  struct Case {
    const char* name;
    std::vector<WorkbookSheet> sheets;
    std::string text;
  };
  // A sheet is a heading line and then its rows, with tabs between fields, and two empty lines
  // stand between sheets. Every row is padded to the width of the used range: in Stock that is
  // three columns, so the row holding only 4 becomes "4" and two tabs. A sheet without cells still
  // gives its heading. Numbers are written out without an exponent, 1e21 as a 1 with 21 zeros.
  const std::vector<Case> cases{
      {"one sheet", {sales}, "# Sales\nProduct\tPrice\nTea\t2.5\n"},
      {"a second sheet and an empty one",
       {sales, {"Stock", {{num(1), none(), num(3)}, {num(4)}}}, {"Void", {}}},
       "# Sales\nProduct\tPrice\nTea\t2.5\n\n\n# Stock\n1\t\t3\n4\t\t\n\n\n# Void\n"},
      {"numbers as stored", {{"N", {{num(42), num(1.0 / 3), num(2), num(0.1), num(1e21), num(-7)}}}},
       "# N\n42\t0.3333333333333333\t2\t0.1\t1000000000000000000000\t-7\n"},
      {"dates, booleans and errors are empty fields", {{"D", {{txt("a"), date(45352), yes(), div0(), txt("b")}}}},
       "# D\na\t\t\t\tb\n"},
      {"the used range starts at its first cell", {{"R", {{txt("x"), none()}, {none(), txt("y")}}, 3, 2}},
       "# R\nx\t\n\ty\n"},
      {"empty rows inside the range are kept", {{"G", {{num(1)}, {}, {none(), num(2)}}}}, "# G\n1\t\n\t\n\t2\n"},
  };
  for (const auto& f : kFormats) {
    for (const auto& c : cases) {
      // The expected text does not depend on the format, so each of the six cases runs through all
      // three writers.
      EXPECT_EQ(text_or_error(extract_spreadsheet(f.write(c.sheets))), c.text) << f.name << ": " << c.name;
    }
  }
}

TEST(SpreadsheetText, SheetOrderFormatDetectionAndTheDocumentEntry) {
  // The tabs are deliberately not in alphabetical order, to tell the order of the workbook from
  // the order of the names.
  const std::vector<WorkbookSheet> tabs{{"Zeta", {{txt("z")}}}, {"Alpha", {{txt("a")}}}};
  EXPECT_EQ(text_or_error(extract_spreadsheet(xlsx_workbook(tabs))), "# Zeta\nz\n\n\n# Alpha\na\n");
  EXPECT_EQ(text_or_error(extract_spreadsheet(xlsb_workbook(tabs))), "# Zeta\nz\n\n\n# Alpha\na\n");
  // From an OpenDocument file the sheets come out by name, so Alpha is first although it was
  // written second.
  EXPECT_EQ(text_or_error(extract_spreadsheet(ods_workbook(tabs))), "# Alpha\na\n\n\n# Zeta\nz\n");

  TempDir dir;
  // The content decides, not the name: an OpenDocument file named .xls, an xlsx named .ods.
  write_file(dir / "book.xls", ods_workbook(tabs));
  write_file(dir / "book.ods", xlsx_workbook(tabs));
  // Neither file has a fallback through its name: this one is plain text, and the next is a valid
  // ZIP package without a workbook in it. Both end in the same detection error.
  write_file(dir / "notes.xlsx", "Product,Price\nTea,2.5\n");
  write_file(dir / "word.xlsx", docx_package({"not a workbook"}));
  for (auto [name, want] : {std::pair{"book.xls", "# Alpha\na\n\n\n# Zeta\nz\n"}, {"book.ods", "# Zeta\nz\n\n\n# Alpha\na\n"},
                            {"notes.xlsx", "ERR could not extract text: Cannot detect file format"},
                            {"word.xlsx", "ERR could not extract text: Cannot detect file format"}}) {
    auto r = extract_document_blocking(dir / name);
    const std::string got = r ? r->text : "ERR " + r.error().message();
    EXPECT_EQ(got, want) << name;
    if (r) {
      // The kind stands for spreadsheets of any format, so the book with OpenDocument content
      // reports Xlsx as well.
      EXPECT_EQ(r->kind, DocKind::Xlsx) << name;
    }
  }
  // A sheet that cannot be read is left out; the others stay.
  WorkbookSheet bad{"Bad", {{txt("b")}}};
  // The broken sheet loses its heading and its separator too, so Good and Last are divided by a
  // single gap. Only xlsx and xlsb are tried, as they keep each sheet in a part of its own while
  // ods has all of them in content.xml.
  bad.broken = true;
  const std::vector<WorkbookSheet> with_bad{{"Good", {{txt("g")}}}, bad, {"Last", {{num(3)}}}};
  EXPECT_EQ(text_or_error(extract_spreadsheet(xlsx_workbook(with_bad))), "# Good\ng\n\n\n# Last\n3\n");
  EXPECT_EQ(text_or_error(extract_spreadsheet(xlsb_workbook(with_bad))), "# Good\ng\n\n\n# Last\n3\n");
}

TEST(SpreadsheetText, AHugeDescribedRangeStopsAtTheTextLimit) {
  // One cell at A1 and one at XFD1048576: 17 billion cells in a few hundred bytes, and
  // full-width rows of tabs if they were all written.
  WorkbookSheet corners{"Big", {{txt("first")}}};
  // Both indexes count from zero, so 1,048,575 and 16,383 are row 1048576 and column XFD, the last
  // ones of a sheet.
  corners.far = WorkbookSheet::Placed{1'048'575, 16'383, txt("last")};
  for (const auto& f : kFormats) {
    const std::string book = f.write({corners});
    EXPECT_LT(book.size(), 4000u) << f.name;
    TempDir dir;
    const fs::path path = write_file(dir / fmt::format("corners.{}", f.name), book);
    // The child may use 1 GiB. A reader that built the whole range would fail there and turn the
    // result false without harming the test program. Only a bool comes back, so every check on the
    // text is made inside.
    const bool cut = korvelith_testing::in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
      auto r = extract_document_blocking(path);
      return r && r->truncated && r->text.size() <= 262'144 && r->text.starts_with("# Big\nfirst\t\t\t");
    });
    EXPECT_TRUE(cut) << f.name;
    // The heading with its newline takes 6 characters and "first" another 5, which leaves 9 tabs
    // up to the limit of 20.
    auto small = extract_document_blocking(path, 20);
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_EQ(small->text, "# Big\nfirst" + std::string(9, '\t')) << f.name;
    EXPECT_TRUE(small->truncated);
  }
  // A value an OpenDocument file repeats over a million rows and a thousand columns.
  const std::string repeated = korvelith_testing::zip_package(
      {{"content.xml",
        R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
        R"(<table:table table:name="R"><table:table-row table:number-rows-repeated="1048576">)"
        R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="7"/>)"
        R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)"}});
  // "# R" with its newline is 4 characters and three fields with their tabs are 6, together the
  // limit of 10. The result may be one character longer, which shows that there was more.
  auto r = extract_spreadsheet(repeated, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->substr(0, 10), "# R\n7\t7\t7\t");
  EXPECT_LE(r->size(), 11u);
}

// Files as an office suite writes them: LibreOffice converts one flat OpenDocument source
// to xls, xlsx and ods, once per run, with a profile of its own. (It writes 15 significant
// digits into its XML formats, so 1/3 is not among the values.)
TEST(SpreadsheetText, FilesWrittenByAnOfficeSuiteAgree) {
  TempDir dir;
  // The attributes carry the typed value and the second argument what a user sees. They can
  // differ: 1e+21 is shown as 1E+21, but the text expected below has all its digits.
  auto cell = [](const std::string& attrs, const std::string& shown) {
    return "<table:table-cell " + attrs + "><text:p>" + shown + "</text:p></table:table-cell>";
  };
  const std::string rows =
      "<table:table-row>" + cell(R"(office:value-type="string")", "Product") + cell(R"(office:value-type="string")", "Price") +
      cell(R"(office:value-type="string")", "Count") + "</table:table-row><table:table-row>" +
      cell(R"(office:value-type="string")", "Tea") + cell(R"(office:value-type="float" office:value="2.5")", "2.5") +
      cell(R"(office:value-type="float" office:value="42")", "42") + "</table:table-row><table:table-row>" +
      cell(R"(office:value-type="string")", "Third") + cell(R"(office:value-type="float" office:value="0.1")", "0.1") +
      cell(R"(office:value-type="float" office:value="1e+21")", "1E+21") + "</table:table-row><table:table-row>" +
      cell(R"(table:formula="of:=1=1" office:value-type="boolean" office:boolean-value="true")", "TRUE") +
      cell(R"(table:formula="of:=1/0")", "#DIV/0!") +
      cell(R"(table:style-name="ce1" office:value-type="date" office:date-value="2024-03-01")", "2024-03-01") +
      "</table:table-row>";
  auto table = [&](const std::string& name, const std::string& body) {
    return R"(<table:table table:name=")" + name + R"(">)" + body + "</table:table>";
  };
  // xls and xlsx store a date as a number that only its format marks as a date. The style ce1 with
  // the date format N1 makes the suite write such a cell, and the reader has to tell it from a
  // plain number.
  write_file(dir / "book.fods",
             R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
             R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
             R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" )"
             R"(xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" )"
             R"(office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:automatic-styles>)"
             R"(<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text>)"
             R"(<number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>)"
             R"(<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/></office:automatic-styles>)"
             R"(<office:body><office:spreadsheet>)" +
                 table("Zeta", rows) + table("Alpha", "<table:table-row>" + cell(R"(office:value-type="string")", "first tab") + "</table:table-row>") +
                 "</office:spreadsheet></office:body></office:document>");
  // With a profile inside the temporary directory the run depends neither on the user's settings
  // nor on another LibreOffice that is already open.
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  for (const char* format : {"xls", "xlsx", "ods"}) {
    auto r = korvelith_testing::run_program("/usr/bin/soffice", {"--headless", "--norestore", profile, "--convert-to", format,
                                                                  "--outdir", (dir / "out").string(), (dir / "book.fods").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // A boolean, an error and a date in the last row: empty fields in every format.
  const std::string zeta =
      "# Zeta\nProduct\tPrice\tCount\nTea\t2.5\t42\nThird\t0.1\t1000000000000000000000\n\t\t\n";
  const std::string alpha = "# Alpha\nfirst tab\n";
  // Zeta is the first tab of the source. The xlsx keeps that order, while xls and ods come out by
  // name. Each sheet's text already ends in a newline, so the two added here make the usual gap.
  for (auto [name, want] : {std::pair{"book.xls", alpha + "\n\n" + zeta}, {"book.ods", alpha + "\n\n" + zeta},
                            {"book.xlsx", zeta + "\n\n" + alpha}}) {
    auto r = extract_document_blocking(dir / "out" / name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->text, want) << name;
  }
}

// FreeXL allocates every cell a sheet declares: 256 MiB for each sheet of 65,536 rows by
// 256 columns, however few cells it holds. It runs in a helper under a memory limit of
// its own, so such a workbook costs the caller nothing.
TEST(SpreadsheetText, LegacyWorkbooksAreReadInAHelperUnderItsOwnLimits) {
  TempDir dir;
  // Builds sheets with one text in the first cell and one in the last. The rows are 1 + 65,534 + 1
  // = 65,536 and the columns 255 + 1 = 256, the largest sheet an xls can hold. The repeat counts
  // keep the source short.
  auto corners = [](int sheets) {
    std::string tables;
    for (int i = 0; i < sheets; ++i)
      tables += fmt::format(
          R"(<table:table table:name="S{}"><table:table-row><table:table-cell office:value-type="string"><text:p>first</text:p>)"
          R"(</table:table-cell></table:table-row><table:table-row table:number-rows-repeated="65534"><table:table-cell/></table:table-row>)"
          R"(<table:table-row><table:table-cell table:number-columns-repeated="255"/><table:table-cell office:value-type="string">)"
          R"(<text:p>last</text:p></table:table-cell></table:table-row></table:table>)",
          i);
    return R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
           R"(office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>)" +
           tables + "</office:spreadsheet></office:body></office:document>";
  };
  write_file(dir / "one.fods", corners(1));
  write_file(dir / "five.fods", corners(5));
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  // One start of LibreOffice converts both files.
  auto r = korvelith_testing::run_program("/usr/bin/soffice", {"--headless", "--norestore", profile, "--convert-to", "xls", "--outdir",
                                                                (dir / "out").string(), (dir / "one.fods").string(),
                                                                (dir / "five.fods").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The file is small although it describes five full sheets. Its size alone gives no hint of the
  // memory needed to read it.
  EXPECT_LT(fs::file_size(dir / "out/five.xls"), 20'000u);

  // RUSAGE_SELF leaves out child processes, so memory the helper takes does not count here. On
  // Linux ru_maxrss is the peak so far in KiB.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The heading with its newline and "first" are 5 characters each, and 30 tabs fill the limit of
  // 40.
  auto one = extract_document_blocking(dir / "out/one.xls", 40);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->text, "# S0\nfirst" + std::string(30, '\t'));
  EXPECT_TRUE(one->truncated);
  // Five sheets of 256 MiB are 1,280 MiB. The helper fails on that, and the caller then reports
  // what it reports for any file that no reader recognises.
  auto five = extract_document_blocking(dir / "out/five.xls");
  ASSERT_FALSE(five) << "five sheets of 256 MiB each pass the helper's limit";
  EXPECT_EQ(five.error().message(), "could not extract text: Cannot detect file format");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The bound is 128 MiB, half of what a single sheet takes, so reading even the small book inside
  // this process would show.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "KiB of peak memory the caller gained";

  // A helper that crashes leaves the other formats to try, and the caller goes on.
  const fs::path real = xls_helper();
  const fs::path crasher = write_file(dir / "crasher", "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(crasher, fs::perms::owner_all);
  set_xls_helper(crasher);
  // The same file was read without trouble above, so the error comes from the helper's crash
  // alone.
  EXPECT_EQ(text_or_error(extract_spreadsheet(korvelith_testing::read_file(dir / "out/one.xls"))),
            "ERR could not extract text: Cannot detect file format");
  set_xls_helper(real);
  // Shows that the real helper is in place again and that the crash left nothing behind in the
  // caller.
  EXPECT_TRUE(extract_spreadsheet(korvelith_testing::read_file(dir / "out/one.xls"), 10).has_value());
}

TEST(SpreadsheetText, TheInflateBudgetCoversEveryPartOfAWorkbook) {
  // Five sheets of 60 MiB of blanks each: every part under its own cap, together over the
  // budget of the file, in a package of a few kilobytes.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string workbook = R"(<workbook xmlns:r=")" + rel + R"("><sheets>)";
  std::string rels = "<Relationships>";
  // A sheet is found in two steps: the workbook names a relationship id, and the relationship
  // names the part. Both lists therefore use the same number.
  for (int i = 1; i <= 5; ++i) {
    workbook += fmt::format(R"(<sheet name="S{0}" sheetId="{0}" r:id="rId{0}"/>)", i);
    rels += fmt::format(R"(<Relationship Id="rId{0}" Type="{1}/worksheet" Target="worksheets/sheet{0}.xml"/>)", i, rel);
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  // One part inflates to a little over 60 MiB. Four of them make 240 MiB and still fit the budget
  // of 256 MiB, so it is the fifth that goes over.
  const std::string blank = "<worksheet><sheetData>" + std::string(60 << 20, ' ') + "</sheetData></worksheet>";
  std::vector<ZipEntry> entries{{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}};
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) names.push_back(fmt::format("xl/worksheets/sheet{}.xml", i));
  // Bzip2 shrinks long runs of one character so far that some 300 MiB fit into less than 10 KB.
  for (const auto& name : names) entries.push_back({name, blank, ZipEntry::Method::Bzip2});
  const std::string book = zip_package(entries);
  EXPECT_LT(book.size(), 10'000u);
  const bool stopped = in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
    // The sheets hold no cells and give almost no text, so the text limit cannot end the reading
    // early. The budget has to, and it gives an error rather than a shortened text.
    auto r = extract_spreadsheet(book);
    return !r && r.error().message() == "could not extract text: the document inflates to more than 256 MiB";
  });
  EXPECT_TRUE(stopped);
}

namespace {

// The whole size is reserved first, as some callers build strings of tens of megabytes.
std::string repeat(std::string_view s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Binary workbook records: a type and a size as 7-bit groups, then the data.
std::string xlsb_record(std::uint32_t type, const std::string& data = {}) {
  std::string out;
  for (std::uint32_t v : {type, static_cast<std::uint32_t>(data.size())}) {
    // The lowest 7 bits go first, and the high bit of a byte says that another one follows. Type
    // 145 is 0x91: its low bits 0x11 are written as 0x91 because 1 is left over, then comes 0x01.
    // The loop runs at least once, so a size of 0 still gets its byte.
    do {
      const auto b = static_cast<char>(v & 0x7F);
      v >>= 7;
      out.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
  }
  return out + data;
}
// Copies the number as it lies in memory, so the result is little-endian on a little-endian
// machine.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

TEST(SpreadsheetText, ElementsNestedDeeperThanAThousandLevelsAreRefused) {
  // The element around the nested ones counts as a level too: 999 inside a root make exactly 1,000
  // and pass, 1,000 make 1,001 and are refused.
  auto nested = [](size_t levels) { return repeat("<a>", levels) + repeat("</a>", levels); };
  const std::string refused = "ERR could not extract text: elements nested deeper than 1000 levels";
  const std::vector<WorkbookSheet> one{{"S", {{num(1)}}}};
  struct Case {
    const char* name;
    std::string book;
    std::string text;
  };
  // with_entries swaps single parts of a valid book, so everything else in it stays readable. The
  // sheet at the limit has no cells left and gives only its heading. The limit also has to hold
  // for the relationship parts, which are parsed before any sheet.
  const std::vector<Case> cases{
      {"xlsx sheet at the limit",
       with_entries(xlsx_workbook(one), {{"xl/worksheets/sheet1.xml", "<worksheet>" + nested(999) + "</worksheet>"}}), "# S\n"},
      {"xlsx sheet", with_entries(xlsx_workbook(one), {{"xl/worksheets/sheet1.xml", "<worksheet>" + nested(1000) + "</worksheet>"}}),
       refused},
      {"package relationships", with_entries(xlsx_workbook(one), {{"_rels/.rels", "<Relationships>" + nested(1000) + "</Relationships>"}}),
       refused},
      {"xlsb relationships",
       with_entries(xlsb_workbook(one), {{"xl/_rels/workbook.bin.rels", "<Relationships>" + nested(1000) + "</Relationships>"}}), refused},
      {"ods content", with_entries(ods_workbook(one), {{"content.xml", "<office:document-content>" + nested(1000) + "</office:document-content>"}}),
       refused},
  };
  for (const auto& c : cases) EXPECT_EQ(text_or_error(extract_spreadsheet(c.book)), c.text) << c.name;
}

TEST(SpreadsheetText, TextUpToTheLimitIsTheSameWhateverIsKept) {
  // The last row of S1 is wider and a later row of S2 starts further left: the rows before
  // are as wide however few cells are kept.
  const std::vector<WorkbookSheet> sheets{
      {"S1", {{txt("a"), num(1)}, {num(2), num(3)}, {num(4), none(), none(), txt("wide")}}},
      {"S2", {{none(), txt("b"), num(5)}, {num(6)}, {}, {none(), none(), num(7)}}},
      {"S3", {{txt("last")}}}};
  // The full text is checked first with an assertion, because every shorter result is compared
  // with a prefix of it.
  for (const auto& f : kFormats) {
    const std::string book = f.write(sheets);
    const std::string full = text_or_error(extract_spreadsheet(book));
    ASSERT_EQ(full, "# S1\na\t1\t\t\n2\t3\t\t\n4\t\t\twide\n\n\n# S2\n\tb\t5\n6\t\t\n\t\t\n\t\t7\n\n\n# S3\nlast\n") << f.name;
    // Every limit from 0 to the full length is tried. The result is the text up to one character
    // past the limit: limit 0 gives "#", and at the full length nothing is cut. The extra
    // character tells the caller that the text goes on.
    for (std::uint64_t limit = 0; limit <= full.size(); ++limit)
      EXPECT_EQ(text_or_error(extract_spreadsheet(book, limit)), full.substr(0, limit + 1)) << f.name << " " << limit;
  }
}

TEST(SpreadsheetText, DenseSheetsKeepNoMoreCellsThanTheTextShows) {
  // Four sheets of 60 MiB of one-digit cells each: 16 million cells, several GB once kept,
  // in a package of a few MB.
  constexpr size_t kSheetBytes = size_t{60} << 20;
  // A cell is 15 bytes, so a row of 1,000 cells is 15,011 bytes and 4,191 rows fit into 60 MiB.
  // That makes about 4.2 million cells in each sheet.
  const std::string xml_row = "<row>" + repeat("<c><v>1</v></c>", 1000) + "</row>";
  const std::string xml_sheet =
      "<worksheet><sheetData>" + repeat(xml_row, (kSheetBytes - 40) / xml_row.size()) + "</sheetData></worksheet>";
  std::string bin_cells;
  // The value is (1 << 2) | 2 = 6: the number 1 above two low flag bits, of which the set one
  // marks an integer. It has to read back as the "1" of the expected row.
  for (std::uint32_t col = 0; col < 1000; ++col) bin_cells += xlsb_record(2, le32(col) + le32(0) + le32((1u << 2) | 2u));
  std::string bin_sheet = xlsb_record(145);
  // Stops before a further row would pass 60 MiB. The 30 bytes leave room for the row's own record
  // of 19 bytes and the closing record of 3.
  for (std::uint32_t row = 0; bin_sheet.size() + bin_cells.size() + 30 < kSheetBytes; ++row)
    bin_sheet += xlsb_record(0, le32(row) + std::string(13, '\0')) + bin_cells;
  bin_sheet += xlsb_record(146);

  // These sheets are written empty for their names and relationships only; the dense parts replace
  // them below.
  const std::vector<WorkbookSheet> names{{"S1"}, {"S2"}, {"S3"}, {"S4"}};
  const std::string row_text = repeat("1\t", 999) + "1\n";
  // A row of text is 2,000 characters, so after the heading the limit falls into the 132nd row.
  // The 200 rows built here are more than enough, and the thousands of rows after them need not be
  // kept.
  const std::string want = ("# S1\n" + repeat(row_text, 200)).substr(0, 262'144);
  struct Dense {
    const char* name;
    std::string book;
  };
  std::vector<ZipEntry> xml_parts, bin_parts;
  // Four parts of at most 60 MiB stay below the inflate budget of 256 MiB. The outcome must
  // therefore be a shortened text, not the refusal of the whole file.
  for (int i = 1; i <= 4; ++i) {
    xml_parts.push_back({fmt::format("xl/worksheets/sheet{}.xml", i), xml_sheet});
    bin_parts.push_back({fmt::format("xl/worksheets/sheet{}.bin", i), bin_sheet});
  }
  const std::vector<Dense> books{{"xlsx", with_entries(xlsx_workbook(names), xml_parts)},
                                 {"xlsb", with_entries(xlsb_workbook(names), bin_parts)}};
  for (const auto& b : books) {
    EXPECT_LT(b.book.size(), 4'000'000u) << b.name;
    TempDir dir;
    const fs::path path = write_file(dir / fmt::format("dense.{}", b.name), b.book);
    // Keeping all 16 million cells would not fit into the child's 1 GiB. The text is compared in
    // full, so a reader that saves memory by dropping cells which belong to the text fails as
    // well.
    const bool cut = in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
      auto r = extract_document_blocking(path);
      return r && r->truncated && r->text == want;
    });
    EXPECT_TRUE(cut) << b.name;
  }
}

TEST(SpreadsheetText, WorkbooksOfMillionsOfStringsFail) {
  // Over four million empty strings, 32 bytes each once kept, from 5 or 7 bytes of a part.
  constexpr size_t kStrings = 4'194'305;
  // The count is one above the limit of 4,194,304. At 5 bytes a string the part is about 20 MiB,
  // and the binary one at 7 bytes about 28 MiB, so the inflate budget is not what refuses them.
  const std::string sst = "<sst>" + repeat("<si/>", kStrings) + "</sst>";
  const std::string sst_bin = xlsb_record(159, le32(kStrings) + le32(kStrings)) +
                              repeat(xlsb_record(19, std::string(1, '\0') + le32(0)), kStrings) + xlsb_record(160);
  const std::vector<WorkbookSheet> one{{"S", {{txt("a")}}}};
  const std::string refused = "ERR could not extract text: the workbook holds more than 4194304 strings";
  // The sheet itself uses a single string. The table of strings is counted as a whole, whether or
  // not a cell refers to its entries.
  EXPECT_EQ(text_or_error(extract_spreadsheet(with_entries(xlsx_workbook(one), {{"xl/sharedStrings.xml", sst}}))), refused);
  EXPECT_EQ(text_or_error(extract_spreadsheet(with_entries(xlsb_workbook(one), {{"xl/sharedStrings.bin", sst_bin}}))), refused);
}
