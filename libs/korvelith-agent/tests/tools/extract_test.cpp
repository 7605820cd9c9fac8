// Document text: the entry points on real files, the Office readers on packages written
// here with libzip, and PDFs written here read through the real helper program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/documents.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using namespace korvelith_agent::tools::extract;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

using korvelith_testing::ZipEntry;
using Method = ZipEntry::Method;

std::string package(const std::vector<ZipEntry>& entries) { return korvelith_testing::zip_package(entries); }
// The smallest package the Word reader accepts in these tests: the document part and a bare
// content types part, with no relationships.
std::string docx(const std::string& inner) {
  const std::string document = korvelith_testing::docx_xml(inner);
  return package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
}
std::string slide(const std::string& text) { return korvelith_testing::slide_xml(text); }
std::string body(const std::string& inner) { return korvelith_testing::docx_xml(inner); }
std::string make_pdf(const std::vector<std::string>& pages) { return korvelith_testing::tiny_pdf(pages); }

// Folds both outcomes into one string, with "ERR " before an error, so that the tables need only
// one column for them.
std::string text_or_error(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().message(); }

// Reserves the full size at once; the longest use below repeats three characters 20 million times.
std::string repeat(std::string_view s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

}  // namespace

TEST(OfficeText, WordParagraphsTabsBreaksAndReferences) {
  struct Case {
    const char* name;
    std::string inner;
    std::string text;
  };
  // Elements are matched without their prefix. The end of a paragraph gives a newline, but an
  // empty paragraph element gives nothing. Each tab element gives a tab, even a tab stop in the
  // paragraph's properties, and a line break gives nothing, so "one" and "two" join. Only text
  // inside a `t` element counts, which leaves out indentation, deleted text and field codes.
  const std::vector<Case> cases{
      {"two paragraphs", "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld\n"},
      {"tab between runs", "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>b</w:t></w:r></w:p>", "a\tb\n"},
      {"tab stops in properties",
       R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="1"/><w:tab w:val="left" w:pos="2"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>)",
       "\t\tx\n"},
      {"line break joins", "<w:p><w:r><w:t>one</w:t><w:br/><w:t>two</w:t></w:r></w:p>", "onetwo\n"},
      {"indentation is not text", "<w:p>\n    <w:r>\n      <w:t>kept</w:t>\n    </w:r>\n  </w:p>", "kept\n"},
      {"escapes and references", "<w:p><w:r><w:t>Tom &amp; Jerry &#65;&#x42;</w:t></w:r></w:p>", "Tom & Jerry AB\n"},
      {"spaces inside text stay", R"(<w:p><w:r><w:t xml:space="preserve"> a  b </w:t></w:r></w:p>)", " a  b \n"},
      {"deleted text and fields left out", "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>here</w:t></w:r></w:p>",
       "here\n"},
      {"empty paragraph element", "<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p>", "x\n"},
      {"no prefix", "<p><t>bare</t></p>", "bare\n"},
      {"CDATA is not text", "<w:p><w:r><w:t><![CDATA[hidden]]>shown</w:t></w:r></w:p>", "shown\n"},
      {"table cells", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>c1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>c2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "c1\nc2\n"},
      {"mismatched tag", "<w:p><w:r><w:t>x</w:r></w:p>", "ERR could not extract text: word/document.xml: mismatched tag at line 1, column "},
      {"unknown entity", "<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>", "ERR could not extract text: word/document.xml: undefined entity at line 1, column "},
  };
  for (const auto& c : cases) {
    const std::string got = text_or_error(extract_ooxml(docx(c.inner), false));
    // An expected error is only the start of the message, as the column and whatever follows it
    // are left open. Texts have to match in full.
    if (c.text.starts_with("ERR ")) {
      EXPECT_TRUE(got.starts_with(c.text)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
  }
  // A declared entity is refused, not expanded.
  const std::string dtd = R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e "boom">]><d><p><t>&e;</t></p></d>)";
  // Entities may refer to one another and grow a few bytes into gigabytes. Only the kind of the
  // error is checked here, not its wording.
  auto declared = extract_ooxml(package({{"word/document.xml", dtd}}), false);
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().kind(), Error::Kind::Extract);
  // No document part, or not a ZIP archive at all.
  EXPECT_EQ(text_or_error(extract_ooxml(package({{"other.xml", "<x/>"}}), false)), "");
  // The ZIP signature alone does not make an archive. This is an error, unlike a valid archive
  // without a document part, which gives an empty text.
  auto not_zip = extract_ooxml("PK\x03\x04 not really", false);
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_TRUE(not_zip.error().message().starts_with("could not extract text: not a valid Office file: "))
      << not_zip.error().message();
  auto invalid = extract_ooxml(package({{"word/document.xml", body("<w:p><w:t>\xff</w:t></w:p>")}}), false);
  EXPECT_FALSE(invalid.has_value()) << "a part that is not UTF-8 fails";
}

