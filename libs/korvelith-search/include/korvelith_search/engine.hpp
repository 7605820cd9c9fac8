#pragma once

// The search component's vocabulary: which engine answered and one result as the
// engine gave it, before merging.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/json.hpp"

namespace korvelith_search {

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

void to_json(korvelith_core::json::Json& j, EngineId id);
void from_json(const korvelith_core::json::Json& j, EngineId& id);
void to_json(korvelith_core::json::OrderedJson& j, EngineId id);
void from_json(const korvelith_core::json::OrderedJson& j, EngineId& id);

}  // namespace engine
}  // namespace korvelith_search
