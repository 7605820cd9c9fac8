// The order detector: the hints a mail gives (carriers, blanking, references, the
// subject's words), which mail is a candidate, the hints' JSON form, the screening
// question and extraction messages against golden texts of a candidate read from a scan
// file, the reading of replies, and hostile bodies under the work limit.

#include "korvelith_build_paths.h"
#include <gtest/gtest.h>

#include <korvelith_agent/detect/orders.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace orders = korvelith_agent::orders;
namespace organizer = korvelith_agent::organizer;
using korvelith_agent_testing::at;
using korvelith_testing::read_file;
using organizer::Tracking;

namespace {

// Golden files are found from the source tree rather than the working directory, so the tests can
// be started from anywhere.
const fs::path kData = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/detect/data/orders";

// The four numbers differ only in their last digit, and the cases below expect the first three of
// them as UPS hits. A detector that checked the last digit against the rest would fail these
// cases.
const std::string kUps1 = "1Z999AA10123456784", kUps2 = "1Z999AA10123456785", kUps3 = "1Z999AA10123456786",
                  kUps4 = "1Z999AA10123456787";

Tracking ups(std::string n) { return {"ups", std::move(n)}; }

// The fixed fields are not filler. The reply test expects the account, the message id and the
// thread id back in the parsed facts, and the thread id again at the end of the source URL, so a
// changed value here must be changed there too.
orders::Candidate candidate(std::string subject, std::string body, orders::Hints hints = {}) {
  orders::Candidate c;
  c.account = "ann@example.com";
  c.message_id = "m-1";
  c.thread_id = "t-1";
  c.from = "Shop <orders@shop.example>";
  c.subject = std::move(subject);
  c.date = "Tue, 10 Mar 2026 08:00:00 +0000";
  c.body = std::move(body);
  c.hints = std::move(hints);
  return c;
}

}  // namespace

TEST(OrderHints, TrackingNumbersByCarrier) {
  struct Case {
    const char* what;
    std::string subject, from, body;
    std::vector<Tracking> tracking;
  };
  // Two rules are easy to miss. Results are ordered by carrier and not by place in the body: the
  // last case has the 12-digit FedEx number first in the text, yet UPS comes first in the list. A
  // bare run of digits also needs its carrier named somewhere in the mail, as the 12-digit pair
  // shows, and that mention is matched as a whole word, so "DHLX" does not count as DHL.
  const std::vector<Case> cases{
      {"one UPS number twice", "Shipped", "shop@example.com", kUps1 + " and again " + kUps1, {ups(kUps1)}},
      {"four UPS numbers keep the first three",
       "Shipped",
       "shop@example.com",
       kUps1 + " " + kUps2 + " " + kUps3 + " " + kUps4,
       {ups(kUps1), ups(kUps2), ups(kUps3)}},
      {"12 digits without FedEx", "Shipped", "shop@example.com", "Number 123456789012 today", {}},
      {"12 digits with FedEx in the sender",
       "Shipped",
       "Tracking <track@FeDeX.example>",
       "Number 123456789012 today",
       {{"fedex", "123456789012"}}},
      {"a 22-digit 9 number is USPS once, even with FedEx",
       "Shipped",
       "shop@example.com",
       "FedEx or not: 9400111899223456789012",
       {{"usps", "9400111899223456789012"}}},
      {"USPS letters form", "", "", "Item EA123456789US is on its way", {{"usps", "EA123456789US"}}},
      {"TBA has no carrier", "", "", "Amazon TBA123456789012 shipped", {{std::nullopt, "TBA123456789012"}}},
      {"10 digits with DHL", "DHL Express", "", "Waybill 1234567890", {{"dhl", "1234567890"}}},
      {"10 digits with DHLX is no DHL mention", "", "", "DHLX 1234567890", {}},
      {"a number inside a longer word is not one", "", "", "x1Z999AA10123456784", {}},
      {"carrier order, then blanking", "FedEx", "", "123456789012 " + kUps1, {ups(kUps1), {"fedex", "123456789012"}}},
  };
  // Vectors are compared whole, so a wrong order, a repeated number or a missing carrier fails the
  // case just as a missing number does.
  for (const auto& c : cases) EXPECT_EQ(orders::hints(c.subject, c.from, c.body).tracking, c.tracking) << c.what;
}

