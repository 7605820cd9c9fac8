/*
 * Cleans and shortens text taken from search answers, working on UTF-8 by code point. `strip_html`
 * reduces markup to plain text and passes it through `squash`, which collapses white space; `cut`
 * limits the length.
 */
#include "korvelith_search/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "korvelith_core/html.hpp"

namespace korvelith_search::text {

std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  bool pending_space = false;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      // Space is only noted here and written before the next visible character, which drops it at
      // both ends: "  a \n b " gives "a b". Invalid bytes have a negative `c` and are copied as
      // they are.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::string strip_html(std::string_view text) {
  // Without a tag or an entity there is nothing to parse.
  if (text.find_first_of("<&") == std::string_view::npos) return squash(text);
  auto fragment = korvelith_core::html::Document::parse_fragment(text);
  // Only a fragment far beyond any snippet fails to build; its raw text is the fallback.
  if (!fragment) return squash(text);
  return squash(fragment->root().text());
}

std::string cut(std::string_view text, std::size_t max_chars) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  std::size_t chars = 0;
  int32_t end = 0;  // byte length of the first `max_chars` characters
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (++chars == max_chars) end = i;
  }
  if (chars <= max_chars) return std::string(text);

  std::string_view prefix = text.substr(0, static_cast<std::size_t>(end));
  // Goes back to the last space only if it lies in the final quarter, so a long word cannot cost
  // much text. With a limit of 10, "abcdefgh ijk" gives "abcdefgh" plus the ellipsis, while "hello
  // world again" is cut inside the word, as "hello worl".
  if (auto space = prefix.rfind(' '); space != std::string_view::npos && space > 3 * prefix.size() / 4)
    prefix = prefix.substr(0, space);
  while (!prefix.empty() && std::string_view(" ,.:;").find(prefix.back()) != std::string_view::npos)
    prefix.remove_suffix(1);
  std::string out(prefix);
  out += "\u2026";
  return out;
}

}  // namespace korvelith_search::text
