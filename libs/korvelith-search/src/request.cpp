/*
 * Builds the HTTP request for each search engine, sends it and hands the answer to that engine's
 * parser. An endpoint comes from `builtin_endpoint` or, for SearXNG, from `searxng_endpoint`;
 * `request` adds the query, time range and language in the engine's own parameters. `query` then
 * reads the body up to a size cap and passes status and text to `parse`. Transport failures become
 * request errors, while HTTP error statuses are left to the parser.
 */
#include "korvelith_search/request.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "korvelith_core/utf8.hpp"
#include "korvelith_search/engines.hpp"

namespace korvelith_search::engine {

namespace url = korvelith_core::url;
namespace http = korvelith_core::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

http::Options make_client() {
  http::Options options;
  options.follow_redirects = true;
  options.max_redirects = 3;
  options.connect_timeout = std::chrono::seconds(4);
  // The answer is cut at 2 MiB by the reader, not refused.
  options.max_body_bytes = std::nullopt;
  return options;
}

constexpr std::string_view kWikipediaHost = "en.wikipedia.org";

std::string accept_language(const Query& query) {
  // A chosen language keeps English as a weaker second choice: "de" gives "de,en;q=0.5".
  if (query.language && !query.language->empty()) return *query.language + ",en;q=0.5";
  return "en-US,en;q=0.9";
}

// "en-US" gives "us-en"; a tag without a separator gives none.
std::optional<std::string> region_code(const Query& query) {
  if (!query.language) return std::nullopt;
  const std::string& tag = *query.language;
  const std::size_t sep = tag.find_first_of("-_");
  if (sep == std::string::npos) return std::nullopt;
  return korvelith_core::utf8::ascii_lower(tag.substr(sep + 1)) + "-" + korvelith_core::utf8::ascii_lower(tag.substr(0, sep));
}

// Picks the engine's own word for a range. The final return is reached only by a value outside the
// enumerators.
const char* code(TimeRange range, const char* day, const char* week, const char* month, const char* year) {
  switch (range) {
    case TimeRange::day:
      return day;
    case TimeRange::week:
      return week;
    case TimeRange::month:
      return month;
    case TimeRange::year:
      return year;
  }
  return day;
}

// Quotes text for an error message so that control characters cannot break the line: a newline
// byte, 0x0A, comes out as a backslash followed by u000a. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 intact.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

const http::Options CLIENT = make_client();

// SearXNG has no fixed address, so asking for it here aborts the process; its endpoint must come
// from `searxng_endpoint`.
url::Url builtin_endpoint(EngineId id) {
  const char* address = nullptr;
  switch (id) {
    case EngineId::duckduckgo:
      address = "https://html.duckduckgo.com/html/";
      break;
    case EngineId::brave:
      address = "https://search.brave.com/search";
      break;
    case EngineId::bing:
      address = "https://www.bing.com/search";
      break;
    case EngineId::wikipedia:
      address = "https://en.wikipedia.org/w/api.php";
      break;
    case EngineId::searxng:
      break;
  }
  auto parsed = address ? url::parse(address) : std::unexpected(std::string("no built-in endpoint"));
  if (!parsed) {
    std::fprintf(stderr, "built-in endpoint parses\n");
    std::abort();
  }
  return *parsed;
}

std::expected<url::Url, EngineError> searxng_endpoint(std::optional<std::string_view> configured) {
  // No configured URL is treated as an empty one, which goes through the same parse and scheme
  // checks.
  std::string_view text = configured.value_or("");
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(EngineError::config("invalid SearXNG URL " + quoted(text) + ": " + parsed.error()));
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return std::unexpected(EngineError::config("SearXNG URL must be http or https"));
  if (!parsed->username.empty() || !parsed->password.empty())
    return std::unexpected(EngineError::config("SearXNG URL must not carry credentials"));
  if (parsed->path.empty() || !parsed->path.back().empty()) parsed->path.emplace_back();
  return std::move(*parsed);
}

// Works on a copy of `endpoint`. DuckDuckGo returns early with a POST whose form body carries the
// pairs; the other engines leave the switch and share the GET at the end, where the pairs go into
// the address.
http::Request request(EngineId id, const url::Url& endpoint, const Query& query) {
  url::Url target = endpoint;
  Pairs pairs;
  http::Headers headers;
  switch (id) {
    case EngineId::duckduckgo: {
      pairs = {{"q", query.text}, {"b", ""}};
      if (query.time_range) pairs.emplace_back("df", code(*query.time_range, "d", "w", "m", "y"));
      if (auto kl = region_code(query)) pairs.emplace_back("kl", *kl);
      headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "text/html"}};
      return http::Request("POST", target.href(), std::move(headers), url::form_urlencoded(pairs));
    }
    case EngineId::brave:
      pairs = {{"q", query.text}, {"source", "web"}};
      if (query.time_range) pairs.emplace_back("tf", code(*query.time_range, "pd", "pw", "pm", "py"));
      headers = {{"Accept", "text/html"}, {"Accept-Language", accept_language(query)}};
      break;
    case EngineId::bing:
      pairs = {{"q", query.text}, {"setlang", query.language.value_or("en")}};
      // Bing gets no filter for a year, so that range searches without a time limit and the empty
      // last code is never sent.
      if (query.time_range && *query.time_range != TimeRange::year)
        pairs.emplace_back("filters", std::string("ex1:\"") + code(*query.time_range, "ez1", "ez2", "ez3", "") + "\"");
      headers = {{"Accept", "text/html"}, {"Accept-Language", accept_language(query)}};
      break;
    case EngineId::wikipedia: {
      const std::string lang = engines::wikipedia::lang(query);
      // The host is switched to the query's language only while it is the built-in one; an
      // endpoint on another host is kept as configured.
      if (target.host == kWikipediaHost && lang != "en") (void)url::set_host(target, lang + ".wikipedia.org");
      pairs = {{"action", "query"}, {"list", "search"},  {"srsearch", query.text}, {"srprop", "snippet|timestamp"},
               {"srlimit", "5"},    {"format", "json"}, {"utf8", "1"}};
      break;
    }
    case EngineId::searxng:
      if (auto joined = url::parse("search", endpoint)) target = std::move(*joined);
      pairs = {{"q", query.text}, {"format", "json"}};
      if (query.time_range) pairs.emplace_back("time_range", std::string(name(*query.time_range)));
      if (query.language) pairs.emplace_back("language", *query.language);
      break;
  }
  url::append_query_pairs(target, pairs);
  return http::Request("GET", target.href(), std::move(headers));
}

