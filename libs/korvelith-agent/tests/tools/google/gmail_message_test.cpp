// The local message and label records, the reply records they come from, and the text
// clean-up every reader of mail shares.

#include <gtest/gtest.h>

#include <korvelith_agent/tools/google/gmail.hpp>
#include <korvelith_core/base64.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_testing/testing.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tools/google/gmail_wire.hpp"

namespace gmail = korvelith_agent::tools::google::gmail;
namespace decode = korvelith_core::decode;
using korvelith_core::json::OrderedJson;

namespace {

// Padded and URL-safe, so `_` stands where the standard alphabet has `/`. The shape cases below
// show that only this alphabet is read.
std::string b64(std::string_view bytes) { return korvelith_core::base64::encode_url_padded(bytes); }

// The type goes in untouched, so a case can give capitals or parameters. The text is encoded as
// bytes, which lets a case carry invalid UTF-8 such as a lone 0xE9 through JSON.
OrderedJson part(std::string mime, std::string_view text) {
  return {{"mimeType", mime}, {"body", {{"data", b64(text)}}}};
}

// Goes through real JSON text and the decoder instead of filling the record by hand, so the
// reading rules apply here too. A failed decode is reported and an empty record returned, which
// lets the rest of the test run.
gmail::RawFullMessage raw(const OrderedJson& j) {
  auto r = decode::from_bytes<gmail::RawFullMessage>(j.dump());
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(gmail::RawFullMessage{});
}

gmail::FullMessage shaped(const OrderedJson& payload) {
  return gmail::shape(raw({{"id", "m1"}, {"threadId", "t1"}, {"payload", payload}}));
}

// A container has parts and no body of its own; nesting comes from passing one result as a part of
// another.
OrderedJson multipart(std::string mime, std::vector<OrderedJson> parts) {
  return {{"mimeType", mime}, {"parts", parts}};
}

}  // namespace

TEST(GmailRecords, RepliesReadWithTheirAbsentAndNullRules) {
  // Absence has two outcomes: `labels`, `messages` and `next_page_token` stay unset, while
  // `history` and `label_ids` come out as empty lists.
  EXPECT_FALSE(decode::from_bytes<gmail::RawLabelsResponse>("{}")->labels);
  auto list = decode::from_bytes<gmail::RawMessageList>("{}");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->messages);
  EXPECT_FALSE(list->next_page_token);
  EXPECT_TRUE(decode::from_bytes<gmail::wire::HistoryRaw>("{}")->history.empty());
  EXPECT_TRUE(decode::from_bytes<gmail::wire::LabelsRaw>(R"({"id":"m"})")->label_ids.empty());
  // The entry's label ids are not read.
  auto history = decode::from_bytes<gmail::wire::HistoryRaw>(
      R"({"history":[{"id":"5","messagesAdded":[{"message":{"id":"a","threadId":"t","labelIds":["INBOX"]}}]}],
          "historyId":"9","unknown":{"deep":[1,2]}})");
  // The unknown nested object beside `historyId` must not stop the decode.
  ASSERT_TRUE(history);
  EXPECT_EQ(history->history.at(0).messages_added.at(0).message.id, "a");
  // Null is absent for optional values and lists, and a fault for lists empty when absent.
  EXPECT_FALSE(decode::from_bytes<gmail::RawMessageList>(R"({"messages":null,"nextPageToken":null})")->messages);
  EXPECT_FALSE(decode::from_bytes<gmail::wire::HistoryRaw>(R"({"history":null})"));
  EXPECT_FALSE(decode::from_bytes<gmail::wire::LabelsRaw>(R"({"labelIds":null})"));

  // The checks below pick these by position, each with its own record type, so a new case goes at
  // the end or the indexes move. In the first, one whole label does not save the reply: the second
  // lacks its type and the reply is refused.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"labels":[{"id":"a","name":"A","type":"user"},{"id":"b","name":"B"}]})", "missing field `type`"},
      {R"({"history":[{"messagesAdded":[{"labelIds":[]}]}]})", "missing field `message`"},
      {R"({"messages":[{"id":"x"}]})", "missing field `threadId`"},
      {R"({"labels":[],"labels":[]})", "duplicate field `labels`"},
  };
  EXPECT_EQ(decode::from_bytes<gmail::RawLabelsResponse>(refused[0].first).error().message, refused[0].second);
  EXPECT_EQ(decode::from_bytes<gmail::wire::HistoryRaw>(refused[1].first).error().message, refused[1].second);
  EXPECT_EQ(decode::from_bytes<gmail::RawThread>(refused[2].first).error().message, refused[2].second);
  EXPECT_EQ(decode::from_bytes<gmail::RawLabelsResponse>(refused[3].first).error().message, refused[3].second);
  // A total alone is not a profile: without `historyId` the decode fails.
  EXPECT_FALSE(decode::from_bytes<gmail::wire::ProfileRaw>(R"({"messagesTotal":3})"));
  EXPECT_EQ(decode::from_bytes<gmail::wire::ProfileRaw>(R"({"historyId":"7","messagesTotal":3})")->messages_total, 3u);
}

