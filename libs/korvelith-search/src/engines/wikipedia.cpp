/*
 * Picks the Wikipedia language edition for a query, builds article addresses and reads the JSON
 * answer of the search API. The answer is read for titles and snippets only, so `parse` derives
 * each hit's address from its title and the language code through `article_url`. That code should
 * come from `lang`, which yields two or three lower-case ASCII letters.
 */
#include <cstdlib>

#include "korvelith_core/json.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_search/engines.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_search::engines::wikipedia {

namespace {

constexpr std::string_view kDomain = "wikipedia.org";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string lang(const Query& query) {
  if (!query.language) return "en";
  std::string_view tag = *query.language;
  // Keeps the primary subtag: "pt-BR" gives "pt". A tag without a separator is taken whole, since
  // `substr` accepts `npos` as a length. "simple" is then too long and falls back to "en".
  tag = tag.substr(0, tag.find_first_of("-_"));
  if (tag.size() < 2 || tag.size() > 3) return "en";
  for (char c : tag)
    if (!ascii_letter(c)) return "en";
  return korvelith_core::utf8::ascii_lower(tag);
}

std::string article_url(std::string_view lang, std::string_view title) {
  auto u = korvelith_core::url::parse("https://" + std::string(lang) + "." + std::string(kDomain) + "/wiki/");
  if (!u) std::abort();  // a fixed address with a checked language code
  // The trailing slash of "/wiki/" leaves an empty last segment, which has to go before the title
  // is added. "New York" under "en" ends in "/wiki/New_York".
  u->pop_if_empty();
  std::string segment(title);
  for (char& c : segment)
    if (c == ' ') c = '_';
  u->push_segment(segment);
  return u->href();
}

Hits parse(std::uint16_t status, std::string_view body, std::string_view lang) {
  using engine::EngineError;
  using korvelith_core::json::Json;
  if (status != 200) return std::unexpected(EngineError::http_status(status));
  auto json = korvelith_core::json::parse(body);
  if (!json) return std::unexpected(EngineError::unexpected("not JSON: " + json.error().message));
  if (!json->is_object()) return std::unexpected(EngineError::unexpected("not JSON: not an object"));
  // The API can report an error in the body of a 200 answer, so the status check alone is not
  // enough.
  if (auto error = json->find("error"); error != json->end() && !error->is_null())
    return std::unexpected(EngineError::unexpected("API error: " + korvelith_core::json::dump(*error)));
  std::vector<RawHit> hits;
  auto query = json->find("query");
  // A missing or null `query` or `search` means no hits, not a failure; only a wrong type is an
  // error.
  if (query == json->end() || query->is_null()) return hits;
  if (!query->is_object()) return std::unexpected(EngineError::unexpected("not JSON: `query` is not an object"));
  auto search = query->find("search");
  if (search == query->end() || search->is_null()) return hits;
  if (!search->is_array()) return std::unexpected(EngineError::unexpected("not JSON: `search` is not a list"));
  for (const auto& item : *search) {
    // The title is both the hit's name and the source of its address, so an item without one fails
    // the whole answer. A missing snippet just stays empty.
    auto title = item.is_object() ? item.find("title") : item.end();
    if (!item.is_object() || title == item.end() || !title->is_string())
      return std::unexpected(EngineError::unexpected("not JSON: a search item has no `title`"));
    std::string snippet;
    if (auto s = item.find("snippet"); s != item.end() && s->is_string()) snippet = text::strip_html(s->get<std::string>());
    const std::string name = title->get<std::string>();
    hits.push_back(RawHit{name, article_url(lang, name), std::move(snippet), std::nullopt});
  }
  return hits;
}

}  // namespace korvelith_search::engines::wikipedia
