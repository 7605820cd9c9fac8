/*
 * Gives engines and time ranges their names, words the engine errors, and routes a raw answer to
 * its engine's reader. parse settles status 429 itself and brings what the readers return to one
 * Page form. The JSON functions and parse_name both rest on name(), so an id written out reads
 * back as the same id.
 */
#include "korvelith_search/engine.hpp"

#include "korvelith_core/utf8.hpp"
#include "korvelith_search/engines.hpp"

namespace korvelith_search {

std::string_view name(TimeRange range) {
  switch (range) {
    case TimeRange::day:
      return "day";
    case TimeRange::week:
      return "week";
    case TimeRange::month:
      return "month";
    case TimeRange::year:
      return "year";
  }
  // Reached only by a value that is none of the four enumerators, such as one cast from an
  // integer.
  return "day";
}

std::optional<TimeRange> parse_time_range(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // The candidates are spelled by name(), so both directions share one word list: " Week\n" is
  // trimmed and lowered to "week" and matches, while "weeks" gives no filter.
  const std::string word = korvelith_core::utf8::ascii_lower(text);
  for (TimeRange range : {TimeRange::day, TimeRange::week, TimeRange::month, TimeRange::year})
    if (word == name(range)) return range;
  return std::nullopt;
}

}  // namespace korvelith_search

namespace korvelith_search::engine {

std::string EngineError::text() const {
  switch (kind) {
    case Kind::Blocked:
      return "blocked (" + detail + ")";
    case Kind::RateLimited:
      return "rate limited";
    case Kind::Status:
      return "HTTP " + std::to_string(status);
    case Kind::TimedOut:
      return "timed out";
    case Kind::Request:
      return "request failed: " + detail;
    case Kind::Unexpected:
      return "unexpected response: " + detail;
    case Kind::Config:
      // Stands without a prefix, so whoever builds a Config error must supply the complete
      // message.
      return detail;
    case Kind::Suspended:
      return "suspended after being blocked or rate limited";
  }
  return detail;
}

std::expected<Page, EngineError> parse(EngineId id, std::uint16_t status, std::string_view body, const Query& query) {
  // Comes before any reader, so a 429 page that also carries bot-check text still counts as a rate
  // limit, which the health book suspends for less time than a block.
  if (status == 429) return std::unexpected(EngineError::rate_limited());
  // Four readers return bare hits; this adds the empty answer list. SearXNG's reader builds its
  // own Page and bypasses it.
  auto page = [](std::expected<std::vector<RawHit>, EngineError> hits) -> std::expected<Page, EngineError> {
    if (!hits) return std::unexpected(std::move(hits.error()));
    return Page{std::move(*hits), {}};
  };
  switch (id) {
    case EngineId::duckduckgo:
      return page(engines::duckduckgo::parse(status, body));
    case EngineId::brave:
      return page(engines::brave::parse(status, body));
    case EngineId::bing:
      return page(engines::bing::parse(status, body));
    case EngineId::wikipedia:
      // The language is worked out again from the query, so this must be the same query the
      // request was built from.
      return page(engines::wikipedia::parse(status, body, engines::wikipedia::lang(query)));
    case EngineId::searxng:
      return engines::searxng::parse(status, body);
  }
  return std::unexpected(EngineError::unexpected("unknown engine"));
}

std::string_view name(EngineId id) {
  switch (id) {
    case EngineId::duckduckgo:
      return "duckduckgo";
    case EngineId::brave:
      return "brave";
    case EngineId::bing:
      return "bing";
    case EngineId::wikipedia:
      return "wikipedia";
    case EngineId::searxng:
      return "searxng";
  }
  return "duckduckgo";
}

// Matching is exact and case-sensitive: "Brave" is refused, and the error quotes it before listing
// the accepted names in kEngines order.
std::expected<EngineId, std::string> parse_name(std::string_view text) {
  for (EngineId id : kEngines)
    if (name(id) == text) return id;
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of";
  const char* sep = " ";
  for (EngineId id : kEngines) {
    message += sep;
    message += "`" + std::string(name(id)) + "`";
    sep = ", ";
  }
  return std::unexpected(std::move(message));
}

namespace {

// Shared by both JSON flavours. from_json has no return value, so failure is thrown, and id is
// assigned only after the name has been accepted.
template <class J>
void read(const J& j, EngineId& id) {
  if (!j.is_string()) throw J::type_error::create(302, "engine name must be a string", &j);
  auto parsed = parse_name(j.template get<std::string>());
  if (!parsed) throw J::other_error::create(501, parsed.error(), &j);
  id = *parsed;
}

}  // namespace

void to_json(korvelith_core::json::Json& j, EngineId id) { j = std::string(name(id)); }
void from_json(const korvelith_core::json::Json& j, EngineId& id) { read(j, id); }
void to_json(korvelith_core::json::OrderedJson& j, EngineId id) { j = std::string(name(id)); }
void from_json(const korvelith_core::json::OrderedJson& j, EngineId& id) { read(j, id); }

}  // namespace korvelith_search::engine