TEST(OrderHints, ReferencesAndSubjectWords) {
  struct Case {
    const char* what;
    std::string subject, body;
    std::vector<std::string> refs;
    bool keyword, strong;
  };
  // A reference is kept in the spelling met first: "AB12345" wins over the later "ab12345".
  // Leading marks are dropped, so "#X-9876" gives "X-9876". A word without digits after "order"
  // gives nothing and does not end the search. The 3-7-7 form needs no order word before it, and
  // when one is there the number must still be listed once.
  const std::vector<Case> cases{
      {"Order Confirmation is no reference", "Hello", "Thanks! Order Confirmation below.", {}, false, false},
      {"a 3-7-7 number after Order # is listed once", "Hi", "Order # 112-1234567-1234567", {"112-1234567-1234567"},
       false, false},
      {"a bare 3-7-7 number", "", "ref 112-1234567-1234567.", {"112-1234567-1234567"}, false, false},
      {"references differing in case are one", "", "Order number: AB12345. order no. ab12345", {"AB12345"}, false,
       false},
      {"at most three", "", "order A11111 order B22222 order C33333 order D44444", {"A11111", "B22222", "C33333"},
       false, false},
      {"a wordy reference is skipped, the scan goes on", "", "order Confirmed order #X-9876", {"X-9876"}, false,
       false},
      {"subject word", "Shipping update", "", {}, true, false},
      {"strong phrase", "Your order has shipped", "", {}, true, true},
      {"subject words in the body do not count", "Hello", "your order has shipped", {}, false, false},
      {"order confirmation in any case", "ORDER CONFIRMATION", "", {}, true, true},
  };
  // The sender stays the same throughout, so differences between the cases come from the subject
  // and the body alone.
  for (const auto& c : cases) {
    const auto h = orders::hints(c.subject, "shop@example.com", c.body);
    EXPECT_EQ(h.order_refs, c.refs) << c.what;
    EXPECT_EQ(h.subject_keyword, c.keyword) << c.what;
    EXPECT_EQ(h.strong_subject, c.strong) << c.what;
  }
}

