#pragma once

// Readable text of a fetched web page: the main article as Markdown with absolute
// links when one is found, else the whole page as text; JSON and plain text pass
// through, other types are refused with a marker. Pure computation on the caller's
// thread; the input is a decoded body of at most 1 MiB.

#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/json.hpp"

namespace korvelith_agent::tools::web {

enum class ContentKind { markdown, text, json, unsupported };

std::string_view name(ContentKind kind);  // the lower-case JSON form
void to_json(korvelith_core::json::Json& j, ContentKind kind);
void to_json(korvelith_core::json::OrderedJson& j, ContentKind kind);

struct Rendered {
  std::string content;
  ContentKind kind = ContentKind::text;
  bool extracted = false;  // content is an extracted article
  bool operator==(const Rendered&) const = default;
};

// Never fails: every problem of extraction or rendering ends in a fallback.
Rendered render_body(std::string_view content_type, std::string_view body, std::optional<std::string_view> base_url);

// The article of an HTML page as cleaned Markdown with its title and byline blocks, or
// nothing when there is none of at least 200 characters.
std::optional<std::string> extract_article(std::string_view html, std::optional<std::string_view> base_url);

// The whole page as plain text in lines of at most `width` columns; scripts and styles
// left out, preformatted text kept. Nothing when the page cannot be parsed.
std::optional<std::string> page_text(std::string_view html, std::size_t width = 100);

// The line clean-up applied to an extracted article's Markdown: backslash escapes that
// need none removed outside code, headings' links to their own anchors unwrapped.
std::string clean_markdown(std::string_view markdown);

}  // namespace korvelith_agent::tools::web
