// The Gmail REST client against the Google stand-in on loopback.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/tools/google/endpoints.hpp>
#include <korvelith_agent/tools/google/gmail.hpp>
#include <korvelith_core/base64.hpp>
#include <korvelith_testing/testing.hpp>

#include <string>
#include <vector>

namespace gmail = korvelith_agent::tools::google::gmail;
namespace google = korvelith_agent::tools::google;
namespace rt = korvelith_core::rt;
namespace kclock = korvelith_agent::clock;
using google_standin::Fault;
using google_standin::Json;
using korvelith_core::SecretString;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The one mailbox owner in these tests: the account in the fixture, the recipient of m1, the
// holder of the access token and the sender of the composed mail.
constexpr const char* kAnn = "ann@example.com";

// Three messages picked so that each one takes a different path. m1 has both text and HTML plus a
// header no result field holds, m2 has only HTML and shares thread t1, and the third is in the
// trash with a slash in its id. The history starts at 500, so later expected ids count up from
// there.
Json fixture() {
  Json messages = Json::array();
  messages.push_back({{"id", "m1"}, {"threadId", "t1"}, {"labelIds", {"INBOX", "UNREAD"}},
                      {"internalDate", "1700000000000"}, {"snippet", "Order &amp; shipping"},
                      {"headers", {{"From", "shop@x"}, {"To", kAnn}, {"Subject", "Shipped"},
                                   {"Date", "Tue, 14 Nov 2023 22:13:20 +0000"}, {"X-Other", "y"}}},
                      {"text", "Your order shipped.\r\n"}, {"html", "<p>html</p>"}});
  messages.push_back({{"id", "m2"}, {"threadId", "t1"}, {"labelIds", {"INBOX"}}, {"internalDate", "1700000100000"},
                      {"headers", {{"Subject", "Re: Shipped"}}}, {"html", "<p>Thanks</p>"}});
  messages.push_back({{"id", "a/b"}, {"threadId", "t2"}, {"labelIds", {"TRASH"}}, {"internalDate", "1600000000000"},
                      {"text", "slash id"}});
  return {{"accounts", {{{"email", kAnn}, {"history_id", 500}, {"messages", messages}}}}};
}

struct World {
  google_standin::GoogleStandin standin{fixture()};
  const korvelith_agent::http::Client& client = korvelith_agent::http::client();
  std::string base = standin.gmail_base();
  SecretString token{standin.issue_access_token(kAnn)};

  void fault(std::string route, int status, std::string body, korvelith_testing::HttpHeaders headers = {}) {
    Fault f;
    f.route = std::move(route);
    f.status = status;
    f.body = std::move(body);
    f.headers = std::move(headers);
    standin.add_fault(std::move(f));
  }
  // Gives the query of the latest request on a route as ordered pairs, so repeated keys and their
  // order are compared too. With no request yet it gives an empty list.
  Pairs last_query(std::string_view route) {
    auto seen = standin.requests_of(route);
    return seen.empty() ? Pairs{} : seen.back().query;
  }
};