TEST(GmailRecords, MessageAndLabelJsonForms) {
  // The record is filled by position: id, thread, from, to, subject, date, snippet, body, labels.
  // The brace lists further down rely on the same order.
  gmail::FullMessage m{"i", "t", "f", "to", "s", "d", "sn", "b\n", {"INBOX", "L1"}};
  const std::string text = gmail::to_json(m).dump();
  EXPECT_EQ(text,
            R"({"id":"i","thread_id":"t","from":"f","to":"to","subject":"s","date":"d","snippet":"sn","body":"b\n","label_ids":["INBOX","L1"]})");
  EXPECT_EQ(decode::from_bytes<gmail::FullMessage>(text), m);
  // Cuts the closing brace and appends one more member: an unknown key is ignored, so the record
  // still equals `m`.
  EXPECT_EQ(decode::from_bytes<gmail::FullMessage>(text.substr(0, text.size() - 1) + R"(,"extra":1})"), m);
  auto missing = OrderedJson::parse(text);
  missing.erase("snippet");
  EXPECT_EQ(decode::from_bytes<gmail::FullMessage>(missing.dump()).error().message, "missing field `snippet`");
  auto null_body = OrderedJson::parse(text);
  null_body["body"] = nullptr;
  // Null is not read as an empty body; a required text must be a string.
  EXPECT_FALSE(decode::from_bytes<gmail::FullMessage>(null_body.dump()));

  gmail::Label l = gmail::to_label({"Label_1", "Work", "user", std::nullopt, "labelShow"});
  // An unset visibility is written as null and not left out. Reading accepts both forms: the round
  // trip below covers null, the last check an absent key.
  EXPECT_EQ(gmail::to_json(l).dump(),
            R"({"id":"Label_1","name":"Work","type":"user","message_list_visibility":null,"label_list_visibility":"labelShow"})");
  EXPECT_EQ(decode::from_bytes<gmail::Label>(gmail::to_json(l).dump()), l);
  EXPECT_EQ(decode::from_bytes<gmail::Label>(R"({"id":"a","name":"b","type":"system"})")->label_list_visibility,
            std::nullopt);
}