TEST(OfficeText, SlidesInPartNumberOrder) {
  // The parts are stored out of order, and sorting by name would put slide10 before slide2. Only
  // the slides themselves are read: relationships, notes and layouts lie in other folders and must
  // not show up in the text.
  const std::string deck = package({
      {"ppt/slides/slide10.xml", slide("ten")},
      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
      {"ppt/slides/slide2.xml", slide("two")},
      {"ppt/notesSlides/notesSlide1.xml", slide("notes")},
      {"ppt/slideLayouts/slideLayout1.xml", slide("layout")},
      {"ppt/slides/slide1.xml", slide("one")},
  });
  EXPECT_EQ(text_or_error(extract_ooxml(deck, true)), "one\n\n\ntwo\n\n\nten\n");
  EXPECT_EQ(text_or_error(extract_ooxml(package({{"ppt/presentation.xml", "<p/>"}}), true)), "");
  // Entries that cannot be opened without a password are left out; all of them: nothing.
  EXPECT_EQ(text_or_error(extract_ooxml(package({{"ppt/slides/slide1.xml", slide("one"), Method::Deflate, true}}), true)), "");
  // The last field of an entry encrypts it. One locked slide does not make the file fail, and the
  // readable one comes without a leading gap.
  EXPECT_EQ(text_or_error(extract_ooxml(package({{"ppt/slides/slide1.xml", slide("one"), Method::Deflate, true},
                                                  {"ppt/slides/slide2.xml", slide("two")}}),
                                        true)),
            "two\n");

  // The number is what remains once the path before it and the ending are removed, as often as
  // they occur: the last name loses both twice and leaves 5. Leading zeros and a plus sign are
  // accepted. No digits, a minus sign, a letter or a value beyond 32 bits all give 4294967295,
  // which sorts such a part last.
  const std::vector<std::pair<std::string, std::uint32_t>> numbers{
      {"ppt/slides/slide12.xml", 12},        {"ppt/slides/slide007.xml", 7},         {"ppt/slides/slide+3.xml", 3},
      {"ppt/slides/slide.xml", 4294967295u},  {"ppt/slides/slide-3.xml", 4294967295u}, {"ppt/slides/slideA.xml", 4294967295u},
      {"ppt/slides/slide4294967296.xml", 4294967295u}, {"ppt/slides/slide4294967295.xml", 4294967295u},
      {"ppt/slides/slideppt/slides/slide5.xml.xml", 5},
  };
  for (const auto& [name, n] : numbers) EXPECT_EQ(slide_number(name), n) << name;
}

TEST(OfficeText, TextLimitStopsReadingPartsAndTheInflateBudgetStopsBombs) {
  // Parts stop once the text passes the limit: the same prefix, a later bad part unread.
  const std::string deck = package({{"ppt/slides/slide1.xml", slide(std::string(100, 'a'))},
                                    {"ppt/slides/slide2.xml", slide("b")},
                                    {"ppt/slides/slide3.xml", "<broken"}});
  EXPECT_TRUE(text_or_error(extract_ooxml(deck, true)).starts_with("ERR "));
  // The first slide gives 101 characters with its newline, already past 50, so the broken third
  // slide is never parsed. The limit is looked at between parts and does not cut within one, hence
  // all 101 characters come back.
  EXPECT_EQ(text_or_error(extract_ooxml(deck, true, 50)), std::string(100, 'a') + "\n");

  std::vector<ZipEntry> slides;
  // 1,000 slides of 512 KiB of blanks each, sharing one buffer here.
  const std::string blank = "<p:sld>" + std::string(512 << 10, ' ') + "</p:sld>";
  // Each slide is small, but 1,000 of them make about 500 MiB, so the budget of 256 MiB runs out
  // roughly halfway. Blanks outside a text element give no text, so the text limit cannot end the
  // reading before that.
  for (int i = 1; i <= 1000; ++i) slides.push_back({fmt::format("ppt/slides/slide{}.xml", i), blank, Method::Bzip2});
  const std::string bomb = package(slides);
  EXPECT_LT(bomb.size(), 400'000u) << "half a GiB of slides in a few hundred KB";
  // Runs under 1 GiB in a child, so that a reader without the budget would fail there and not in
  // the test program.
  const bool stopped = korvelith_testing::in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
    auto r = extract_ooxml(bomb, true);
    return !r && r.error().message() == "could not extract text: the document inflates to more than 256 MiB";
  });
  EXPECT_TRUE(stopped);
}