// Keeps the order of the messages, so a comparison with the result also checks the order in which
// they were returned.
std::vector<std::string> ids(const std::vector<gmail::FullMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

// Floors to whole seconds, the precision at which a time built from a Retry-After header is
// compared.
std::int64_t unix_seconds(kclock::Instant t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

}  // namespace

TEST(GmailClient, EveryOperationAgainstTheStandIn) {
  World w;
  auto labels = rt::block_on(gmail::list_labels(w.client, w.base, w.token));
  ASSERT_TRUE(labels) << labels.error();
  // The label counts are absent for this label and must come out as nullopt, not as zero.
  EXPECT_EQ(labels->at(2), (gmail::Label{"INBOX", "INBOX", "system", std::nullopt, std::nullopt}));

  EXPECT_EQ(rt::block_on(gmail::get_labels(w.client, w.base, w.token, "m1")), (std::vector<std::string>{"INBOX", "UNREAD"}));
  // Labels alone are read with the minimal format, so no headers or body are requested.
  EXPECT_EQ(w.last_query("messages.get"), (Pairs{{"format", "minimal"}}));

  auto m1 = rt::block_on(gmail::get_message(w.client, w.base, w.token, "m1"));
  ASSERT_TRUE(m1) << m1.error();
  // The plain text wins over the HTML part and keeps its CRLF, the snippet keeps its HTML entity
  // undecoded, and the X-Other header has no place in the result.
  EXPECT_EQ(*m1, (gmail::FullMessage{"m1", "t1", "shop@x", kAnn, "Shipped", "Tue, 14 Nov 2023 22:13:20 +0000",
                                     "Order &amp; shipping", "Your order shipped.\r\n", {"INBOX", "UNREAD"}}));
  // A slash in an id travels escaped and finds the message.
  auto slash = rt::block_on(gmail::get_message(w.client, w.base, w.token, "a/b"));
  ASSERT_TRUE(slash) << slash.error();
  EXPECT_EQ(slash->body, "slash id");
  EXPECT_EQ(w.standin.requests_of("messages.get").back().target, "/gmail/v1/users/me/messages/a%2Fb?format=full");

  auto meta = rt::block_on(gmail::get_message_metadata(w.client, w.base, w.token, "m1"));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->subject, "Shipped");
  // The metadata format brings headers but no body, so the body is an empty string and not an
  // error. The four wanted headers travel as one repeated query key.
  EXPECT_EQ(meta->body, "");
  EXPECT_EQ(w.last_query("messages.get"), (Pairs{{"format", "metadata"}, {"metadataHeaders", "From"},
                                                 {"metadataHeaders", "To"}, {"metadataHeaders", "Subject"},
                                                 {"metadataHeaders", "Date"}}));

  auto thread = rt::block_on(gmail::get_thread(w.client, w.base, w.token, "t1"));
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ(ids(*thread), (std::vector<std::string>{"m1", "m2"}));
  // m2 has no text part, so its body is derived from the HTML with the tags removed: <p>Thanks</p>
  // becomes Thanks.
  EXPECT_EQ(thread->at(1).body, "Thanks");

  auto profile = rt::block_on(gmail::get_profile(w.client, w.base, w.token));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->history_id, "500");
  // The total counts the trashed message as well, unlike the filtered listing below, which finds
  // two.
  EXPECT_EQ(profile->messages_total, 3u);

  // Paged listing of the whole mailbox as the download asks for it.
  std::vector<std::string> listed;
  std::optional<std::string> page;
  // With a page size of 1 the two matching messages need at least two rounds, each passing on the
  // token of the one before. The bound of 5 ends the test even if a token were returned every
  // time.
  for (int i = 0; i < 5; ++i) {
    auto got = rt::block_on(gmail::list_message_page(w.client, w.base, w.token, "-in:trash -in:spam -in:chats", 1, page));
    ASSERT_TRUE(got) << got.error();
    for (const auto& [id, thread_id] : got->refs) listed.push_back(id);
    page = got->next_page_token;
    if (!page) break;
  }
  // Newest first: m2 is dated 100 seconds after m1. The trashed message is left out by the query.
  EXPECT_EQ(listed, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(rt::block_on(gmail::list_message_ids(w.client, w.base, w.token, "label:TRASH in:trash", 500)),
            (gmail::MessageRefs{{"a/b", "t2"}}));

  // History of changes made after the start.
  w.standin.add_message(kAnn, {{"id", "m3"}, {"threadId", "t3"}, {"labelIds", {"INBOX"}}, {"text", "new"}});
  // One label is added and another removed, yet m1 must be reported as relabeled once. Together
  // with the added and the deleted message the history moves from 500 to 504, so any further
  // mailbox change before the listing would break the expected ids.
  w.standin.relabel(kAnn, "m1", {"STARRED"}, {"UNREAD"});
  w.standin.delete_message(kAnn, "m2");
  auto history = rt::block_on(gmail::list_history(w.client, w.base, w.token, "500", std::nullopt));
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->added, std::vector<std::string>{"m3"});
  EXPECT_EQ(history->deleted, std::vector<std::string>{"m2"});
  EXPECT_EQ(history->relabeled, std::vector<std::string>{"m1"});
  EXPECT_EQ(history->history_id, "504");
  EXPECT_EQ(history->last_id, "504");
  EXPECT_EQ(history->next_page_token, std::nullopt);
  // The four history types are sent as a repeated key in a fixed order, and no page token is sent
  // when there is none.
  EXPECT_EQ(w.last_query("history.list"), (Pairs{{"startHistoryId", "500"}, {"historyTypes", "messageAdded"},
                                                 {"historyTypes", "messageDeleted"}, {"historyTypes", "labelAdded"},
                                                 {"historyTypes", "labelRemoved"}}));

  // What is sent is exactly what was composed.
  const std::string rfc822 = gmail::build_rfc822(kAnn, "bob@x", std::nullopt, "Caf\u00e9", "Hi\nthere");
  // A successful send yields the id of the new message, which is used further down to read its
  // labels back.
  auto sent = rt::block_on(gmail::send_raw(w.client, w.base, w.token, rfc822));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(w.standin.sent(kAnn), std::vector<std::string>{rfc822});
  auto send_seen = w.standin.requests_of("messages.send").at(0);
  EXPECT_EQ(send_seen.header("Content-Type"), "application/json");
  // The message is wrapped in JSON as URL-safe base64 with padding. Parsing the body before
  // comparing makes the check independent of JSON spacing.
  EXPECT_EQ(Json::parse(send_seen.body), (Json{{"raw", korvelith_core::base64::encode_url_padded(rfc822)}}));
  EXPECT_EQ(rt::block_on(gmail::get_labels(w.client, w.base, w.token, *sent)), std::vector<std::string>{"SENT"});

  // The token is the only credential, and it goes only as a bearer token.
  for (const auto& seen : w.standin.requests()) {
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + std::string(w.token.view())) << seen.target;
    EXPECT_EQ(seen.account, kAnn);
  }
}

