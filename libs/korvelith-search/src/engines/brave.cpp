/*
 * Reads a Brave result page into hits in page order, skipping blocks that lack an absolute link or
 * a title. A date shown at the head of a snippet is moved into the hit's own field. With no hits,
 * markers in the raw body decide between an empty list, a bot check and an unexpected page.
 */
#include "engines/selectors.hpp"
#include "korvelith_search/engines.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_search::engines::brave {

Hits parse(std::uint16_t status, std::string_view body) {
  using engine::EngineError;
  auto doc = detail::read_page(status, body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<RawHit> hits;
  for (auto result : doc->select(detail::selector("div.snippet[data-type=\"web\"]"))) {
    std::optional<std::string> address;
    // The first link starting with "http" wins; relative links, which lead back into the engine's
    // own site, are passed over.
    for (auto anchor : result.select(detail::selector("a[href]"))) {
      auto href = anchor.attr("href").value_or("");
      if (href.size() >= 4 && href.starts_with("http")) {
        address = std::string(href);
        break;
      }
    }
    if (!address) continue;
    std::string title;
    if (auto element = result.select_first(detail::selector(".title"))) {
      auto attribute = element.attr("title");
      title = attribute ? text::squash(*attribute) : detail::element_text(element);
    }
    if (title.empty()) continue;
    std::string snippet;
    std::optional<std::string> date;
    auto snippet_element =
        result.select_first(detail::selector(".generic-snippet .content, .snippet-description, .inline-qa-question"));
    if (snippet_element) {
      snippet = detail::element_text(snippet_element);
      auto date_element = snippet_element.select_first(detail::selector("span.t-secondary"));
      if (date_element) {
        const std::string prefix = detail::element_text(date_element);
        // For a date element reading "3 days ago -" the stamp becomes "3 days ago", and the whole
        // prefix, dash included, leaves the snippet. A prefix of only dashes and spaces is cut too
        // but sets no date.
        if (snippet.starts_with(prefix)) {
          std::string stamp = prefix;
          while (!stamp.empty() && (stamp.back() == '-' || stamp.back() == ' ')) stamp.pop_back();
          if (!stamp.empty()) date = std::move(stamp);
          snippet = text::squash(std::string_view(snippet).substr(prefix.size()));
        }
      }
    }
    hits.push_back(RawHit{std::move(title), std::move(*address), std::move(snippet), std::move(date)});
  }
  if (hits.empty()) {
    // Either container id proves a real result page, so the empty list is returned as success
    // before "captcha" is looked for.
    if (body.find("id=\"results\"") != std::string_view::npos || body.find("id=\"mixed-main\"") != std::string_view::npos)
      return hits;
    if (detail::contains_lower(body, "captcha")) return std::unexpected(EngineError::blocked("captcha"));
    return std::unexpected(EngineError::unexpected("no result list on the page"));
  }
  return hits;
}

}  // namespace korvelith_search::engines::brave
