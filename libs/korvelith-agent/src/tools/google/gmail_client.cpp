/*
 * Calls the Gmail REST API and turns its replies into this module's types. Requests go out through
 * send, and read then sorts the outcome: a failed exchange, a status outside 200 to 299 and an
 * undecodable body all become error strings. Because failures travel as text, status_err writes
 * the retry time into the message, and is_rate_limited and retry_after recover what they need from
 * such text later. Page tokens pass through page_token both on the way out and on the way in, so
 * an empty token neither requests a page nor announces one.
 */
#include "korvelith_agent/tools/google/gmail.hpp"

#include "korvelith_agent/mail/dates.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/google/gmail_wire.hpp"
#include "tools/google/request.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <set>

namespace korvelith_agent::tools::google::gmail {

namespace {

namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
namespace decode = korvelith_core::decode;
using korvelith_core::SecretString;
using Query = std::vector<std::pair<std::string, std::string>>;

using request::escape_segment;
using request::send;
using request::with_query;

template <class T>
std::expected<T, std::string> read(std::string_view context, std::string_view url,
                                   std::expected<khttp::Response, std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto ok = status_err(context, std::move(*reply));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return request::decode_body<T>(context, url, *ok);
}

// The client and the token are references used across a suspension, so both must outlive the task.
// The callers here await it at once and keep the token in their own frames. The url and context
// are held by value because read needs them after the await.
template <class T>
rt::Task<std::expected<T, std::string>> get(const http::Client& client, std::string url, const SecretString& token,
                                            std::string context) {
  auto reply = co_await send(client, "GET", url, token, {}, context);
  co_return read<T>(context, url, std::move(reply));
}

bool given(const std::optional<std::string>& token) { return token && !token->empty(); }

std::optional<std::string> page_token(std::optional<std::string> token) {
  if (!given(token)) return std::nullopt;
  return token;
}

// Flooring drops the fraction toward the earlier second, also for instants before 1970; the zero
// offset keeps the result in UTC.
std::string rfc3339_utc(clock::Instant instant) {
  return clock::LocalTime{std::chrono::floor<std::chrono::seconds>(instant), std::chrono::seconds(0)}.rfc3339();
}

// An optional sign and digits only, within 64 bits.
std::optional<std::int64_t> seconds_count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a leading minus but not a plus, so the plus is stepped over: "+30" is parsed
  // from the "3", "-30" from its sign. The check above has already made sure that text is not
  // empty.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// `now` plus a count of seconds, held at the ends of the clock's range.
clock::Instant saturating_add(clock::Instant now, std::int64_t secs) {
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t delta = 0, at = 0;
  // Both overflows lie on the side given by the sign of secs, so that sign alone picks the end.
  // The product already overflows beyond about 9.22 billion seconds: 10'000'000'000 gives kMax,
  // and its negative gives -kMax.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &delta) ||
      __builtin_add_overflow(now.time_since_epoch().count(), delta, &at))
    return clock::Instant(ns(secs < 0 ? -kMax : kMax));
  return clock::Instant(ns(at));
}

}  // namespace

std::expected<khttp::Response, std::string> status_err(std::string_view context, khttp::Response reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  std::string text = request::status_text(context, reply);
  // Only the body part of the text is searched: the context is the caller's own.
  const auto hint = retry_after_header(reply.headers);
  // The header's time is added only when the phrase is not there yet, because retry_after reads
  // the first match it meets and would pass over a second one.
  if (hint && text.find("Retry after ", context.size()) == std::string::npos) text += " " + *hint;
  return std::unexpected(std::move(text));
}

// The header holds either a count of seconds or a mail-style date, and the count is tried first.
// With `now` at 12:00:00 UTC, "120" names 12:02:00 UTC. A missing or unparseable value gives none,
// and status_err then leaves its text without a hint.
std::optional<std::string> retry_after_header(const khttp::Headers& headers, clock::Instant now) {
  auto value = khttp::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  // One byte outside printable ASCII, tabs aside, discards the whole header before any parsing.
  for (char c : *value)
    if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::optional<clock::Instant> at;
  if (auto secs = seconds_count(v)) at = saturating_add(now, *secs);
  else at = mail::parse_rfc2822(v);
  if (!at) return std::nullopt;
  return "Retry after " + rfc3339_utc(*at);
}