TEST(GmailClient, RepliesAndFailuresAsOneTable) {
  World w;
  // Taken before any request, so it is a lower bound for the retry time computed much later in
  // this test.
  const auto now = std::chrono::system_clock::now();
  // Each of these characters takes two bytes in UTF-8, so a limit counted in bytes would give a
  // different cut than one counted in characters. The table below expects 300 characters, which is
  // 600 bytes.
  const std::string thousand = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\u00e9";
    return s;
  }();
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += "\u00e9";

  // Empty objects and empty page tokens.
  w.fault("labels.list", 200, "{}");
  // A missing labels array reads as an empty list, not as a decoding error.
  EXPECT_EQ(rt::block_on(gmail::list_labels(w.client, w.base, w.token)), std::vector<gmail::Label>{});
  w.fault("messages.list", 200, R"({"nextPageToken":""})");
  auto empty_list = rt::block_on(gmail::list_message_page(w.client, w.base, w.token, std::nullopt, 10, ""));
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->refs.empty());
  EXPECT_EQ(empty_list->next_page_token, std::nullopt);
  // An empty page token counts as no token in both directions: the reply's one becomes nullopt,
  // and the one passed in is not sent.
  EXPECT_EQ(w.last_query("messages.list"), (Pairs{{"maxResults", "10"}}));
  w.fault("history.list", 200, "{}");
  auto empty_history = rt::block_on(gmail::list_history(w.client, w.base, w.token, "77", ""));
  ASSERT_TRUE(empty_history);
  // A reply without a history id falls back to the start id that was passed in, so the caller
  // keeps its position.
  EXPECT_EQ(empty_history->history_id, "77");
  // Five pairs are the start id and the four history types; a sixth would mean the empty page
  // token had been sent.
  EXPECT_EQ(w.last_query("history.list").size(), 5u);
  // Message x is relabeled three times across two records, the first of which has no id of its
  // own. Relabeled ids are reported once, whereas added ids keep their duplicates.
  w.fault("history.list", 200, R"({"nextPageToken":"","history":[{"labelsAdded":[{"message":{"id":"x"}}],
      "labelsRemoved":[{"message":{"id":"x"}}]},{"id":"9","labelsAdded":[{"message":{"id":"x"}}],
      "messagesAdded":[{"message":{"id":"y","labelIds":["A"]}},{"message":{"id":"y"}}]}]})");
  auto dup = rt::block_on(gmail::list_history(w.client, w.base, w.token, "1", std::nullopt));
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->relabeled, std::vector<std::string>{"x"});
  EXPECT_EQ(dup->added, (std::vector<std::string>{"y", "y"}));
  EXPECT_EQ(dup->next_page_token, std::nullopt);

  // Blank and padded queries.
  ASSERT_TRUE(rt::block_on(gmail::list_message_page(w.client, w.base, w.token, " \t ", 5, std::nullopt)));
  // A query of nothing but whitespace is dropped, while the padded one below is sent with its
  // spaces untouched.
  EXPECT_EQ(w.last_query("messages.list"), (Pairs{{"maxResults", "5"}}));
  ASSERT_TRUE(rt::block_on(gmail::list_message_page(w.client, w.base, w.token, "  shipped  ", 5, "")));
  EXPECT_EQ(w.last_query("messages.list"), (Pairs{{"maxResults", "5"}, {"q", "  shipped  "}}));

  struct Case {
    std::string name;
    std::function<void()> script;
    std::function<std::expected<std::string, std::string>()> call;  // the error text is the case's result
    std::string expected;
  };
  auto labels_call = [&] {
    auto r = rt::block_on(gmail::list_labels(w.client, w.base, w.token));
    return r ? std::expected<std::string, std::string>("ok") : std::unexpected(r.error());
  };
  auto profile_call = [&] {
    auto r = rt::block_on(gmail::get_profile(w.client, w.base, w.token));
    return r ? std::expected<std::string, std::string>("ok") : std::unexpected(r.error());
  };
  const std::string not_found = google_standin::google_error(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
  // Error texts are matched in full, including the trailing space when the body is empty. The
  // decoding positions can be counted: the opening {"labels":[ takes 11 characters and the label
  // object 21, so the missing type is noticed at the closing brace in column 32. A lone { ends at
  // column 1.
  const Case cases[] = {
      {"history below the retention floor", [&] { w.standin.set_history_floor(kAnn, 400); },
       [&] {
         // Start id 300 lies below the floor of 400. The error is exactly the constant, with no
         // operation name or HTTP status around it.
         auto r = rt::block_on(gmail::list_history(w.client, w.base, w.token, "300", std::nullopt));
         return r ? std::expected<std::string, std::string>("ok") : std::unexpected(r.error());
       },
       std::string(gmail::kHistoryTooOld)},
      {"a message that is gone", [] {},
       [&] {
         auto r = rt::block_on(gmail::get_message(w.client, w.base, w.token, "nope"));
         return r ? std::expected<std::string, std::string>("ok") : std::unexpected(r.error());
       },
       "message nope: HTTP 404 Not Found " + not_found},
      {"a 1,000-character body", [&] { w.fault("labels.list", 500, thousand); }, labels_call,
       "labels: HTTP 500 Internal Server Error " + three_hundred},
      {"a status without a reason", [&] { w.fault("profile", 599, ""); }, profile_call,
       "profile: HTTP 599 <unknown status code> "},
      {"a label without type", [&] { w.fault("labels.list", 200, R"({"labels":[{"id":"a","name":"b"}]})"); },
       labels_call, "labels: error decoding response body for url (" + w.base + "/labels): labels[0]: missing field `type` at line 1 column 32"},
      {"malformed JSON", [&] { w.fault("profile", 200, "{"); }, profile_call,
       "profile: error decoding response body for url (" + w.base + "/profile): EOF while parsing an object at line 1 column 1"},
      {"an expired token", [&] { w.standin.advance_clock(std::chrono::hours(2)); }, labels_call,
       "labels: HTTP 401 Unauthorized {\"error\":{\"code\":401,"},
  };
  for (const auto& c : cases) {
    c.script();
    auto got = c.call();
    ASSERT_FALSE(got) << c.name;
    if (c.name == "an expired token") {
      EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();  // Google's long object, cut
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }

  // A 429 with a one-character body and a retry time in seconds.
  World r;
  // A fresh World is needed here, since the token in the first one has expired by now.
  r.fault("messages.list", 429, "x", {{"Retry-After", "120"}});
  auto limited = rt::block_on(gmail::list_message_ids(r.client, r.base, r.token, std::nullopt, 1));
  ASSERT_FALSE(limited);
  ASSERT_TRUE(limited.error().starts_with("messages: HTTP 429 Too Many Requests x Retry after ")) << limited.error();
  EXPECT_TRUE(gmail::is_rate_limited(limited.error()));
  // The retry time exists only inside the error text, so the client writes it there and this call
  // reads it back.
  auto until = gmail::retry_after(limited.error());
  ASSERT_TRUE(until);
  const auto expected = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + 120;
  EXPECT_GE(unix_seconds(*until), expected);
  EXPECT_LE(unix_seconds(*until), expected + 60);  // the seconds since `now`, however slow the machine

  // A body that already names its retry time gets no second one.
  r.fault("messages.list", 403, R"({"error":{"message":"Quota exceeded. Retry after 2030-01-02T03:04:05.250Z."}})",
          {{"Retry-After", "30"}});
  // The header's 30 seconds must not be appended, because the body already states a time. The
  // search below starts one position after the first hint, so it would find a second one.
  auto quota = rt::block_on(gmail::list_message_ids(r.client, r.base, r.token, std::nullopt, 1));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().find("Retry after ", quota.error().find("Retry after ") + 1), std::string::npos);
  EXPECT_TRUE(gmail::is_rate_limited(quota.error()));
  // The time comes from the body and keeps its fraction: 03:04:05.250 ends in 250 milliseconds.
  EXPECT_EQ(gmail::retry_after(quota.error())->time_since_epoch(),
            std::chrono::milliseconds(1893553445250));

  // The per-account limit answers 429 beyond it: two requests within one second.
  r.standin.set_rate_limit(kAnn, 1);
  const auto started = std::chrono::steady_clock::now();
  auto first = rt::block_on(gmail::get_profile(r.client, r.base, r.token));
  auto second = rt::block_on(gmail::get_profile(r.client, r.base, r.token));
  EXPECT_TRUE(first) << first.error();
  // The second call is sure to be refused only if both calls ran within one second. On a slower
  // machine the limit may already have reset, so the check is skipped; the steady clock keeps
  // wall-clock changes out of it.
  if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
    ASSERT_FALSE(second);
    EXPECT_TRUE(gmail::is_rate_limited(second.error())) << second.error();
  }

  // No reply at all.
  const std::string closed = "http://127.0.0.1:" + std::to_string(korvelith_testing::free_port()) + "/gmail/v1/users/me";
  // No server listens on the port, so there is no status to report. Only the operation's prefix is
  // checked, as the rest is the transport's own text. The expired token is irrelevant, because no
  // request arrives.
  auto nobody = rt::block_on(gmail::list_labels(w.client, closed, w.token));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().starts_with("labels: ")) << nobody.error();
}

