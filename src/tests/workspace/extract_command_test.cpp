// extract_document_text through korvelithctl, as the page calls it: a granted temporary
// folder in a home of the test's own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "korvelith_core/json.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/documents.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/workbooks.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// A temporary tree in which docs is granted and outside is not. The paths are initialised in
// declaration order, so dir must stay first and root before the three built on it.
struct Granted {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path docs = root / "docs";
  fs::path outside = root / "outside";

  Granted() {
    fs::create_directories(docs);
    fs::create_directories(outside);
    // The grant is a file in the test's home, written before any run, because each invoke starts a
    // new process that learns of docs through HOME.
    const fs::path registry = home / ".korvelith-native/authorized-roots.json";
    write_file(registry, Json{{"approved", {docs.string()}}}.dump());
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write);
  }

  korvelith_testing::CommandRun invoke(const Json& args, std::vector<std::string> env = {}) const {
    // Added to the caller's own variables. The bus address names no usable transport, which keeps
    // the run off the desktop's session bus.
    env.insert(env.end(), {"HOME=" + home.string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(),
                                          {"invoke", "extract_document_text", args.dump()}, env);
  }
  // The record, or the error text the page would get.
  std::string call(const std::string& path, std::optional<std::uint64_t> max = std::nullopt,
                   std::vector<std::string> env = {}) const {
    Json args{{"path", path}};
    // Without a limit the key is left out altogether, so the command's default applies.
    if (max) args["maxTextBytes"] = *max;
    auto r = invoke(args, std::move(env));
    // An error loses its final newline, while a successful reply keeps it, which is why exact
    // comparisons of a record end in a newline. Any status but 0 becomes ERR text.
    if (r.status != 0) return "ERR " + (r.err.ends_with('\n') ? r.err.substr(0, r.err.size() - 1) : r.err);
    return r.out;
  }
};

Json record(const std::string& out) { return Json::parse(out); }

}  // namespace

TEST(ExtractCommand, RecordsForEveryKindInAGrantedFolder) {
  Granted g;
  write_file(g.docs / "a.pdf", korvelith_testing::tiny_pdf({"Invoice total"}));
  write_file(g.docs / "Report.PDF", korvelith_testing::tiny_pdf({"Annual figures"}));
  write_file(g.docs / "letter.docx", korvelith_testing::docx_package({"Dear owner", "Regards"}));
  write_file(g.docs / "deck.pptx", korvelith_testing::pptx_package({"Intro", "Plan", "End"}));
  write_file(g.docs / "notes.md", "# Notes\n\nplain \xc3\xa9 text\n");
  // An OpenDocument spreadsheet under an xls name: the content decides.
  write_file(g.docs / "book.xls",
             korvelith_testing::ods_workbook({{"Sales", {{korvelith_testing::txt("Tea"), korvelith_testing::num(2.5)}}}}));

  auto pdf = record(g.call((g.docs / "a.pdf").string()));
  EXPECT_EQ(pdf["kind"], "pdf");
  EXPECT_NE(pdf["text"].get<std::string>().find("Invoice total"), std::string::npos) << pdf;
  auto report = record(g.call((g.docs / "Report.PDF").string()));
  EXPECT_EQ(report["kind"], "pdf");
  EXPECT_NE(report["text"].get<std::string>().find("Annual figures"), std::string::npos);
  auto letter = g.call((g.docs / "letter.docx").string());
  EXPECT_EQ(record(letter)["text"], "Dear owner\nRegards\n");
  // Checked on the raw reply, since fields looked up by name say nothing about their order.
  EXPECT_TRUE(letter.starts_with(R"({"kind":"docx","text":)")) << letter;
  auto deck = record(g.call((g.docs / "deck.pptx").string()));
  EXPECT_EQ(deck["kind"], "pptx");
  // A slide's text ends in one newline and two more separate it from the next, so three stand
  // between slides and one at the end.
  EXPECT_EQ(deck["text"], "Intro\n\n\nPlan\n\n\nEnd\n");
  auto sheet = g.call((g.docs / "book.xls").string());
  EXPECT_EQ(sheet, R"({"kind":"xlsx","text":"# Sales\nTea\t2.5\n","source_bytes":)" +
                       std::to_string(fs::file_size(g.docs / "book.xls")) + R"(,"truncated":false})" "\n");
  // The limit counts bytes of text: "# Notes" is 7, the two newlines make 9 and "pla" 12.
  // source_bytes still gives the whole file, 23 bytes with the two-byte é.
  auto notes = record(g.call((g.docs / "notes.md").string(), 12));
  EXPECT_EQ(notes, (Json{{"kind", "text"}, {"text", "# Notes\n\npla"}, {"source_bytes", 23}, {"truncated", true}}));
}