TEST(OfficeText, ElementsNestedDeeperThanAThousandLevelsAreRefused) {
  auto nested = [](size_t levels) { return repeat("<a>", levels) + repeat("</a>", levels); };
  const std::string refused = "ERR could not extract text: elements nested deeper than 1000 levels";
  // The document and its body are two of the levels.
  EXPECT_EQ(text_or_error(extract_ooxml(docx("<w:p><w:r><w:t>x</w:t></w:r></w:p>" + nested(998)), false)), "x\n");
  // One level more than the case above: 999 nested elements plus the document and its body are
  // 1,001. The text "x" had been read by then, but the error replaces it.
  EXPECT_EQ(text_or_error(extract_ooxml(docx("<w:p><w:r><w:t>x</w:t></w:r></w:p>" + nested(999)), false)), refused);
  EXPECT_EQ(text_or_error(extract_ooxml(package({{"ppt/slides/slide1.xml", "<p:sld>" + nested(1000) + "</p:sld>"}}), true)),
            refused);

  // 20 million open elements, about 3 GB in the parser, from 60 MB of XML in a package of
  // about 60 KB.
  const std::string deep = package({{"word/document.xml", "<w:document><w:body>" + repeat("<a>", 20'000'000)}});
  EXPECT_LT(deep.size(), 200'000u);
  // The elements are never closed, so a parser that read on to the end would report something
  // else. The expected message shows that the reading stops at the first level too deep, long
  // before the memory is used up.
  const bool stopped = korvelith_testing::in_child_with_memory_limit(std::uint64_t{1} << 30, [&] {
    return text_or_error(extract_ooxml(deep, false)) == refused;
  });
  EXPECT_TRUE(stopped);
}

TEST(DocumentText, EntryPointsKindsLimitsAndErrors) {
  TempDir dir;
  // The entry point refuses paths that lead through links, so the tests hand it the canonical
  // directory, as its callers do.
  const fs::path d = fs::canonical(dir.path());
  write_file(d / "data.csv", "a,b\r\n1,2\n");
  write_file(d / "empty.txt", "");
  // Seven bytes for six characters, as the accented letter takes two. The literal is split because
  // the letters after it would otherwise be read as part of the hexadecimal escape.
  write_file(d / "seven.txt", "a\xc3\xa9" "bcde");
  write_file(d / "big.txt", std::string(299'999, 'x') + "\xc3\xa9");
  // The length is given because the bytes contain a zero, which would end the string early.
  write_file(d / "archive.gz", std::string("\x1f\x8b\x08\x00\xff\xfe", 6));
  write_file(d / "Report.PDF", make_pdf({"Quarterly report"}));
  write_file(d / "notes.docx", docx("<w:p><w:r><w:t>from word</w:t></w:r></w:p>"));
  fs::create_directory(d / "folder.txt");

  // Gives an empty string for success and the message otherwise, for comparisons and for failure
  // output.
  auto ok = [](const Result<ExtractedDoc>& r) { return r ? std::string() : r.error().message(); };
  auto csv = extract_document_blocking(d / "data.csv");
  ASSERT_TRUE(csv) << ok(csv);
  EXPECT_EQ(csv->kind, DocKind::Text);
  EXPECT_EQ(csv->text, "a,b\r\n1,2\n");
  // The size counts the bytes of the file: 3 + 2 + 3 + 1 = 9. The carriage return also stays in
  // the text, as line ends are not changed.
  EXPECT_EQ(csv->source_bytes, 9u);
  korvelith_core::json::OrderedJson j;
  to_json(j, *csv);
  EXPECT_EQ(korvelith_core::json::dump(j), R"({"kind":"text","text":"a,b\r\n1,2\n","source_bytes":9,"truncated":false})");

  auto empty = extract_document_blocking(d / "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->truncated);

  struct Cut {
    // The limit counts bytes but never splits a character. A limit of 5 ends after "c", while 2
    // would fall inside the accented letter and steps back to "a", one byte. The full 7 bytes are
    // not reported as cut, and a limit of 0 gives an empty, truncated text.
    std::optional<std::uint64_t> limit;
    std::string text;
    bool truncated;
  };
  for (const auto& c : {Cut{5, "a\xc3\xa9" "bc", true}, Cut{2, "a", true}, Cut{7, "a\xc3\xa9" "bcde", false}, Cut{0, "", true}}) {
    auto r = extract_document_blocking(d / "seven.txt", c.limit);
    ASSERT_TRUE(r) << ok(r);
    EXPECT_EQ(r->text, c.text) << *c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << *c.limit;
  }
  auto big = extract_document_blocking(d / "big.txt");
  ASSERT_TRUE(big);
  // Without a limit from the caller the text stops at 262,144 bytes, here well before the two-byte
  // letter at the end.
  EXPECT_EQ(big->text.size(), 262'144u);
  EXPECT_TRUE(big->truncated);

  auto pdf = extract_document_blocking(d / "Report.PDF");
  ASSERT_TRUE(pdf) << ok(pdf);
  // The extension is matched without regard to case.
  EXPECT_EQ(pdf->kind, DocKind::Pdf);
  EXPECT_NE(pdf->text.find("Quarterly report"), std::string::npos) << pdf->text;
  auto word = extract_document_blocking(d / "notes.docx");
  ASSERT_TRUE(word) << ok(word);
  EXPECT_EQ(word->kind, DocKind::Docx);
  EXPECT_EQ(word->text, "from word\n");

  // An extension that is not known is tried as text, and these bytes are not UTF-8.
  EXPECT_EQ(ok(extract_document_blocking(d / "archive.gz")), "not readable as text (binary or non-UTF-8 file)");
  // Old Office formats are refused by their extension before the file is touched: neither of these
  // two files exists, yet the error is not an I/O error.
  EXPECT_EQ(ok(extract_document_blocking(d / "nothing-here.DOC")), "unsupported file type: .doc");
  EXPECT_EQ(ok(extract_document_blocking(d / "slides.ppt")), "unsupported file type: .ppt");
  EXPECT_FALSE(is_document_ext("x.DOC"));
  EXPECT_TRUE(is_document_ext("x.XlSb"));
  // A name that is only a dot and letters has no extension.
  EXPECT_FALSE(is_document_ext(".pdf"));
  EXPECT_EQ(ok(extract_document_blocking(d / "folder.txt")), "io: not a regular file");
  EXPECT_TRUE(ok(extract_document_blocking(d / "missing.txt")).starts_with("io: No such file or directory")) << ok(extract_document_blocking(d / "missing.txt"));
  auto sheet = extract_document_blocking(d / "book.ods");
  EXPECT_TRUE(ok(sheet).starts_with("io: ")) << "a missing workbook is an I/O error first";

  // The cap: exactly 64 MiB is read, one byte more is refused (sparse files).
  for (auto [size, want] : {std::pair<std::uint64_t, std::string>{67'108'864, ""},
                           {67'108'865, "file is 64 MB, over the 64 MB limit"},
                           {70'000'000, "file is 66 MB, over the 64 MB limit"}}) {
    // Growing an empty file leaves a hole, so 64 MiB take up no disk space. The zeros in it are
    // valid UTF-8, so the file counts as text. The size in the message is rounded down: 70,000,000
    // bytes are 66.8 MiB and are given as 66.
    const fs::path p = d / fmt::format("zeros{}.txt", size);
    { std::ofstream(p) << ""; }
    fs::resize_file(p, size);
    auto r = extract_document_blocking(p, 16);
    EXPECT_EQ(ok(r), want) << size;
    if (r) {
      // The size is that of the whole file even though the text was limited to 16 bytes.
      EXPECT_EQ(r->source_bytes, size);
    }
    fs::remove(p);
  }

  // The asynchronous form gives the same.
  auto async = rt::block_on(extract_document(d / "notes.docx", std::nullopt));
  ASSERT_TRUE(async);
  EXPECT_EQ(async->text, "from word\n");
}

// Callers check the path (a folder grant, the workspace root) and pass the canonical path
// they checked; what is opened must be that file, not whatever a link put there since.
TEST(DocumentText, APathIsOpenedAsTheCallerCheckedIt) {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  write_file(d / "outside/secret.txt", "private key");
  write_file(d / "outside/page.txt", "outside page");
  write_file(d / "granted/notes.txt", "notes");
  write_file(d / "granted/sub/page.txt", "page");
  // Both canonical paths are taken now and used again after the swap, just as a caller holds on to
  // the path it checked.
  const fs::path file = fs::canonical(d / "granted/notes.txt");
  const fs::path in_folder = fs::canonical(d / "granted/sub/page.txt");
  // Both files can be read before the swap, so the later errors come from the links alone.
  for (const auto& [path, text] : {std::pair{file, "notes"}, {in_folder, "page"}}) {
    auto r = extract_document_blocking(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, text);
  }
  // After the check the file is replaced by a link out, and the folder by a link to another.
  fs::remove(file);
  fs::create_symlink(d / "outside/secret.txt", file);
  fs::rename(d / "granted/sub", d / "granted/sub-before");
  // The other folder has a page.txt as well. A reader that refused links only in the last part of
  // a path would find it and return "outside page".
  fs::create_directory_symlink(d / "outside", d / "granted/sub");
  // The system's message for ELOOP is built the same way here, so the test does not depend on its
  // wording.
  const std::string loop = Error::io(std::error_code(ELOOP, std::system_category())).message();
  for (const auto& path : {file, in_folder}) {
    auto r = extract_document_blocking(path);
    ASSERT_FALSE(r) << path << " read through a link: " << r->text;
    EXPECT_EQ(r.error().message(), loop) << path;
  }
}

TEST(DocumentText, ReadTextFileOfAWorkspaceGivesADocumentsText) {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  write_file(d / "w/plan.docx", docx("<w:p><w:r><w:t>the plan</w:t></w:r></w:p>"));
  namespace ws = korvelith_agent::tools::workspace;
  ws::Root root{d / "w", {}, false};
  // The plain bytes of this file would be a ZIP archive; the workspace reader has to hand back the
  // extracted text instead.
  auto text = ws::read_text_or_document(root, (d / "w/plan.docx").string());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "the plan\n");
}

TEST(PdfText, PagesDamageEncryptionAndACrashingHelper) {
  TempDir dir;
  auto two = extract_pdf(make_pdf({"First page", "Second page"}));
  ASSERT_TRUE(two) << two.error().message();
  // The form feed stands between pages only, so two pages have exactly one and none follows the
  // last.
  const auto ff = two->find('\f');
  ASSERT_NE(ff, std::string::npos) << "pages are separated by a form feed: " << *two;
  EXPECT_NE(two->substr(0, ff).find("First page"), std::string::npos);
  EXPECT_NE(two->substr(ff).find("Second page"), std::string::npos);
  EXPECT_EQ(two->find('\f', ff + 1), std::string::npos);

  // A PDF header with nothing behind it gets the same error as no bytes at all.
  EXPECT_EQ(text_or_error(extract_pdf("%PDF-1.4\nthis is no PDF at all\n")), "ERR could not extract text: damaged or unreadable PDF");
  EXPECT_EQ(text_or_error(extract_pdf("")), "ERR could not extract text: damaged or unreadable PDF");

  write_file(dir / "plain.pdf", make_pdf({"Secret"}));
  // The file needs a password to be opened, and the reader has none. The message has to say so and
  // not call the file damaged.
  auto qpdf = korvelith_testing::run_program("/usr/bin/qpdf", {"--encrypt", "user-pw", "owner-pw", "256", "--",
                                                               (dir / "plain.pdf").string(), (dir / "locked.pdf").string()});
  ASSERT_EQ(qpdf.status, 0) << qpdf.err;
  EXPECT_EQ(text_or_error(extract_pdf(korvelith_testing::read_file(dir / "locked.pdf"))),
            "ERR could not extract text: encrypted PDF");

  // A helper that dies by a signal: the caller goes on and says what happened.
  const fs::path real = pdf_helper();
  const fs::path crasher = write_file(dir / "crasher", "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(crasher, fs::perms::owner_all);
  set_pdf_helper(crasher);
  EXPECT_EQ(text_or_error(extract_pdf(make_pdf({"x"}))), "ERR could not extract text: PDF parser panicked");
  // This helper closes its input and exits with success without printing anything.
  const fs::path sleeper = write_file(dir / "quitter", "#!/bin/sh\nexec 0<&-\nexit 0\n");
  fs::permissions(sleeper, fs::perms::owner_all);
  // The 8 MiB of input are far more than a pipe holds, so the caller is still writing when the
  // other end closes. That broken pipe must neither kill the caller nor count as an error: the
  // helper succeeded, and its empty output is the text.
  set_pdf_helper(sleeper);
  EXPECT_EQ(text_or_error(extract_pdf(std::string(8 << 20, 'x'))), "")
      << "a helper that stops reading early does not stop the caller";
  // Only the start of the message is checked, as the reason behind it comes from the system.
  set_pdf_helper(dir / "absent");
  EXPECT_TRUE(text_or_error(extract_pdf(make_pdf({"x"}))).starts_with("ERR could not extract text: cannot start the PDF reader"));
  set_pdf_helper(real);
  // A normal PDF is read again, so none of the three failures left a lasting effect.
  EXPECT_TRUE(extract_pdf(make_pdf({"back"})).has_value());
}

// Files as an office suite writes them: LibreOffice converts flat ODF sources, once per
// run, with a profile of its own.
TEST(DocumentText, FilesWrittenByAnOfficeSuite) {
  TempDir dir;
  write_file(dir / "letter.fodt",
             R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
             R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" )"
             R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)"
             R"(<text:p>First paragraph</text:p><text:p>Second &amp; last</text:p></office:text></office:body></office:document>)");
  std::string pages;
  for (const char* text : {"Slide one text", "Slide two text"})
    pages += std::string(R"(<draw:page><draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>)") +
             text + "</text:p></draw:text-box></draw:frame></draw:page>";
  write_file(dir / "deck.fodp",
             R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
             R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
             R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" )"
             R"(office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>)" +
                 pages + "</office:presentation></office:body></office:document>");
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  // The letter is converted twice, which lets one source check both the Word reader and the PDF
  // reader. All runs write into the same folder under the source's name with the new extension.
  for (auto [source, format] : {std::pair{"letter.fodt", "docx"}, {"letter.fodt", "pdf"}, {"deck.fodp", "pptx"}}) {
    auto r = korvelith_testing::run_program("/usr/bin/soffice", {"--headless", "--norestore", profile, "--convert-to", format,
                                                                  "--outdir", (dir / "out").string(), (dir / source).string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  auto ok = [](const Result<ExtractedDoc>& r) { return r ? std::string() : r.error().message(); };
  auto docx_doc = extract_document_blocking(dir / "out/letter.docx");
  ASSERT_TRUE(docx_doc) << ok(docx_doc);
  // A converted Word file brings styles, settings and other parts along, and none of them may add
  // to the two paragraphs.
  EXPECT_EQ(docx_doc->text, "First paragraph\nSecond & last\n");
  auto pdf_doc = extract_document_blocking(dir / "out/letter.pdf");
  ASSERT_TRUE(pdf_doc) << ok(pdf_doc);
  // Spacing and line ends in a PDF depend on its layout, so only the two phrases are looked for.
  EXPECT_NE(pdf_doc->text.find("First paragraph"), std::string::npos) << pdf_doc->text;
  EXPECT_NE(pdf_doc->text.find("Second & last"), std::string::npos) << pdf_doc->text;
  auto pptx_doc = extract_document_blocking(dir / "out/deck.pptx");
  ASSERT_TRUE(pptx_doc) << ok(pptx_doc);
  // The same gap of two empty lines between slides as in the packages written by hand, with
  // nothing added from the layouts of the converted deck.
  EXPECT_EQ(pptx_doc->text, "Slide one text\n\n\nSlide two text\n");
}
