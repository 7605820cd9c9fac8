#pragma once

// Merging the result lists of several engines into one ranked list of distinct pages.
// Pure functions: nothing here fails or keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/json.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_search/engine.hpp"

namespace korvelith_search {

// One merged result.
struct Hit {
  std::string title;
  std::string url;  // the display address: fragment and tracking parameters removed
  std::string snippet;
  std::vector<engine::EngineId> engines;  // best-ranked first, each once
  std::optional<std::string> published;   // passed through from an engine
  bool operator==(const Hit&) const = default;
};

// Keys in this order; "published" left out when absent.
void to_json(korvelith_core::json::OrderedJson& j, const Hit& hit);

namespace aggregate {

using EnginePage = std::pair<engine::EngineId, std::vector<RawHit>>;

// One merged page while a merge runs.
struct Acc {
  Hit hit;  // its engines stay empty until the end
  std::vector<std::pair<std::uint32_t, engine::EngineId>> ranks;  // (rank from 1, engine)
  double score = 0.0;
  std::uint64_t first_seen = 0;  // creation number within the merge, from 1
};

// The engines' pages in plan order, each in the engine's own order, merged: a page
// scores the sum of engine weight ÷ rank over the engines that listed it. At most
// `limit` hits, best first; ties keep the order of first appearance.
std::vector<Hit> merge(std::vector<EnginePage> pages, std::size_t limit);

// The merge key of a result address: host without "www.", port, path without trailing
// "/", "?" and the sorted decoded query pairs without tracking parameters. Nothing for
// an address that does not parse, is not http or https, or has no host.
std::optional<std::string> normalise(std::string_view url);

// The address's query pairs, decoded, in order, without tracking parameters.
std::vector<std::pair<std::string, std::string>> clean(const korvelith_core::url::Url& url);

// Whether a (decoded) query parameter name only tracks the visitor.
bool is_tracking(std::string_view name);

// The weight of an engine's votes.
double weight(engine::EngineId id);

}  // namespace aggregate
}  // namespace korvelith_search