TEST(GmailShape, PicksThePlainPartBeforeAnyHtml) {
  // The CRLFs and the quoted line come back as they are in the first case: shaping picks a part
  // and does not clean it. Dropping quotes is the work of `clean_body`.
  const std::string plain = "Hi\r\n> quoted\r\n";
  struct Case {
    std::string name;
    OrderedJson payload;
    std::string body;
  };
  // The whole tree is searched for plain text before HTML is taken, so "deep plain" wins over the
  // earlier HTML part. A plain part that is blank or not UTF-8 gives way to HTML, and with none
  // left the body is empty. Types match exactly. In the data cases `Pz8_` gives three question
  // marks but `Pz8/` nothing, and `YQ=` fails because one byte needs two padding signs or none.
  const Case cases[] = {
      {"alternative", multipart("multipart/alternative", {part("text/plain", plain), part("text/html", "<p>x</p>")}),
       plain},
      {"mixed, html first",
       multipart("multipart/mixed", {part("text/html", "<p>html</p>"),
                                     multipart("multipart/related", {part("text/plain", "deep plain")})}),
       "deep plain"},
      {"blank plain", multipart("multipart/alternative", {part("text/plain", " \r\n\t"), part("text/html", "<b>H</b>")}),
       "H"},
      {"latin-1 plain", multipart("multipart/alternative", {part("text/plain", "caf\xe9")}), ""},
      {"latin-1 plain, html after", multipart("multipart/mixed", {part("text/plain", "caf\xe9"), part("text/html", "ok")}),
       "ok"},
      {"type with parameters", part("text/plain; charset=utf-8", "x"), ""},
      {"type in capitals", part("TEXT/PLAIN", "x"), ""},
      {"standard alphabet", {{"mimeType", "text/plain"}, {"body", {{"data", "Pz8/"}}}}, ""},
      {"url-safe alphabet", {{"mimeType", "text/plain"}, {"body", {{"data", "Pz8_"}}}}, "??\x3f"},
      {"unpadded", {{"mimeType", "text/plain"}, {"body", {{"data", "YWI"}}}}, "ab"},
      {"padded", {{"mimeType", "text/plain"}, {"body", {{"data", "YWI="}}}}, "ab"},
      {"partial padding", {{"mimeType", "text/plain"}, {"body", {{"data", "YQ="}}}}, ""},
      {"line break in data", {{"mimeType", "text/plain"}, {"body", {{"data", "YW\nI="}}}}, ""},
      {"no data", {{"mimeType", "text/plain"}, {"body", OrderedJson::object()}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shaped(c.payload).body, c.body) << c.name;
}

TEST(GmailShape, HeadersLabelsAndAMessageWithoutPayload) {
  OrderedJson payload = part("text/plain", "x");
  payload["headers"] = {{{"name", "Subject"}, {"value", "first"}},  {{"name", "SUBJECT"}, {"value", " second "}},
                        {{"name", "fRoM"}, {"value", "=?UTF-8?B?QQ==?="}}, {{"name", "Cc"}, {"value", "c"}},
                        {{"name", "Date"}, {"value", "Mon, 1 Jan 2024 10:00:00 +0000"}}};
  auto m = shaped(payload);
  // Names match in any case, and of two subjects the later one wins with its blanks kept.
  EXPECT_EQ(m.subject, " second ");
  // An encoded word stays as sent; shaping does not decode it.
  EXPECT_EQ(m.from, "=?UTF-8?B?QQ==?=");
  EXPECT_EQ(m.to, "");
  EXPECT_EQ(m.date, "Mon, 1 Jan 2024 10:00:00 +0000");

  // Without a payload the headers and body are empty texts, while the snippet and labels still
  // come through, since they sit on the message itself.
  auto bare = gmail::shape(raw({{"id", "m"}, {"threadId", "t"}, {"snippet", "s"}, {"labelIds", {"INBOX"}}}));
  EXPECT_EQ(bare, (gmail::FullMessage{"m", "t", "", "", "", "", "s", "", {"INBOX"}}));
}

TEST(GmailText, HtmlToText) {
  // Entities are decoded after tags are removed, or `&lt;b&gt;` would vanish as a tag. A removed
  // comment or stray closer leaves a space, so "Hi" and "!" come out as "Hi !". A comment ends at
  // its first `-->`. A style block that never closes loses its tag alone and keeps its text, and a
  // name must match whole: `<styles>` is an ordinary tag.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"x<br>y", "x\ny"},
      {"x<BR />y", "x\ny"},
      {"<style>p{}</style>Hi", "Hi"},
      {"<STYLE type=x>p{}\n</ style >Hi<!-- c\n -->!", "Hi !"},
      {"<head><title>T</title></head><body>Body</body>", "Body"},
      {"<styles>kept</styles>", "kept"},
      {"a &amp; b", "a & b"},
      {"&lt;b&gt;", "<b>"},
      {"<div>one</div>\n\n\n<div>two</div>", "one\n\ntwo"},
      {"a < b", "a < b"},
      {"<style>a</style>b</style>c", "b c"},
      {"<title>x</ title\n>y<headline>z</headline>", "y z"},
      {"<!-- a <!-- b -->c-->", "c-->"},
      {"<style>open <b>x</b>", "open x"},
      {"<style x<!-- c -->y", "<style x y"},
      {"<script>s</scripts></script>t", "t"},
  };
  for (const auto& [html, text] : cases)
    EXPECT_EQ(gmail::extract_html(gmail::MessagePart{"text/html", {}, gmail::MessageBody{b64(html)}, {}}), text)
        << html;
  // Blank HTML gives way to a child with text.
  auto root = raw({{"id", "m"}, {"threadId", "t"},
                   {"payload", {{"mimeType", "text/html"}, {"body", {{"data", b64("<p> </p>")}}},
                                {"parts", {part("text/html", "inner")}}}}});
  // Blankness is judged on the cleaned text: the raw `<p> </p>` is not blank, but nothing is left
  // of it.
  EXPECT_EQ(gmail::extract_html(*root.payload), "inner");
}

TEST(GmailText, HostileHtmlIsCleanedInOnePass) {
  // Openers that never close, each of which a lazy search would follow to the end of the
  // body, between blocks that do close.
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times + 3);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    // The closing word must survive the clean-up, which shows that the text after the unclosed
    // openers is kept.
    return out + "end";
  };
  // The bodies run from 900,000 to 1,150,000 bytes. In the first, 14 bytes repeated 70,000 times,
  // a search to the end from each opener would take some 34 billion byte steps, far beyond the
  // limit below; a single pass takes about a million.
  const std::string bodies[] = {repeat("<style><!---->", 70'000), repeat("<script><title></title>", 50'000),
                                repeat("<head x<!-- -->", 70'000), repeat("<!-- <style>", 80'000),
                                repeat("</style <", 100'000)};
  for (const auto& html : bodies) {
    const auto started = std::chrono::steady_clock::now();
    auto text = gmail::extract_html(gmail::MessagePart{"text/html", {}, gmail::MessageBody{b64(html)}, {}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(text) << html.substr(0, 30);
    EXPECT_TRUE(text->ends_with("end")) << html.substr(0, 30);
    EXPECT_LT(took, std::chrono::seconds(1)) << html.substr(0, 30);
  }
}

TEST(GmailText, Entities) {
  // One pass only: `&amp;lt;` becomes `&lt;` and is not decoded again. What cannot be a character
  // stays as written, such as 55296 (0xD800, a surrogate) and 1114112 (0x110000, one past the last
  // code point). Names are case-sensitive, a capital X is not a hex mark, and the semicolon is
  // required.
  const std::pair<std::string, std::string> cases[] = {
      {"&amp;lt;", "&lt;"},    {"&#x41;", "A"},          {"&#X41;", "&#X41;"},      {"&#xD800;", "&#xD800;"},
      {"&#65;", "A"},          {"&#55296;", "&#55296;"}, {"&#1114112;", "&#1114112;"}, {"&#x10FFFF;", "\U0010FFFF"},
      {"&NBSP;", "&NBSP;"},    {"&hearts;", "&hearts;"}, {"a&nbsp;b", "a b"},       {"a&shy;b", "ab"},
      {"&quot;&apos;&hellip;&euro;", "\"'\u2026\u20AC"}, {"&amp", "&amp"},         {"&#x1234567;", "&#x1234567;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gmail::decode_entities(in), out) << in;
  // Built by length, because a literal holding just a NUL would compare as an empty string.
  EXPECT_EQ(gmail::decode_entities("&#0;"), std::string(1, '\0'));
}

TEST(GmailText, CollapseWhitespace) {
  // In the first case the leading blank lines go, runs of blanks shrink to one, line ends are
  // trimmed and the blank lines in the middle become one. A line holding only a blank counts as
  // empty, and Unicode spaces count as blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"\n\n a  b \n\n\n c\t\n", "a b\n\nc"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\u00A0\u2003b", "a b"},
      {"  \n \t ", ""},
      {"x\n \n\ny", "x\n\ny"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gmail::collapse_whitespace(in), out) << in;
}

TEST(GmailText, CleanBody) {
  // A line is quoted when `>` is its first character after any blanks, so "a > b" stays. Reply
  // headers, separators and underscore rules cut the rest of the body when text stands before
  // them. Control characters go, including U+0085, which is two bytes in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"Thanks!\n\nOn Mon, 1 Jan 2024, Ann wrote:\n> hi", "Thanks!"},
      {"On Mon, Ann wrote:\n> hi\nmore", "On Mon, Ann wrote:\nmore"},
      {"keep\n  > quoted\na > b", "keep\na > b"},
      {"Hi\r\nthere\x01\x7f\xc2\x85!", "Hi\nthere!"},
      {"Reply\n-----Original Message-----\nold", "Reply"},
      {"Reply\n\nFrom: Ann <a@x>\n\nSent: Monday\nold", "Reply"},
      {"Top\n____________\nfooter", "Top"},
      {"\n  \n-- Forwarded message --\nbody", "-- Forwarded message --\nbody"},
      {"a\tb", "a b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gmail::clean_body(in, 1000), out) << in;

  const std::string note = "\n\n[\u2026 truncated; the message continues]";
  // A body of exactly the limit is left whole. Past it the note is added on top, so a cut result
  // is longer than the limit.
  EXPECT_EQ(gmail::clean_body("abcde", 5), "abcde");
  EXPECT_EQ(gmail::clean_body("abcdef", 5), "abcde" + note);
  std::string e240;
  for (int i = 0; i < 240; ++i) e240 += "\u00e9";
  // The limit counts characters, not bytes: these 240 letters take 480 bytes and are not cut.
  EXPECT_EQ(gmail::clean_body(e240, 240), e240);
  EXPECT_EQ(gmail::clean_body(e240 + "\u00e9", 240), e240 + note);
  // A bad byte is replaced here, whereas shaping turns down a whole part for it.
  EXPECT_EQ(gmail::clean_body("caf\xe9", 10), "caf\uFFFD");
}

TEST(GmailText, LabelNamesThreadsAndDateOrder) {
  // User labels keep their name, even one with the category prefix. System labels lose the prefix
  // and are recased by Unicode rules, where the upper case of one letter may be two: `ß` gives
  // "SS".
  const std::pair<gmail::Label, std::string> labels[] = {
      {{"x", "CATEGORY_X", "user", {}, {}}, "CATEGORY_X"}, {{"x", "CATEGORY_", "system", {}, {}}, ""},
      {{"x", "SENT", "system", {}, {}}, "Sent"},           {{"x", "CATEGORY_PROMOTIONS", "system", {}, {}}, "Promotions"},
      {{"x", "\u00dfIG", "system", {}, {}}, "SSig"},       {{"x", "\u0130X", "system", {}, {}}, "\u0130x"},
  };
  for (const auto& [label, name] : labels) EXPECT_EQ(gmail::label_display_name(label), name) << label.name;

  EXPECT_EQ(gmail::format_thread({}), std::nullopt);
  std::vector<gmail::FullMessage> thread{{"1", "t", "ann", "bob", "Hi", "d1", "Hi &amp; bye", "", {}},
                                         {"2", "t", "bob", "ann", "", "d2", "s", "Sure\n> Hi", {}}};
  // The heading takes the last message's subject, here empty, and not the first's "Hi". The first
  // message has no body, so its snippet is shown with its entity undecoded; the second loses its
  // quoted line.
  EXPECT_EQ(gmail::format_thread(thread),
            "Subject: (no subject)\nMessages: 2\n\nFrom: ann\nTo: bob\nDate: d1\n\nHi &amp; bye\n\n---\n\n"
            "From: bob\nTo: ann\nDate: d2\n\nSure");

  std::vector<gmail::FullMessage> msgs;
  for (auto [id, date] : std::initializer_list<std::pair<const char*, const char*>>{
           {"late", "Tue, 2 Jan 2024 10:00:00 +0000"}, {"same-a", "Mon, 1 Jan 2024 12:00:00 +0200"},
           {"undated", "soon"}, {"early", "1 Jan 2024 09:00:00 GMT"}, {"same-b", "Mon, 1 Jan 2024 10:00:00 +0000"},
           {"empty", ""}})
    msgs.push_back({id, "t", "", "", "", date, "", "", {}});
  // 12:00 +0200 and 10:00 +0000 are the same instant, so the two keep their input order. Dates
  // that are empty or cannot be parsed come first, also in input order.
  gmail::sort_by_date(msgs);
  std::vector<std::string> order;
  for (const auto& m : msgs) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"undated", "empty", "early", "same-a", "same-b", "late"}));
}
