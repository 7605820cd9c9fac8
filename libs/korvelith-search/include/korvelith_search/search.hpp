#pragma once

// One web search: the owner's settings, every active engine asked at once under its own
// deadline (unless the health book suspends it), each outcome recorded in the book, the
// answered pages merged into one ranked list, and a report for every engine.
//
//   auto result = co_await korvelith_search::run(config, query, health::Health::global(), false);
//   send(to_json(result));          // the page's form
//   model(result.model_view());     // the model's

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_search/aggregate.hpp"
#include "korvelith_search/engine.hpp"
#include "korvelith_search/health.hpp"

namespace korvelith_search {

inline constexpr std::chrono::seconds kEngineTimeout{6};
inline constexpr std::size_t kSnippetChars = 400;
inline constexpr std::uint64_t kDefaultResults = 8;
inline constexpr std::uint64_t kMaxResults = 20;

// duckduckgo, brave, bing, wikipedia: a new list each time.
std::vector<engine::EngineId> default_engines();

// The owner's search settings, as the page and the assistant's settings give them.
struct SearchConfig {
  std::vector<engine::EngineId> engines = default_engines();  // absent: the four built-in
  std::optional<std::string> searxng_url;  // an owner-run instance, on when not blank
  std::optional<std::uint64_t> max_results;

  // Results a run keeps: 8 when unset, within 1 to 20.
  std::uint64_t limit() const;
  // The engines a run asks, in the fixed order; SearXNG last, when its address is set.
  std::vector<engine::EngineId> active() const;
  bool is_usable() const { return !active().empty(); }
  bool operator==(const SearchConfig&) const = default;
};

struct EngineReport {
  engine::EngineId engine;
  bool ok = false;
  std::uint64_t count = 0;                    // the engine's results before merging
  std::optional<std::string> error;           // exactly when not ok
  std::optional<std::uint64_t> suspended_secs;  // the book suspends it this long from now
  bool operator==(const EngineReport&) const = default;
};

struct SearchResult {
  std::string query;  // trimmed
  std::vector<Hit> results;
  std::vector<std::string> answers;
  std::vector<EngineReport> engines;  // plan order

  // What the model is given: sorted keys, no engine lists.
  korvelith_core::json::Json model_view() const;
  // "engine: error" for each failed report, joined with "; ".
  std::string failure_summary() const;
  // Some engine was asked and none answered.
  bool all_failed() const;
};

// Keys in the order "engine", "ok", "count", "error", "suspended_secs" (absent ones left out).
void to_json(korvelith_core::json::OrderedJson& j, const EngineReport& report);
// Keys in the order "query", "results", "answers" (left out when empty), "engines".
void to_json(korvelith_core::json::OrderedJson& j, const SearchResult& result);

using Endpoint = std::expected<korvelith_core::url::Url, engine::EngineError>;
using PlanEntry = std::pair<engine::EngineId, Endpoint>;
using Outcome = std::expected<engine::Page, engine::EngineError>;

struct Asked {
  engine::EngineId engine;
  Outcome outcome;
  std::optional<std::uint64_t> suspended_secs;
};

// Asks every planned engine at once, each under `timeout` from when its branch starts,
// and waits for all. Unless `probe`, an engine the book suspends is not asked. Each
// outcome of an engine that was asked goes into the book. In plan order.
korvelith_core::rt::Task<std::vector<Asked>> run_plan(std::vector<PlanEntry> plan, const Query& query,
                                                       health::Health& health, std::chrono::milliseconds timeout,
                                                       bool probe);

// The result of a run from what its engines gave: reports and answers in plan order,
// the answered pages merged (at most `limit`), snippets cut, repeated answers in a row
// collapsed.
SearchResult assemble(std::string query, std::uint64_t limit, std::vector<Asked> asked);

// One search over the built-in endpoints and the owner's SearXNG. Never fails: every
// problem is in an engine's report.
korvelith_core::rt::Task<SearchResult> run(const SearchConfig& config, const Query& query, health::Health& health,
                                           bool probe);

}  // namespace korvelith_search

template <>
struct korvelith_core::decode::Enumeration<korvelith_search::engine::EngineId> {
  static constexpr std::array<std::string_view, 5> tokens{"duckduckgo", "brave", "bing", "wikipedia", "searxng"};
};

// Settings read as the page and the assistant's settings send them (decode::from_value):
// other keys ignored; unknown engines, negative or fractional counts and wrong types
// refused with the reader's text.
template <>
struct korvelith_core::decode::Record<korvelith_search::SearchConfig> {
  static constexpr std::string_view expecting = "struct SearchConfig";
  static constexpr auto fields = std::tuple{decode::field("engines", &korvelith_search::SearchConfig::engines),
                                            decode::field("searxng_url", &korvelith_search::SearchConfig::searxng_url),
                                            decode::field("max_results", &korvelith_search::SearchConfig::max_results)};
};
