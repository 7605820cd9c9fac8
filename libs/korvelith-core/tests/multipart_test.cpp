/*
 * Checks the writer and the reader of multipart form bodies, partly against each other. The writer
 * collects parts and joins them behind a boundary, which it may still change while building the
 * body. The reader takes its boundary from the content type, is fed the body in pieces and returns
 * head, data and end events; finish must follow the last piece to detect a body that was cut
 * short. The helper read_form turns those events back into parts, so that results can be compared
 * for different piece sizes.
 */
#include "korvelith_core/multipart.hpp"
#include "korvelith_core/multipart_reader.hpp"

#include <gtest/gtest.h>

using korvelith_core::http::MultipartForm;

TEST(MultipartForm, PartsInOrderBehindTheBoundary) {
  MultipartForm form;
  // The length is given because the content holds a NUL, at which a plain literal would end: 4
  // letters, the NUL, CR and LF make 7.
  ASSERT_TRUE(form.file("file", "a b.wav", "audio/wav", std::string("RIFF\0\r\n", 7)));
  ASSERT_TRUE(form.text("language", "auto"));
  // The body is built before the boundary is read, since building may replace the boundary.
  const std::string body = form.body();
  const std::string b = form.boundary();
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.wav\"\r\n" +
                      "Content-Type: audio/wav\r\n\r\n" + std::string("RIFF\0\r\n", 7) + "\r\n--" + b +
                      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nauto\r\n--" + b + "--\r\n");
  EXPECT_NE(MultipartForm().boundary(), b);
}

TEST(MultipartForm, RefusesHeaderBreakingNamesAndBadTypes) {
  struct Case {
    const char *name, *file_name, *type, *error;
  };
  // A quote or line break in a name would end the header value early and let the rest pass as
  // header text, so it is refused and not escaped. A type needs text on both sides of the slash.
  const Case cases[] = {
      {"fi\"le", "a.wav", "audio/wav", "invalid field name"},
      {"file\r\nX-Evil: 1", "a.wav", "audio/wav", "invalid field name"},
      {"file", "a\".wav", "audio/wav", "invalid file name"},
      {"file", "a\n.wav", "audio/wav", "invalid file name"},
      {"file", "a.wav", "audio", "invalid content type"},
      {"file", "a.wav", "audio/wav\r\nX: y", "invalid content type"},
      {"file", "a.wav", "audio/", "invalid content type"},
  };
  for (const auto& c : cases) {
    MultipartForm form;
    auto r = form.file(c.name, c.file_name, c.type, "x");
    ASSERT_FALSE(r) << c.name << " " << c.file_name << " " << c.type;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  MultipartForm form;
  EXPECT_FALSE(form.text("a\rb", "v"));
  // A value stands in the content behind the head, where quotes and line breaks have no meaning.
  EXPECT_TRUE(form.text("ok", "values may hold \"quotes\"\r\nand lines"));
}

TEST(MultipartForm, ABoundaryInsideAPartIsReplaced) {
  MultipartForm form;
  const std::string first = form.boundary();
  // The part contains the very delimiter the form would use, which a reader would take for the end
  // of the part.
  ASSERT_TRUE(form.text("f", "--" + first));
  const std::string body = form.body();
  EXPECT_NE(form.boundary(), first);
  EXPECT_EQ(body.find("--" + form.boundary()), 0u);
}

// ---- the reader ----------------------------------------------------------------------

namespace {

using korvelith_core::http::MultipartEvent;
using korvelith_core::http::MultipartReader;

// The optionals keep a header that is absent apart from one that is empty.
struct ReadPart {
  std::optional<std::string> name, file_name, content_type;
  std::string content;
  bool operator==(const ReadPart&) const = default;
};

// The parts of `body` fed `step` bytes at a time; the error text when reading fails.
std::expected<std::vector<ReadPart>, std::string> read_form(const std::string& content_type, const std::string& body,
                                                            std::size_t step) {
  auto reader = MultipartReader::for_content_type(content_type);
  if (!reader) return std::unexpected(std::string("no boundary"));
  std::vector<ReadPart> parts;
  bool open = false;
  // Checks the order of events while collecting them: a head may only come when no part is open,
  // and data only when one is. Data is appended, because the content of one part may arrive in
  // several events, depending on the piece size.
  auto take = [&](std::vector<MultipartEvent> events) -> std::expected<void, std::string> {
    for (auto& e : events) {
      if (e.kind == MultipartEvent::Kind::Head) {
        if (open) return std::unexpected(std::string("a head inside a part"));
        parts.push_back({e.head.name, e.head.file_name, e.head.content_type, ""});
        open = true;
      } else if (e.kind == MultipartEvent::Kind::Data) {
        if (!open) return std::unexpected(std::string("data outside a part"));
        parts.back().content += e.data;
      } else {
        open = false;
      }
    }
    return {};
  };
  // The last piece may be shorter than step, as substr stops at the end of the body.
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto events = reader->feed(std::string_view(body).substr(at, step));
    if (!events) return std::unexpected(events.error());
    if (auto ok = take(std::move(*events)); !ok) return std::unexpected(ok.error());
  }
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return parts;
}

}  // namespace

