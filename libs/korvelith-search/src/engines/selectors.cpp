/*
 * Holds the CSS selector texts for HTML result pages and the helpers that work on such pages.
 * `read_page` checks the status and yields the document, `selector` hands out parsed selectors
 * from a process-wide cache, and `element_text` cleans the text of a node.
 */
#include "engines/selectors.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "korvelith_core/utf8.hpp"
#include "korvelith_search/engines.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_search::engines {

namespace {

constexpr std::array<std::string_view, 12> kSelectors = {
    "div.result", "a.result__a[href]", ".result__snippet",
    "div.snippet[data-type=\"web\"]", "a[href]", ".title",
    ".generic-snippet .content, .snippet-description, .inline-qa-question", "span.t-secondary",
    "li.b_algo", "h2 a[href]", "span.news_dt", ".b_caption p, p.b_lineclamp2, p.b_lineclamp3, p.b_lineclamp4"};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The span views a constant array, so it stays valid for the whole run.
std::span<const std::string_view> selector_texts() { return kSelectors; }

namespace detail {

const korvelith_core::html::Selector& selector(std::string_view text) {
  // Parsed once each; the map never drops an entry, so references stay valid.
  static std::mutex mutex;
  // Keys are owned strings because `text` is only a view; `std::less<>` lets the view be looked up
  // without building a string first.
  static std::map<std::string, korvelith_core::html::Selector, std::less<>> parsed;
  // Held across lookup, parsing and insertion, so two threads asking for the same new text cannot
  // both parse it.
  std::lock_guard lock(mutex);
  if (auto it = parsed.find(text); it != parsed.end()) return it->second;
  auto selector = korvelith_core::html::Selector::parse(text);
  if (!selector) {
    std::fprintf(stderr, "bad selector %s: %s\n", quoted(text).c_str(), selector.error().message.c_str());
    std::abort();
  }
  return parsed.emplace(std::string(text), std::move(*selector)).first->second;
}

std::expected<korvelith_core::html::Document, engine::EngineError> read_page(std::uint16_t status, std::string_view body) {
  // Checked before parsing, so an error page is not taken for a result page without hits.
  if (status != 200) return std::unexpected(engine::EngineError::http_status(status));
  auto doc = korvelith_core::html::Document::parse(body);
  if (!doc) return std::unexpected(engine::EngineError::unexpected(doc.error().message));
  return std::move(*doc);
}

std::string element_text(korvelith_core::html::Node node) { return text::squash(node.text()); }

// Only the body is lower-cased, so a `word` with an ASCII capital is never found.
bool contains_lower(std::string_view body, std::string_view word) {
  return korvelith_core::utf8::ascii_lower(body).find(word) != std::string::npos;
}

}  // namespace detail
}  // namespace korvelith_search::engines