std::string without_url(const http::Error& error) { return error.message; }

// Takes its arguments by value because a coroutine can outlive the call that made it; the copies
// live in its frame across each suspension.
korvelith_core::rt::Task<std::expected<Page, EngineError>> query(EngineId id, url::Url endpoint, Query q,
                                                                  korvelith_core::CancelToken token) {
  http::Request req = request(id, endpoint, q);
  const bool html = id == EngineId::duckduckgo || id == EngineId::brave || id == EngineId::bing;
  // The engines read as HTML pages get the browser agent string, the JSON interfaces the bot one.
  req.headers.emplace_back("User-Agent", std::string(html ? kBrowserAgent : kBotAgent));
  auto stream = co_await http::open_stream(std::move(req), CLIENT, token);
  if (!stream) co_return std::unexpected(EngineError::request(without_url(stream.error())));
  const auto status = static_cast<std::uint16_t>(stream->status());
  std::string buffer;
  while (buffer.size() < kMaxAnswerBytes) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(EngineError::request(without_url(piece.error())));
    // An empty piece marks the end of the body.
    if (!*piece) break;
    // Takes only as much of the piece as still fits, so the buffer never exceeds the cap. The loop
    // condition keeps the subtraction above zero.
    buffer.append(**piece, 0, std::min((*piece)->size(), kMaxAnswerBytes - buffer.size()));
  }
  stream->cancel();  // what is past the cap stays unread
  // The cap can fall in the middle of a multi-byte character, and a server may send broken UTF-8,
  // so the bytes are repaired before parsing.
  const std::string body = korvelith_core::utf8::lossy(buffer);
  co_return parse(id, status, body, q);
}

}  // namespace korvelith_search::engine
