#pragma once

// The search component's vocabulary: which engine answered and one result as the
// engine gave it, before merging.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/json.hpp"

namespace korvelith_search {

// The recency filter, in this order.
enum class TimeRange : std::uint8_t { day, week, month, year };

std::string_view name(TimeRange range);
// One of the four words (white space trimmed, ASCII case ignored); anything else,
// the empty text included, is no filter.
std::optional<TimeRange> parse_time_range(std::string_view text);

// One search as sent to an engine.
struct Query {
  std::string text;
  std::optional<std::string> language;  // a tag such as "de" or "de-DE" ("_" accepted too)
  std::optional<TimeRange> time_range;
};

// One result as an engine reported it, its address already unwrapped from the engine's
// redirect links.
struct RawHit {
  std::string title;
  std::string url;
  std::string snippet;                   // possibly empty
  std::optional<std::string> published;  // the engine's own date wording, not parsed
};

namespace engine {

// In this order: the order breaks ties and plans the engines. The first three are the
// engines whose HTML result pages are read.
enum class EngineId : std::uint8_t { duckduckgo, brave, bing, wikipedia, searxng };

inline constexpr EngineId kEngines[] = {EngineId::duckduckgo, EngineId::brave, EngineId::bing,
                                        EngineId::wikipedia, EngineId::searxng};

// The lower-case name, which is also the JSON form.
std::string_view name(EngineId id);
// The engine of a name; the error names the five accepted ones.
std::expected<EngineId, std::string> parse_name(std::string_view text);

// What one engine returned: its hits in page order, and the direct answers that only
// SearXNG offers.
struct Page {
  std::vector<RawHit> hits;
  std::vector<std::string> answers;
};

// Why an engine gave no page; `text()` is what reports show.
struct EngineError {
  enum class Kind { Blocked, RateLimited, Status, TimedOut, Request, Unexpected, Config, Suspended };
  Kind kind;
  std::string detail;        // the reason, request failure, unexpected answer or configuration text
  std::uint16_t status = 0;  // for Status

  static EngineError blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
  static EngineError rate_limited() { return {Kind::RateLimited, {}}; }
  static EngineError http_status(std::uint16_t code) { return {Kind::Status, {}, code}; }
  static EngineError timed_out() { return {Kind::TimedOut, {}}; }
  static EngineError request(std::string text) { return {Kind::Request, std::move(text)}; }
  static EngineError unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
  static EngineError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static EngineError suspended() { return {Kind::Suspended, {}}; }

  std::string text() const;
  bool operator==(const EngineError&) const = default;
};

// Reads one engine's answer: 429 is RateLimited for every engine before the body is
// looked at; the rest goes to the engine's reader.
std::expected<Page, EngineError> parse(EngineId id, std::uint16_t status, std::string_view body, const Query& query);

void to_json(korvelith_core::json::Json& j, EngineId id);
void from_json(const korvelith_core::json::Json& j, EngineId& id);
void to_json(korvelith_core::json::OrderedJson& j, EngineId id);
void from_json(const korvelith_core::json::OrderedJson& j, EngineId& id);

}  // namespace engine
}  // namespace korvelith_search
