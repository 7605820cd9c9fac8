/*
 * Reads a Bing result page into hits in page order. Each result block passes through its heading
 * link, the unwrapping of redirect links, its title and its snippet; a block without a usable link
 * or title is skipped and the rest go on. Only when no hit is left is the raw body searched, to
 * tell an empty list from a bot check or an unfamiliar page.
 */
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "engines/selectors.hpp"
#include "korvelith_search/engines.hpp"

namespace korvelith_search::engines::bing {

namespace {

constexpr std::string_view kDomain = "bing.com";

// Base64 with the URL-safe alphabet and no padding, as the redirect links carry it.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Each character carries 6 bits. A tail of two or three yields one or two bytes, but a single
  // leftover character cannot fill a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // count is the number of bits not yet written out. For "YQ" the values 24 and 16 make 1552
    // with 12 bits waiting; shifting right by 4 gives 97, the letter "a", and the 4 spare bits are
    // dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

bool http_or_https(std::string_view text) {
  auto u = korvelith_core::url::parse(text);
  return u && (u->scheme == "http" || u->scheme == "https");
}

// The target of a /ck/ redirect link: its "u" parameter, "a1" and then the address.
std::optional<std::string> unwrap(const korvelith_core::url::Url& link) {
  std::optional<std::string> u;
  for (auto& [name, value] : korvelith_core::url::parse_form(link.query.value_or("")))
    if (name == "u") {
      u = std::move(value);
      break;
    }
  if (!u || u->size() < 2 || !u->starts_with("a1")) return std::nullopt;
  // Skips the "a1" marker. Padding is stripped next because base64url_decode refuses "=" like any
  // other foreign character.
  std::string_view encoded = std::string_view(*u).substr(2);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  auto decoded = base64url_decode(encoded);
  // The decoded bytes become the hit's address, so anything but valid UTF-8 holding an http or
  // https address is refused, and parse then skips the block.
  if (!decoded || !korvelith_core::utf8::valid(*decoded) || !http_or_https(*decoded)) return std::nullopt;
  return decoded;
}

// The middle dot and the no-break space take two bytes each in UTF-8, which is why the loop in
// parse removes 2 for them and 1 for a space or hyphen.
bool separator_at(std::string_view s) {
  return s.starts_with(" ") || s.starts_with("-") || s.starts_with("\u00B7") || s.starts_with("\u00A0");
}

}  // namespace

Hits parse(std::uint16_t status, std::string_view body) {
  using engine::EngineError;
  auto doc = detail::read_page(status, body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<RawHit> hits;
  for (auto result : doc->select(detail::selector("li.b_algo"))) {
    auto anchor = result.select_first(detail::selector("h2 a[href]"));
    if (!anchor) continue;
    auto href = anchor.attr("href");
    if (!href) continue;
    auto link = korvelith_core::url::parse(*href);
    if (!link) continue;
    std::string target;
    if (link->host && link->host->ends_with(kDomain) && !link->path.empty() && link->path[0] == "ck" && link->path.size() > 1) {
      auto unwrapped = unwrap(*link);
      if (!unwrapped) continue;
      target = std::move(*unwrapped);
    } else {
      if (link->scheme != "http" && link->scheme != "https") continue;
      target = std::string(*href);
    }
    std::string title = detail::element_text(anchor);
    if (title.empty()) continue;
    std::optional<std::string> date;
    if (auto element = result.select_first(detail::selector("span.news_dt"))) date = detail::element_text(element);
    std::string snippet;
    if (auto element = result.select_first(detail::selector(".b_caption p, p.b_lineclamp2, p.b_lineclamp3, p.b_lineclamp4")))
      snippet = detail::element_text(element);
    // The date has its own field, so it is cut from the snippet's start: with the date "2 days
    // ago", "2 days ago · Text" becomes "Text". A snippet that starts otherwise is left whole.
    if (date && snippet.starts_with(*date)) {
      std::string_view rest = std::string_view(snippet).substr(date->size());
      while (separator_at(rest)) rest.remove_prefix(rest.starts_with(" ") || rest.starts_with("-") ? 1 : 2);
      snippet = std::string(rest);
    }
    hits.push_back(RawHit{std::move(title), std::move(target), std::move(snippet), std::move(date)});
  }
  if (hits.empty()) {
    // Tested before the bot-check words, so an empty result list stays a valid page even if the
    // word "captcha" appears on it, for example as part of the query.
    if (body.find("id=\"b_results\"") != std::string_view::npos) return hits;
    if (detail::contains_lower(body, "captcha") || detail::contains_lower(body, "challenge"))
      return std::unexpected(EngineError::blocked("captcha"));
    return std::unexpected(EngineError::unexpected("no result list on the page"));
  }
  return hits;
}

}  // namespace korvelith_search::engines::bing