TEST(OrderClassify, CandidateRule) {
  struct Case {
    const char* what;
    std::string subject, body;
    bool candidate;
  };
  // A tracking number is enough by itself, and so is a strong subject. An order reference counts
  // only together with an order word in the subject: the same body with "Order #A12345" is refused
  // under "Hello there" and accepted under "Delivery news".
  const std::vector<Case> cases{
      {"a reference without an order word", "Hello there", "Order #A12345 is here", false},
      {"a reference with an order word", "Your order has shipped", "Order #A12345 is here", true},
      {"a reference with a plain order word", "Delivery news", "Order #A12345 is here", true},
      {"a strong subject and no numbers", "Your order has shipped", "Thanks for shopping", true},
      {"a tracking number alone", "Hello", "Parcel " + kUps1, true},
      {"a newsletter", "This week's deals", "Big savings on everything", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    korvelith_agent::detect::FullMessage m;
    m.subject = c.subject;
    m.from = "Shop <shop@example.com>";
    // The body is passed to classify as its own argument. Were this field read instead, the "a
    // tracking number alone" case would see no number under the subject "Hello" and would no
    // longer be a candidate.
    m.body = "not what classify reads";
    const auto got = orders::classify("ann@example.com", m, c.body, {});
    EXPECT_EQ(got.has_value(), c.candidate) << c.what;
    // What classify returns is the set of hints itself, so it must agree with a direct call on the
    // same subject, sender and body.
    if (got) EXPECT_EQ(*got, orders::hints(c.subject, m.from, c.body)) << c.what;
  }
}

TEST(OrderHints, JsonForm) {
  // The two flags differ, so swapping them in the writer or the reader would show up.
  const orders::Hints h{{ups(kUps1), {std::nullopt, "TBA123456789012"}}, {"A12345"}, true, false};
  const std::string text = korvelith_core::json::dump(orders::to_json(h));
  // The exact text fixes the key order and shows that an absent carrier is written as null and not
  // left out.
  EXPECT_EQ(text,
            R"({"tracking":[{"carrier":"ups","number":"1Z999AA10123456784"},{"carrier":null,"number":"TBA123456789012"}],)"
            R"("order_refs":["A12345"],"subject_keyword":true,"strong_subject":false})");
  EXPECT_EQ(korvelith_core::decode::from_bytes<orders::Hints>(text).value(), h);

  // An empty want means that reading has to fail; the error part is looked at only then.
  struct Read {
    std::string json;
    std::optional<orders::Hints> want;
    std::string error;  // a part of the fault's text
  };
  // Scan files written with fewer or more keys must stay readable: missing fields take their
  // defaults and unknown keys are skipped. An array is read by position, in the order tracking,
  // order_refs, subject_keyword, strong_subject. A key given twice is an error even when both
  // values are equal.
  const std::vector<Read> reads{
      {"{}", orders::Hints{}, ""},
      {R"({"strong_subject":true,"extra":[1,2]})", orders::Hints{{}, {}, false, true}, ""},
      {R"([[{"carrier":null,"number":"TBA123456789012"}],["A12345"],true,true])",
       orders::Hints{{{std::nullopt, "TBA123456789012"}}, {"A12345"}, true, true}, ""},
      {R"({"order_refs":[],"order_refs":[]})", std::nullopt, "order_refs"},
      {R"("hints")", std::nullopt, "struct Hints"},
      {R"({"tracking":"1Z"})", std::nullopt, "sequence"},
  };
  for (const auto& r : reads) {
    auto got = korvelith_core::decode::from_bytes<orders::Hints>(r.json);
    if (r.want) {
      ASSERT_TRUE(got) << r.json << ": " << got.error().text();
      EXPECT_EQ(*got, *r.want) << r.json;
    } else {
      ASSERT_FALSE(got) << r.json;
      EXPECT_NE(got.error().text().find(r.error), std::string::npos) << r.json << ": " << got.error().text();
    }
  }
}

// The texts the models get for a candidate as the scan file keeps it.
TEST(OrderPrompts, GoldenTextsOfAQueuedCandidate) {
  auto state = korvelith_core::decode::from_bytes<korvelith_agent::detect::ScanState<orders::Hints>>(
      read_file(kData / "orders-scan.json"));
  ASSERT_TRUE(state) << state.error().text();
  // This must stop the test, since front() on an empty queue is undefined behaviour.
  ASSERT_EQ(state->queued.size(), 1u);
  const auto& c = state->queued.front();

  const auto q = orders::screen_question(c);
  EXPECT_EQ(q.question,
            "Is this email about a purchase on its way to the recipient: an order confirmation, a dispatch or shipping "
            "notice, a tracking update, or a delivery notice?");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
  // The golden texts are compared byte for byte, so a change to the prompt wording, even in
  // spacing or a final newline, needs the same change in the data file.
  EXPECT_EQ(q.material, read_file(kData / "screen-material.txt"));

  // This instant is 11 March at its own offset but still 10 March, 23:30, in UTC, so a day written
  // from it depends on which offset is used.
  const auto messages = orders::extraction_messages(c, at("2026-03-11T00:30:00+01:00"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, korvelith_agent::oai::Role::System);
  EXPECT_EQ(messages[1].role, korvelith_agent::oai::Role::User);
  EXPECT_EQ(messages[0].content, read_file(kData / "extraction-system.txt"));
  EXPECT_EQ(messages[1].content, read_file(kData / "extraction-user.txt"));
  for (const auto& m : messages) EXPECT_FALSE(m.tool_calls || m.tool_call_id);
}

TEST(OrderPrompts, KnownNumbersAndBodyLengths) {
  // Cuts the line of known numbers out of the user message, from just after its label up to the
  // line end.
  const auto line = [](const orders::Hints& h) {
    const auto user = orders::extraction_messages(candidate("s", "b", h), at("2026-03-10T10:00:00+01:00"))[1].content;
    // The 7 is the length of "text): ", so the two have to change together.
    const auto from = user.find("text): ") + 7;
    return user.substr(from, user.find('\n', from) - from);
  };
  EXPECT_EQ(line({}), "none");
  // Tracking numbers come before references. A number gets its carrier in brackets only when one
  // is known, and each reference is led by the word "order".
  EXPECT_EQ(line({{ups(kUps1), {std::nullopt, "TBA123456789012"}}, {"A12345"}, false, false}),
            kUps1 + " (ups), TBA123456789012, order A12345");
  EXPECT_EQ(line({{}, {"A12345", "B2"}, false, false}), "order A12345, order B2");

  // Characters, not bytes: "é" is two bytes.
  std::string body;
  // This gives 7,000 characters in 13,000 bytes: 6,000 two-byte letters followed by 1,000 of "x".
  for (int i = 0; i < 7'000; ++i) body += i < 6'000 ? "\u00e9" : "x";
  const auto c = candidate("Shipped", body);
  const auto material = orders::screen_question(c).material;
  // The screening text keeps the first 6,000 characters, which here are exactly 12,000 bytes. A
  // limit counted in bytes would stop after 3,000 letters.
  EXPECT_TRUE(material.ends_with("\n\n" + body.substr(0, 12'000))) << material.size();
  // The fixed sender address has an "x" of its own, so the search starts at the blank line before
  // the body.
  EXPECT_EQ(material.substr(material.find("\n\n")).find('x'), std::string::npos);
  const auto user = orders::extraction_messages(c, at("2026-03-10T10:00:00+01:00"))[1].content;
  // Extraction gets all 7,000 characters, unlike screening, with the markers directly around the
  // body.
  EXPECT_NE(user.find("--- EMAIL BODY (untrusted) ---\n" + body + "\n--- END ---\n\nReturn the JSON object now."),
            std::string::npos);
  EXPECT_TRUE(user.ends_with("Return the JSON object now."));
}

TEST(OrderReply, ParsedStepByStep) {
  // The two sets of hints drive the fallbacks. The first holds exactly one tracking number and one
  // reference, so both can stand in for what the reply lacks. The second holds two numbers,
  // between which there is no telling, and no reference.
  const orders::Hints one{{ups(kUps1)}, {"HINT-123"}, true, true};
  const orders::Hints two{{ups(kUps1), ups(kUps2)}, {}, true, true};
  // The mail breaks the number across a line and writes it in capitals.
  const auto mail = candidate("Your order has shipped", "Tracking: 1Z999AA1\n0123456784 and EA123456789US", one);
  const std::string web = "https://mail.example";

  struct Case {
    const char* what;
    std::string reply;
    orders::Hints hints;
    // There are three outcomes to tell apart: an error text for an unusable reply, an empty
    // optional for a mail that is not an order, and the facts.
    std::function<void(const std::expected<std::optional<organizer::OrderFacts>, std::string>&)> check;
  };
  auto error = [](std::string text) {
    return [text](const auto& got) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), text);
    };
  };
  auto nothing = [](const auto& got) {
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value());
  };
  // Wraps a check on the facts so that both layers, the expected and the optional, are tested
  // before they are dereferenced.
  auto facts = [](std::function<void(const organizer::OrderFacts&)> check) {
    return [check](const auto& got) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      check(**got);
    };
  };
  // A tracking number from the reply is accepted only if the mail contains it, ignoring case and
  // white space: " 1z999 aa10123456784 " matches the number broken over two lines, and the result
  // keeps the reply's lower case without the spaces. The hints need not list it, as EA123456789US
  // shows. When the number is not in the mail, the reply's carrier goes with it: "dhl" with
  // "NOT-THERE-1" ends as the UPS hint. An order reference has no such test, so "99-X" is taken
  // although the mail lacks it.
  const std::vector<Case> cases{
      {"prose around the object",
       R"(Sure! {"is_order": true, "merchant": "  Shop  ", "summary": " Shipped today. "} Hope this helps.)", one,
       facts([&](const organizer::OrderFacts& f) {
         EXPECT_EQ(f.merchant, "Shop");
         EXPECT_EQ(f.summary, "Shipped today.");
         // The reply holds none of the values from here to the reference: they come from the
         // candidate, its hints and the web address.
         EXPECT_EQ(f.account, "ann@example.com");
         EXPECT_EQ(f.message_id, "m-1");
         EXPECT_EQ(f.thread_id, "t-1");
         EXPECT_EQ(f.subject, "Your order has shipped");
         EXPECT_EQ(f.source_url, "https://mail.example/mail/u/0/#all/t-1");
         EXPECT_EQ(f.tracking, ups(kUps1)) << "the one hint number";
         EXPECT_EQ(f.order_ref, "HINT-123");
         EXPECT_TRUE(f.items.empty());
       })},
      {"no object", "I could not find anything.", one, error("the reply held no JSON object")},
      {"is_order as a string", R"({"is_order": "true", "merchant": "Shop"})", one, nothing},
      {"is_order missing", R"({"merchant": "Shop"})", one, nothing},
      {"is_order false", R"({"is_order": false, "merchant": "Shop"})", one, nothing},
      {"blank merchant", R"({"is_order": true, "merchant": " \t "})", one, error("the reply named no merchant")},
      {"missing merchant", R"({"is_order": true})", one, error("the reply named no merchant")},
      {"merchant not a string", R"({"is_order": true, "merchant": 5})", one, error("the reply named no merchant")},
      {"a number in lower case with spaces, found across the line break",
       R"({"is_order": true, "merchant": "S", "tracking": {"carrier": "UPS ", "number": " 1z999 aa10123456784 "}})",
       two, facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.tracking, (Tracking{"ups", "1z999aa10123456784"})); })},
      {"a number found as written, amazon is no carrier",
       R"({"is_order": true, "merchant": "S", "tracking": {"carrier": "amazon", "number": "EA123456789US"}})", two,
       facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.tracking, (Tracking{std::nullopt, "EA123456789US"})); })},
      {"other is no carrier",
       R"({"is_order": true, "merchant": "S", "tracking": {"carrier": "other", "number": "EA123456789US"}})", two,
       facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.tracking, (Tracking{std::nullopt, "EA123456789US"})); })},
      {"a number not in the mail gives the one hint number",
       R"({"is_order": true, "merchant": "S", "tracking": {"carrier": "dhl", "number": "NOT-THERE-1"}})", one,
       facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.tracking, ups(kUps1)); })},
      {"a number not in the mail with two hint numbers gives none",
       R"({"is_order": true, "merchant": "S", "tracking": {"number": "NOT-THERE-1"}})", two,
       facts([](const organizer::OrderFacts& f) { EXPECT_FALSE(f.tracking); })},
      {"a number not in the mail and no hint numbers gives none",
       R"({"is_order": true, "merchant": "S", "tracking": {"number": "NOT-THERE-1"}})", orders::Hints{},
       facts([](const organizer::OrderFacts& f) { EXPECT_FALSE(f.tracking); })},
      {"items: at most eight non-blank strings",
       R"({"is_order": true, "merchant": "S", "items": ["a", " ", 3, "b ", null, "c", "d", "", "e", "f", "g", "h", "i"]})",
       one,
       facts([](const organizer::OrderFacts& f) {
         // Blank strings, the number 3 and the null are skipped without using up one of the eight
         // places, so "h" still fits and "i" is the first to be dropped.
         EXPECT_EQ(f.items, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
       })},
      {"items not an array", R"({"is_order": true, "merchant": "S", "items": "a, b"})", one,
       facts([](const organizer::OrderFacts& f) { EXPECT_TRUE(f.items.empty()); })},
      {"a null order_ref falls back to the first hint reference",
       R"({"is_order": true, "merchant": "S", "order_ref": null})", one,
       facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.order_ref, "HINT-123"); })},
      {"the reply's order_ref is taken as given, trimmed",
       R"({"is_order": true, "merchant": "S", "order_ref": " 99-X "})", one,
       facts([](const organizer::OrderFacts& f) { EXPECT_EQ(f.order_ref, "99-X"); })},
      {"no order_ref and no hint", R"({"is_order": true, "merchant": "S", "order_ref": ""})", two,
       facts([](const organizer::OrderFacts& f) { EXPECT_FALSE(f.order_ref); })},
  };
  // An ASSERT inside a check returns from that lambda only, so a failed case does not keep the
  // later ones from running. The trace names the case in each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case lets the hints vary while the subject and body stay the same.
    auto with_hints = mail;
    with_hints.hints = c.hints;
    c.check(orders::parse_extraction(c.reply, with_hints, web));
  }
}

