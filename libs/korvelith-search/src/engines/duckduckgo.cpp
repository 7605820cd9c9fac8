/*
 * Reads a DuckDuckGo result page into hits in page order, after ruling out a bot check.
 * Advertisements are skipped, redirect links are replaced by their targets, and a hit needs an
 * http or https address and a title.
 */
#include "korvelith_core/url.hpp"
#include "engines/selectors.hpp"
#include "korvelith_search/engines.hpp"

namespace korvelith_search::engines::duckduckgo {

namespace {

constexpr std::string_view kDomain = "duckduckgo.com";

bool http_or_https(const korvelith_core::url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

}  // namespace

Hits parse(std::uint16_t status, std::string_view body) {
  using engine::EngineError;
  namespace url = korvelith_core::url;
  // Looks at the raw body before read_page takes the status into account, so a bot check is
  // reported as blocked whatever status reaches this reader.
  if (body.find("anomaly-modal") != std::string_view::npos || body.find("anomaly.js") != std::string_view::npos)
    return std::unexpected(EngineError::blocked("bot check"));
  auto doc = detail::read_page(status, body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<RawHit> hits;
  for (auto result : doc->select(detail::selector("div.result"))) {
    if (result.has_class("result--ad")) continue;
    auto anchor = result.select_first(detail::selector("a.result__a[href]"));
    if (!anchor) continue;
    auto href = anchor.attr("href");
    if (!href) continue;
    std::string link(*href);
    // A link without a scheme is completed first, so that it can be parsed as a full address.
    if (link.starts_with("//")) link = "https:" + link;
    auto parsed = url::parse(link);
    if (!parsed) continue;
    std::string target = link;
    // The path /l/ parses as "l" and an empty segment, hence the size of 2. Other links on the
    // engine's own domain are not results and are skipped.
    if (parsed->host && parsed->host->ends_with(kDomain)) {
      // The engine's own redirect: /l/?uddg=<target>
      if (parsed->path.size() != 2 || parsed->path[0] != "l" || !parsed->path[1].empty()) continue;
      std::optional<std::string> uddg;
      for (auto& [name, value] : url::parse_form(parsed->query.value_or("")))
        if (name == "uddg") {
          uddg = std::move(value);
          break;
        }
      if (!uddg) continue;
      target = std::move(*uddg);
    }
    // Covers direct links and unwrapped targets alike; the hit keeps the target's own spelling,
    // not the parsed form.
    auto checked = url::parse(target);
    if (!checked || !http_or_https(*checked)) continue;
    std::string title = detail::element_text(anchor);
    if (title.empty()) continue;
    auto snippet = result.select_first(detail::selector(".result__snippet"));
    hits.push_back(RawHit{std::move(title), std::move(target), snippet ? detail::element_text(snippet) : "", std::nullopt});
  }
  // Either marker shows a known page layout, so a page whose results were all skipped gives an
  // empty list, not an error.
  if (hits.empty() && body.find("no-results") == std::string_view::npos && body.find("result__a") == std::string_view::npos)
    return std::unexpected(EngineError::unexpected("no result list on the page"));
  return hits;
}

}  // namespace korvelith_search::engines::duckduckgo