TEST(ExtractCommand, ErrorTextsAndARefusedPathIsNeverOpened) {
  Granted g;
  write_file(g.outside / "secret.txt", "not for the page");
  // A pipe outside the grants: were it opened, the answer would be about the pipe.
  ASSERT_EQ(::mkfifo((g.outside / "pipe.txt").c_str(), 0600), 0);
  // The length is given because the fourth byte is NUL and would end a C string. 0xff cannot occur
  // in UTF-8.
  write_file(g.docs / "archive.gz", std::string("\x1f\x8b\x08\x00\xff\xfe\x00", 7));
  fs::create_directory(g.docs / "folder");
  write_file(g.docs / "prices.xlsx", "Product,Price\nTea,2.5\n");
  { std::ofstream(g.docs / "huge.pdf") << ""; }
  // Grows the empty file without writing data. 70,000,000 / 1,048,576 is 66.76, reported as 66, so
  // the message counts in units of 2^20 bytes and rounds down.
  fs::resize_file(g.docs / "huge.pdf", 70'000'000);
  // The link itself lies in the granted folder; its target does not, and the target decides.
  fs::create_symlink(g.outside / "secret.txt", g.docs / "link.txt");

  const std::string refused = "ERR path is not inside a folder you have opened in Korvelith";
  // Old.DOC is not created: its extension is refused before the missing file is noticed, and the
  // message gives it in lower case.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"docs/a.txt", "ERR path must be absolute"},
      {(g.outside / "secret.txt").string(), refused},
      {(g.outside / "pipe.txt").string(), refused},
      {(g.docs / "link.txt").string(), refused},
      {(g.docs / "huge.pdf").string(), "ERR file is 66 MB, over the 64 MB limit"},
      {(g.docs / "Old.DOC").string(), "ERR unsupported file type: .doc"},
      {(g.docs / "folder").string(), "ERR io: not a regular file"},
      {(g.docs / "archive.gz").string(), "ERR not readable as text (binary or non-UTF-8 file)"},
      {(g.docs / "prices.xlsx").string(), "ERR could not extract text: Cannot detect file format"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(g.call(path), want) << path;
  EXPECT_TRUE(g.call((g.docs / "missing.txt").string()).starts_with("ERR io: ")) << "a missing file";
}

TEST(ExtractCommand, TheTextLimitIsClampedToFourMebibytes) {
  Granted g;
  // A1 and XFD1048576: 17 billion cells described, 17 G tabs were every row written out.
  korvelith_testing::WorkbookSheet corners{"Big", {{korvelith_testing::txt("first")}}};
  // Row and column count from zero, so these are the last of 1,048,576 rows and 16,384 columns.
  corners.far = korvelith_testing::WorkbookSheet::Placed{1'048'575, 16'383, korvelith_testing::txt("last")};
  write_file(g.docs / "corners.xlsx", korvelith_testing::xlsx_workbook({corners}));
  std::string want = "# Big\nfirst";
  while (want.size() < 4'194'304) want += std::string(16'383, '\t') + "\n";
  // "# Big\nfirst" is 11 bytes and a row's tabs with their newline are 16,384. After 256 rows the
  // text has 4,194,315 bytes, and the 11 too many are cut here.
  want.resize(4'194'304);
  const bool answered = korvelith_testing::in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
    // Under an address-space limit every thread's malloc arena reserves 64 MiB it mostly
    // never uses; with one arena the limit measures what is allocated.
    auto r = g.call((g.docs / "corners.xlsx").string(), std::numeric_limits<std::uint64_t>::max(), {"MALLOC_ARENA_MAX=1"});
    // Failure is returned as a bool, since an expectation that fails in a child process is not
    // recorded in this one.
    if (r.starts_with("ERR ")) return false;
    const auto doc = record(r);
    // The largest 64-bit limit was asked for, yet the text must stop at exactly 4 MiB, long before
    // the row that holds "last".
    return doc["truncated"] == true && doc["text"] == want;
  });
  EXPECT_TRUE(answered);
}