TEST(OrderReply, Dates) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const auto c = candidate("s", "b");
  struct Case {
    // The value carries its own quotes where it is a string, so that a bare number and null can be
    // put in the same place.
    const char* value;  // JSON
    std::optional<organizer::Date> want;
  };
  const organizer::Date march12{year(2026) / month(3) / day(12)};
  // Only the first ten bytes count and they must form a real calendar date: "2026-03-12 or so" is
  // read, while 30 February is refused. Unlike the merchant, the value is not trimmed, so one
  // leading space is enough to lose the date.
  const std::vector<Case> cases{
      {R"("2026-03-12")", march12},
      {R"("2026-03-12T10:00:00Z")", march12},
      {R"("2026-03-12 or so")", march12},
      {R"("2026-03-1")", std::nullopt},
      {R"(" 2026-03-12")", std::nullopt},
      {R"("2026-02-30")", std::nullopt},
      {R"("2026-03-1\u00e9")", std::nullopt},  // the tenth byte does not end a character
      {R"("March 12, 2026")", std::nullopt},
      {"20260312", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& k : cases) {
    // Doubled braces are literal ones for fmt, and {0} is used twice so that both date fields get
    // the same value.
    const auto reply = fmt::format(R"({{"is_order": true, "merchant": "S", "expected_from": {0}, "expected_until": {0}}})",
                                   k.value);
    auto got = orders::parse_extraction(reply, c, "https://mail.google.com");
    // An unreadable date costs only that date; the reply must still give its facts.
    ASSERT_TRUE(got && *got) << k.value;
    EXPECT_EQ((*got)->expected_from, k.want) << k.value;
    EXPECT_EQ((*got)->expected_until, k.want) << k.value;
  }
}

