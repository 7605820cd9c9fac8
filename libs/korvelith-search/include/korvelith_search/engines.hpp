#pragma once

// The readers of each engine's answer page: which elements or JSON fields hold a
// result, how redirect links are unwrapped, and how a bot check or an empty page is
// told from an unreadable one. Pure functions of status and body.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_search/engine.hpp"

namespace korvelith_search::engines {

using Hits = std::expected<std::vector<RawHit>, engine::EngineError>;

namespace duckduckgo {
Hits parse(std::uint16_t status, std::string_view body);
}  // namespace duckduckgo

namespace brave {
Hits parse(std::uint16_t status, std::string_view body);
}  // namespace brave

namespace bing {
Hits parse(std::uint16_t status, std::string_view body);
}  // namespace bing

namespace wikipedia {
// The Wikipedia language of a query: its language's part before the first "-" or "_",
// lower-cased, when that is two or three ASCII letters; "en" otherwise.
std::string lang(const Query& query);
// The article's address on that language's Wikipedia; the title is one path segment.
std::string article_url(std::string_view lang, std::string_view title);
Hits parse(std::uint16_t status, std::string_view body, std::string_view lang);
}  // namespace wikipedia

namespace searxng {
std::expected<engine::Page, engine::EngineError> parse(std::uint16_t status, std::string_view body);
}  // namespace searxng

// Every selector text the readers use, for the test that parses them all.
std::span<const std::string_view> selector_texts();

}  // namespace korvelith_search::engines