TEST(MultipartReader, ReadsTheWritersBodiesInPiecesOfAnySize) {
  MultipartForm form;
  std::string binary;
  // 7 and 256 share no factor, so each run of 256 steps produces every byte value once, including
  // NUL, CR, LF and the dash.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
  binary += "\r\n--";  // what nearly looks like a delimiter stays content
  ASSERT_TRUE(form.file("file", "speech.MP3", "audio/mpeg", binary));
  ASSERT_TRUE(form.text("model", "whisper-1"));
  ASSERT_TRUE(form.text("empty", ""));
  ASSERT_TRUE(form.file("file", "dir/second.wav", "audio/wav", "RIFF"));
  const std::string body = form.body();
  const std::vector<ReadPart> want = {{"file", "speech.MP3", "audio/mpeg", binary},
                                      {"model", std::nullopt, std::nullopt, "whisper-1"},
                                      {"empty", std::nullopt, std::nullopt, ""},
                                      {"file", "dir/second.wav", "audio/wav", "RIFF"}};
  // Pieces of 1 byte split each delimiter and head across calls, while body.size() hands over
  // everything at once. The parts must be the same for all of them.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1000},
                           body.size()}) {
    auto parts = read_form(form.content_type(), body, step);
    ASSERT_TRUE(parts) << step << ": " << parts.error();
    EXPECT_EQ(*parts, want) << step;
  }
}

TEST(MultipartReader, BoundariesHeadsAndFaults) {
  // The boundary: quoted or bare, any case of the type; other types or none are refused.
  EXPECT_TRUE(MultipartReader::for_content_type("multipart/form-data; boundary=abc"));
  EXPECT_TRUE(MultipartReader::for_content_type("Multipart/Form-Data;boundary=\"a b;c\""));
  for (const char* refused : {"multipart/form-data", "multipart/form-data; boundary=", "application/json",
                              "multipart/mixed; boundary=abc", ""})
    EXPECT_FALSE(MultipartReader::for_content_type(refused)) << refused;
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is just too long.
  EXPECT_FALSE(MultipartReader::for_content_type("multipart/form-data; boundary=" + std::string(71, 'x')));

  const std::string ct = "multipart/form-data; boundary=XyZ";
  // A preamble and an epilogue are ignored; padding after a boundary is allowed; a part
  // without a name has none.
  auto parts = read_form(ct,
                         "preamble\r\n--XyZ  \r\nContent-Disposition: form-data; name=\"a\\\"q\"; filename=x.bin\r\n"
                         "content-type: text/plain; charset=latin1\r\n\r\n\xe9t\xe9\r\n--XyZ\r\n\r\nnameless\r\n"
                         "--XyZ--\r\nepilogue",
                         3);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  // The escaped quote inside the quoted name is resolved, and the file name is accepted without
  // quotes.
  EXPECT_EQ((*parts)[0].name, "a\"q");
  EXPECT_EQ((*parts)[0].file_name, "x.bin");
  EXPECT_EQ((*parts)[1].name, std::nullopt);
  EXPECT_EQ((*parts)[1].content, "nameless");

  // Faults of the framing, whatever the piece size.
  for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
    EXPECT_EQ(read_form(ct, "no boundary at all", step).error(), "malformed multipart data: the body holds no boundary");
    EXPECT_EQ(read_form(ct, "--XyZ\r\n\r\ncut short", step).error(),
              "malformed multipart data: the body ended before the closing boundary");
    EXPECT_EQ(read_form(ct, "--XyZjunk\r\n", step).error(),
              "malformed multipart data: a boundary is followed by other text");
    // 17 * 1024 is 17408 bytes without the blank line that ends a head, which is over the limit of
    // 16384. The limit keeps an endless head from being buffered without bound.
    EXPECT_EQ(read_form(ct, "--XyZ\r\n" + std::string(17 * 1024, 'h'), step).error(),
              "malformed multipart data: a part's head is larger than 16 KiB");
  }
}

TEST(MultipartReader, PartTextInItsCharset) {
  using korvelith_core::http::part_text;
  using korvelith_core::http::PartHead;
  // A null argument builds a head without any content type, which is read as UTF-8 below.
  auto typed = [](const char* ct) { return PartHead{"f", std::nullopt, ct ? std::optional<std::string>(ct) : std::nullopt}; };
  EXPECT_EQ(part_text(typed(nullptr), "h\xc3\xa9"), "h\xc3\xa9");
  EXPECT_EQ(part_text(typed(nullptr), "bad \xff"), std::nullopt);
  EXPECT_EQ(part_text(typed("text/plain; charset=UTF-8"), "ok"), "ok");
  // The Latin-1 byte E9 is converted to its two UTF-8 bytes. The same byte is no ASCII and is
  // refused under us-ascii, and a charset that is not supported is refused even when the text
  // itself is plain ASCII.
  EXPECT_EQ(part_text(typed("text/plain; charset=iso-8859-1"), "\xe9"), "\xc3\xa9");
  EXPECT_EQ(part_text(typed("text/plain; charset=us-ascii"), "\xe9"), std::nullopt);
  EXPECT_EQ(part_text(typed("text/plain; charset=shift_jis"), "abc"), std::nullopt);
}
