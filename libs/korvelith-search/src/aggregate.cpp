/*
 * Folds the engines' pages into one ranked list. merge reduces each hit's address to a comparison
 * key, adds up weight divided by rank over hits that share a key, then sorts by that score and
 * cuts to the limit. The key serves matching alone; the address in the result is made separately
 * from the hit's own text.
 */
#include "korvelith_search/aggregate.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "korvelith_core/utf8.hpp"

namespace korvelith_search {

void to_json(korvelith_core::json::OrderedJson& j, const Hit& hit) {
  j = korvelith_core::json::OrderedJson::object();
  j["title"] = hit.title;
  j["url"] = hit.url;
  j["snippet"] = hit.snippet;
  j["engines"] = hit.engines;
  if (hit.published) j["published"] = *hit.published;
}

namespace aggregate {

namespace url = korvelith_core::url;

// The table is indexed by the enumerator's number, so its entries must follow EngineId's order:
// 0.8 is wikipedia, 1.2 is searxng. An engine added to the enum needs an entry here too.
double weight(engine::EngineId id) {
  static constexpr std::array<double, 5> kWeights = {1.0, 1.0, 1.0, 0.8, 1.2};
  return kWeights[static_cast<std::size_t>(id)];
}

bool is_tracking(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ref",     "gclid",  "dclid",  "yclid",  "_hsmi",   "fbclid",
                                                "mc_cid",  "mc_eid", "igshid", "_hsenc", "msclkid", "ref_src"};
  if (name.starts_with("utm_")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::vector<std::pair<std::string, std::string>> clean(const url::Url& u) {
  if (!u.query) return {};
  auto pairs = url::parse_form(*u.query);
  std::erase_if(pairs, [](const auto& pair) { return is_tracking(pair.first); });
  return pairs;
}

namespace {

std::optional<url::Url> usable(std::string_view text) {
  auto u = url::parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host) return std::nullopt;
  return std::move(*u);
}

std::string display_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return std::string(text);
  u->fragment.reset();
  url::set_query_pairs(*u, clean(*u));
  return u->href();
}

}  // namespace

std::optional<std::string> normalise(std::string_view text) {
  auto u = usable(text);
  if (!u) return std::nullopt;
  std::string key = korvelith_core::utf8::ascii_lower(*u->host);
  if (key.starts_with("www.")) key.erase(0, 4);
  if (u->port) key += ":" + std::to_string(*u->port);
  std::string path;
  for (const auto& segment : u->path) path += "/" + segment;
  while (!path.empty() && path.back() == '/') path.pop_back();
  key += path;
  key += '?';
  auto pairs = clean(*u);
  std::stable_sort(pairs.begin(), pairs.end());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) key += '&';
    key += pairs[i].first + "=" + pairs[i].second;
  }
  return key;
}

// A hit at rank 2 on duckduckgo and rank 1 on wikipedia scores 1.0/2 + 0.8/1 = 1.3 and so beats
// one that is first on brave alone, with 1.0.
std::vector<Hit> merge(std::vector<EnginePage> pages, std::size_t limit) {
  std::unordered_map<std::string, std::size_t> by_key;
  std::vector<Acc> entries;  // in creation order
  for (auto& [engine, hits] : pages) {
    // Kept per page: an address an engine repeats counts once, at its best rank, while other
    // engines can still add to it.
    std::unordered_set<std::string> seen;
    std::uint32_t rank = 0;
    for (auto& raw : hits) {
      ++rank;  // dropped hits keep their place
      auto key = normalise(raw.url);
      if (!key || !seen.insert(*key).second) continue;
      const double contribution = weight(engine) / static_cast<double>(rank);
      auto found = by_key.find(*key);
      if (found == by_key.end()) {
        Acc acc;
        acc.hit = Hit{raw.title, display_url(raw.url), raw.snippet, {}, raw.published};
        acc.ranks.emplace_back(rank, engine);
        acc.score = contribution;
        acc.first_seen = entries.size() + 1;
        // The map holds an index, not a pointer, because entries may reallocate as it grows. It
        // must be taken before the push_back, while size() is still the new entry's position.
        by_key.emplace(std::move(*key), entries.size());
        entries.push_back(std::move(acc));
        continue;
      }
      Acc& acc = entries[found->second];
      acc.score += contribution;
      acc.ranks.emplace_back(rank, engine);
      if (raw.snippet.size() > acc.hit.snippet.size()) acc.hit.snippet = raw.snippet;
      if (acc.hit.title.empty()) acc.hit.title = raw.title;
      if (acc.hit.url.starts_with("http:") && raw.url.starts_with("https:")) acc.hit.url = raw.url;
      if (!acc.hit.published) acc.hit.published = raw.published;
    }
  }
  // Entries are in creation order already, so a stable sort leaves ties in it.
  std::stable_sort(entries.begin(), entries.end(), [](const Acc& a, const Acc& b) { return a.score > b.score; });
  if (entries.size() > limit) entries.resize(limit);
  std::vector<Hit> out;
  out.reserve(entries.size());
  for (auto& acc : entries) {
    // Pairs compare by rank first, then by EngineId order, so the engine that placed the hit
    // highest is listed first.
    std::stable_sort(acc.ranks.begin(), acc.ranks.end());
    for (const auto& [rank, engine] : acc.ranks) acc.hit.engines.push_back(engine);
    out.push_back(std::move(acc.hit));
  }
  return out;
}

}  // namespace aggregate
}  // namespace korvelith_search