// Bodies are untrusted: generated hostile bodies finish, and what is found is in the body.
TEST(OrderHints, HostileBodiesFinish) {
  // A fixed seed makes a failure repeatable with the same standard library. The distributions,
  // unlike the generator, may give other values under another one.
  std::mt19937 rng(1729);
  const std::vector<std::string> pieces{"order", " ", "\t", "#", ":", "-", "1Z", "9", "0", "A", "TBA", "US",
                                        "fedex", "dhl", "\u00e9", "\u0663", "\n", "order number", "no."};
  for (int n = 0; n < 1'000; ++n) {
    std::string body;
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), run(1, 200);
    while (body.size() < 12'000) {
      const auto& p = pieces[pick(rng)];
      // The size is tested before each piece, so a body passes 12,000 bytes by less than one
      // piece.
      for (std::size_t k = run(rng); k > 0 && body.size() < 12'000; --k) body += p;
    }
    // Naming both carriers outside the body brings the patterns that depend on a mention into play
    // for every body.
    const auto h = orders::hints("Your order", "FedEx DHL", body);
    ASSERT_LE(h.tracking.size(), 3u);
    ASSERT_LE(h.order_refs.size(), 3u);
    // The number has to occur in the body literally. One joined from text on both sides of a
    // blanked match would fail here.
    for (const auto& t : h.tracking) ASSERT_NE(body.find(t.number), std::string::npos) << t.number;
  }
}