// A 429 is enough by itself. A 403 can also mean that permission is missing, so it counts only
// together with one of the quota words.
bool is_rate_limited(std::string_view text) {
  if (text.find("HTTP 429") != std::string_view::npos) return true;
  if (text.find("HTTP 403") == std::string_view::npos) return false;
  // The search is case-sensitive: "rateLimitExceeded" is not found inside "userRateLimitExceeded",
  // so each spelling needs its own entry.
  for (std::string_view word : {"Quota exceeded", "rateLimitExceeded", "userRateLimitExceeded", "RATE_LIMIT_EXCEEDED"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

// Reads back the time that status_err put into an error, or that the reply's own text gave. Only
// the first occurrence of the phrase is tried; if no valid time follows it, the answer is none.
std::optional<clock::Instant> retry_after(std::string_view text) {
  constexpr std::string_view kPhrase = "Retry after ";
  const auto at = text.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPhrase.size());
  std::size_t end = 0;
  while (end < rest.size()) {
    // Steps by whole code points, so that white space of several bytes also ends the time.
    const auto [c, len] = korvelith_core::utf8::decode_at(rest, end);
    if (c == '"' || c == ',' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) break;
    end += len;
  }
  // These characters are removed only at the end, since a dot may also stand inside the time:
  // "10:00:00.250Z)." loses the last two characters and keeps its fraction.
  rest = rest.substr(0, end);
  while (!rest.empty() && (rest.back() == ')' || rest.back() == '.' || rest.back() == '}')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  auto parsed = clock::parse_rfc3339(rest, clock::Zone::local());
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

// Like the other calls below, this takes its strings and token by value, so the coroutine's frame
// owns them across suspensions. The client is only referenced and must outlive the task.
Result<std::vector<Label>> list_labels(const http::Client& client, std::string gmail, SecretString token) {
  auto raw = co_await get<RawLabelsResponse>(client, gmail + "/labels", token, "labels");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::vector<Label> labels;
  // A reply without the list gives an empty result, not an error.
  for (auto& l : raw->labels.value_or(std::vector<RawLabel>{})) labels.push_back(to_label(std::move(l)));
  co_return labels;
}

Result<std::vector<std::string>> get_labels(const http::Client& client, std::string gmail, SecretString token,
                                            std::string id) {
  const std::string url = with_query(gmail + "/messages/" + escape_segment(id), {{"format", "minimal"}});
  auto raw = co_await get<wire::LabelsRaw>(client, url, token, "message " + id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return std::move(raw->label_ids);
}

// Reads one page of changes since start_history_id. The caller repeats the call with
// next_page_token until that is empty, and gets kHistoryTooOld when the starting point can no
// longer be used.
Result<HistoryPage> list_history(const http::Client& client, std::string gmail, SecretString token,
                                 std::string start_history_id, std::optional<std::string> token_of_page) {
  Query query{{"startHistoryId", start_history_id}};
  // The key is repeated once per type; Query is a list of pairs, so the repeats survive where a
  // map would keep only one.
  for (const char* type : {"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"})
    query.emplace_back("historyTypes", type);
  if (auto page = page_token(std::move(token_of_page))) query.emplace_back("pageToken", std::move(*page));
  const std::string url = with_query(gmail + "/history", query);
  // Uses send and read separately instead of get, because the 404 has to be seen before read turns
  // every bad status into the same kind of error text.
  auto reply = co_await send(client, "GET", url, token, {}, "history");
  // Below Google's retention the history is gone, whatever the body says.
  if (reply && reply->status == 404) co_return std::unexpected(std::string(kHistoryTooOld));
  auto raw = read<wire::HistoryRaw>("history", url, std::move(reply));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  HistoryPage page;
  // Only relabeled is freed of duplicates: a message that gains one label and loses another is
  // listed once, at its first appearance. The added and deleted lists keep repeats. The set lives
  // for one call, so two pages can name the same message.
  std::set<std::string> seen;
  for (const auto& record : raw->history) {
    // A record without an id leaves the earlier one in place, so last_id ends as the id of the
    // last record that had one.
    if (record.id) page.last_id = record.id;
    for (const auto& e : record.messages_added) page.added.push_back(e.message.id);
    for (const auto& e : record.messages_deleted) page.deleted.push_back(e.message.id);
    for (const auto* list : {&record.labels_added, &record.labels_removed})
      for (const auto& e : *list)
        if (seen.insert(e.message.id).second) page.relabeled.push_back(e.message.id);
  }
  // Without an id in the reply the caller gets its own starting id back, so storing the result
  // never loses the position.
  page.history_id = raw->history_id.value_or(start_history_id);
  page.next_page_token = page_token(std::move(raw->next_page_token));
  co_return page;
}

Result<MessagePage> list_message_page(const http::Client& client, std::string gmail, SecretString token,
                                      std::optional<std::string> q, std::uint32_t max_results,
                                      std::optional<std::string> token_of_page) {
  Query query{{"maxResults", std::to_string(max_results)}};
  // A query of white space alone is left out; any other is sent as given, untrimmed.
  if (q && !korvelith_core::utf8::trim_space(*q).empty()) query.emplace_back("q", *q);
  if (auto page = page_token(std::move(token_of_page))) query.emplace_back("pageToken", std::move(*page));
  auto raw = co_await get<RawMessageList>(client, with_query(gmail + "/messages", query), token, "messages");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  MessagePage page;
  for (auto& ref : raw->messages.value_or(std::vector<RawMsgRef>{}))
    page.refs.emplace_back(std::move(ref.id), std::move(ref.thread_id));
  page.next_page_token = page_token(std::move(raw->next_page_token));
  co_return page;
}

// Fetches a single page and drops its next-page token, so matches beyond that page are not
// reported. list_message_page is the call for reading on.
Result<MessageRefs> list_message_ids(const http::Client& client, std::string gmail, SecretString token,
                                     std::optional<std::string> query, std::uint32_t max_results) {
  auto page = co_await list_message_page(client, std::move(gmail), std::move(token), std::move(query), max_results,
                                         std::nullopt);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::move(page->refs);
}

Result<FullMessage> get_message(const http::Client& client, std::string gmail, SecretString token, std::string id) {
  const std::string url = with_query(gmail + "/messages/" + escape_segment(id), {{"format", "full"}});
  auto raw = co_await get<RawFullMessage>(client, url, token, "message " + id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // A body is decoded and its HTML cleaned: megabytes of work, kept off the runtime.
  auto shaping = rt::off_runtime_expected([raw = std::move(*raw)]() mutable -> std::expected<FullMessage, std::string> {
    return shape(std::move(raw));
  });
  co_return co_await std::move(shaping);
}

Result<FullMessage> get_message_metadata(const http::Client& client, std::string gmail, SecretString token,
                                         std::string id) {
  Query query{{"format", "metadata"}};
  // These are the four headers shape looks for; a name left out here would leave its field empty.
  for (const char* name : {"From", "To", "Subject", "Date"}) query.emplace_back("metadataHeaders", name);
  auto raw = co_await get<RawFullMessage>(client, with_query(gmail + "/messages/" + escape_segment(id), query), token,
                                          "message " + id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // No body was requested, so shaping is light enough to run here, unlike in get_message.
  co_return shape(std::move(*raw));
}

// The messages keep the order of the reply; ordering them by date is the separate job of
// sort_by_date.
Result<std::vector<FullMessage>> get_thread(const http::Client& client, std::string gmail, SecretString token,
                                            std::string id) {
  const std::string url = with_query(gmail + "/threads/" + escape_segment(id), {{"format", "full"}});
  auto raw = co_await get<RawThread>(client, url, token, "thread " + id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto shaping = rt::off_runtime_expected(
      [raw = std::move(*raw)]() mutable -> std::expected<std::vector<FullMessage>, std::string> {
        std::vector<FullMessage> messages;
        for (auto& m : raw.messages.value_or(std::vector<RawFullMessage>{})) messages.push_back(shape(std::move(m)));
        return messages;
      });
  co_return co_await std::move(shaping);
}

Result<Profile> get_profile(const http::Client& client, std::string gmail, SecretString token) {
  auto raw = co_await get<wire::ProfileRaw>(client, gmail + "/profile", token, "profile");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return Profile{std::move(raw->history_id), raw->messages_total};
}

Result<std::string> send_raw(const http::Client& client, std::string gmail, SecretString token, std::string rfc822) {
  // The argument is a complete message with its headers, as build_rfc822 makes it. The encoding
  // turns it into plain ASCII, so that 8-bit bytes of the body can travel inside JSON.
  korvelith_core::json::OrderedJson body{{"raw", korvelith_core::base64::encode_url_padded(rfc822)}};
  const std::string url = gmail + "/messages/send";
  auto reply = co_await send(client, "POST", url, token, body.dump(), "send");
  auto sent = read<wire::Sent>("send", url, std::move(reply));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->id);
}

}  // namespace korvelith_agent::tools::google::gmail