TEST(GmailClient, RetryHints) {
  // This instant is 2023-11-14T22:13:20Z, so a header of 120 gives 22:15:20 and one of -20 gives
  // 22:13:00, a time already past.
  const kclock::Instant now{std::chrono::seconds(1700000000)};
  // A value is either whole seconds, with optional sign and surrounding blanks, or an HTTP date.
  // Fourteen nines still fit a 64-bit integer and are clamped to the last time the clock can hold;
  // twenty nines do not fit and give no hint, like any other unreadable value.
  const std::pair<std::string, std::optional<std::string>> headers[] = {
      {"120", "Retry after 2023-11-14T22:15:20Z"},
      {"  30\t", "Retry after 2023-11-14T22:13:50Z"},
      {"+5", "Retry after 2023-11-14T22:13:25Z"},
      {"-20", "Retry after 2023-11-14T22:13:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "Retry after 2015-10-21T07:28:00Z"},
      {"99999999999999", "Retry after 2262-04-11T23:47:16Z"},  // held at the end of the clock
      {"99999999999999999999", std::nullopt},
      {"30 s", std::nullopt},
      {"3\u00e90", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  // The name is in lower case here and capitalised below, so both spellings must be found.
  for (const auto& [value, hint] : headers)
    EXPECT_EQ(gmail::retry_after_header({{"retry-after", value}}, now), hint) << value;
  // With repeated headers the first one counts: 5 seconds, not 10.
  EXPECT_EQ(gmail::retry_after_header({{"Retry-After", "5"}, {"Retry-After", "10"}}, now),
            "Retry after 2023-11-14T22:13:25Z");
  EXPECT_EQ(gmail::retry_after_header({}, now), std::nullopt);

  // The time is found in the middle of other text, and punctuation after it is ignored. An offset
  // is converted, so 23:13:20+01:00 equals 22:13:20Z. The phrase is case-sensitive, and without a
  // readable time after it there is no result.
  const std::pair<std::string, std::optional<std::int64_t>> texts[] = {
      {"x Retry after 2023-11-14T22:13:20.5Z.\"}", 1700000000500},
      {"(Retry after 2023-11-14T23:13:20+01:00)", 1700000000000},
      {"Retry after 2023-11-14T22:13:20Z, then", 1700000000000},
      {"Retry after soon", std::nullopt},
      {"retry after 2023-11-14T22:13:20Z", std::nullopt},
      {"Retry after ", std::nullopt},
  };
  for (const auto& [text, ms] : texts) {
    auto at = gmail::retry_after(text);
    EXPECT_EQ(at ? std::optional(std::chrono::floor<std::chrono::milliseconds>(*at).time_since_epoch().count())
                 : std::nullopt,
              ms)
        << text;
  }

  // Status 429 is enough by itself, whereas 403 also needs one of the quota markers in its exact
  // case. A marker under another status such as 500 does not count.
  const std::pair<std::string, bool> limited[] = {
      {"x: HTTP 429 Too Many Requests ", true},          {"x: HTTP 403 Forbidden rateLimitExceeded", true},
      {"x: HTTP 403 Forbidden userRateLimitExceeded", true}, {"x: HTTP 403 Forbidden RATE_LIMIT_EXCEEDED", true},
      {"x: HTTP 403 Forbidden Quota exceeded for", true}, {"x: HTTP 403 Forbidden insufficientPermissions", false},
      {"x: HTTP 500 Quota exceeded", false},             {"x: HTTP 403 Forbidden quota exceeded", false},
  };
  for (const auto& [text, want] : limited) EXPECT_EQ(gmail::is_rate_limited(text), want) << text;
}

TEST(GoogleEndpoints, OneBaseForEveryEndpoint) {
  // Both trailing slashes are removed before the paths are appended; otherwise the results would
  // contain double slashes.
  auto ok = google::GoogleEndpoints::under("http://127.0.0.1:8123//");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->auth, "http://127.0.0.1:8123/o/oauth2/v2/auth");
  EXPECT_EQ(ok->token, "http://127.0.0.1:8123/token");
  EXPECT_EQ(ok->userinfo, "http://127.0.0.1:8123/v1/userinfo");
  EXPECT_EQ(ok->gmail_base, "http://127.0.0.1:8123/gmail/v1/users/me");
  EXPECT_EQ(ok->calendar_base, "http://127.0.0.1:8123/calendar/v3");
  EXPECT_EQ(ok->gmail_web, "http://127.0.0.1:8123");
  // Plain http is accepted for loopback hosts only, https for other hosts too, and the scheme may
  // be in capitals.
  for (const char* good : {"https://google.example/api", "http://[::1]:9", "http://localhost:1", "HTTP://127.0.0.1"})
    EXPECT_TRUE(google::GoogleEndpoints::under(good)) << good;
  for (const char* bad : {"http://example.com", "http://127.0.0.2", "http://127.0.0.1.example", "ftp://127.0.0.1",
                          "https://u:p@google.example", "https://google.example/?x=1", "https://google.example/#f",
                          "not a url"})
    EXPECT_FALSE(google::GoogleEndpoints::under(bad)) << bad;

  {
    // The block limits the setting to this check. A refused base gives an error that names the
    // variable, rather than a silent return to the default endpoints.
    korvelith_testing::ScopedEnv env(google::kGoogleBaseSetting, "http://example.com");
    auto refused = google::GoogleEndpoints::from_environment();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("KORVELITH_GOOGLE_BASE"), std::string::npos);
  }
  {
    korvelith_testing::ScopedEnv env(google::kGoogleBaseSetting, std::nullopt);
    // With the variable unset, the public Google endpoints apply, and mail and web have different
    // hosts.
    EXPECT_EQ(google::GoogleEndpoints::from_environment()->gmail_base, "https://gmail.googleapis.com/gmail/v1/users/me");
    EXPECT_EQ(google::GoogleEndpoints::from_environment()->gmail_web, "https://mail.google.com");
  }
  // The stand-in's own base is accepted, and its Gmail base is what the client is given.
  google_standin::GoogleStandin standin;
  korvelith_testing::ScopedEnv env(google::kGoogleBaseSetting, standin.base());
  EXPECT_EQ(google::GoogleEndpoints::from_environment()->gmail_base, standin.gmail_base());
}