// A search that runs out of its work limit finds nothing; one pattern's failure must not
// hand its numbers to a later pattern under the wrong carrier.
TEST(OrderHints, WorkLimitGivesNoEntryRatherThanAWrongOne) {
  const std::string body = "Shipped with FedEx: 9400111899223456789012";
  // Sets the baseline: with the usual patterns the number is found, and as USPS although the text
  // names FedEx.
  ASSERT_EQ(orders::hints("", "", body).tracking, (std::vector<Tracking>{{"usps", "9400111899223456789012"}}));

  auto tight = orders::Patterns::compile();
  // Only this pattern is replaced, with a work limit of 1. Index 2 has to remain the place of the
  // USPS source in the list.
  tight.usps = korvelith_core::regex::Regex::compile(orders::kPatternSources[2], 1).value();
  ASSERT_FALSE(tight.usps.search(body)) << "the tight pattern must run out of its limit here";
  // The mail names FedEx, so a search for that carrier could claim the digits USPS failed to take.
  // The result must be empty instead.
  EXPECT_TRUE(orders::hints(tight, "", "", body).tracking.empty());

  // Under the smallest limit some searches still finish: what they give is what the
  // process's patterns give, never another carrier.
  const auto starved = orders::Patterns::compile(1);
  // Holds an order reference and one number each for UPS, FedEx and USPS, so several patterns have
  // something to find.
  const std::string mixed = "Order #A12345 " + kUps1 + " 123456789012 " + body;
  const auto full = orders::hints("Your order has shipped", "FedEx", mixed);
  // The starved result must be a subset, not an equal: finding fewer numbers, or none, passes.
  // Carrier and number are compared together, so a right number under a wrong carrier fails.
  for (const auto& t : orders::hints(starved, "Your order has shipped", "FedEx", mixed).tracking)
    EXPECT_NE(std::find(full.tracking.begin(), full.tracking.end(), t), full.tracking.end()) << t.number;
}
