/*
 * Turns a response body into the content handed to the model, choosing the path by media type.
 * HTML goes first to extract_article, which cleans the extracted Markdown and puts title and
 * byline above it; if that yields nothing, the whole page is rendered as plain text. Text and JSON
 * pass through unchanged, and other types become a short notice. The cleaning works line by line
 * and leaves fenced code as it is.
 */
#include "korvelith_agent/tools/web.hpp"

#include <vector>

#include "korvelith_agent/util.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "tools/web/article.hpp"
#include "tools/web/dom.hpp"

namespace korvelith_agent::tools::web {

namespace {

using detail::trim_view;

// Counted in characters on the cleaned text, before title and byline are added, so these cannot
// lift a short extract over the limit.
constexpr std::size_t kMinArticleChars = 200;
constexpr std::string_view kBylineSeparator = " \u00B7 ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops parameters and case: "Text/HTML; charset=utf-8" gives "text/html". Without a semicolon the
// whole value is used.
std::string media_type(std::string_view content_type) {
  return korvelith_core::utf8::ascii_lower(trim_view(content_type.substr(0, content_type.find(';'))));
}

// Backslash, backtick, asterisk, underscore and square brackets are absent, because without their
// escape they could turn into markup.
bool unescapes(char c) { return std::string_view("!\"#&'()+-.:<=>{|}~").find(c) != std::string_view::npos; }

// Removes escapes that plain reading does not need: "1\. a" becomes "1. a", while "\*" stays.
// Inside a code span a backslash is literal. The span state starts afresh on each line.
std::string de_escape(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_code = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') {
      in_code = !in_code;
      out += c;
    } else if (in_code || c != '\\') {
      out += c;
    } else if (i + 1 == line.size()) {
      out += c;
    } else if (unescapes(line[i + 1])) {
      out += line[++i];
    } else {
      out += c;
      out += line[++i];  // copied whole: an escaped backtick opens no code span
    }
  }
  return out;
}

// For "## [Text](#anchor)" there are 2 hashes, the text starts at 4 and "](#" is found at 8, which
// gives "## Text". Links to other pages lack "](#" and stay.
std::string unwrap_heading_link(std::string line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return line;
  if (line.size() < hashes + 2 || line.compare(hashes, 2, " [") != 0 || !line.ends_with(")")) return line;
  const std::size_t anchor = line.rfind("](#");
  if (anchor == std::string::npos || anchor < hashes) return line;
  const std::size_t text = hashes + 2;
  if (anchor < text) return line;
  return line.substr(0, hashes) + " " + line.substr(text, anchor - text);
}

}  // namespace

std::string_view name(ContentKind kind) {
  switch (kind) {
    case ContentKind::markdown:
      return "markdown";
    case ContentKind::text:
      return "text";
    case ContentKind::json:
      return "json";
    case ContentKind::unsupported:
      return "unsupported";
  }
  return "text";
}

// Serialises the kind by its name, so the JSON does not depend on the order of the enumerators.
void to_json(korvelith_core::json::Json& j, ContentKind kind) { j = std::string(name(kind)); }
void to_json(korvelith_core::json::OrderedJson& j, ContentKind kind) { j = std::string(name(kind)); }

std::string clean_markdown(std::string_view markdown) {
  std::string out;
  bool fenced = false;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    std::string_view line = markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? markdown.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
    if (lead.starts_with("```")) {
      fenced = !fenced;
      out.append(line);
    } else if (fenced) {
      out.append(line);
    } else {
      out += unwrap_heading_link(de_escape(line));
    }
    out += '\n';
  }
  return std::string(trim_view(out));
}

std::optional<std::string> extract_article(std::string_view html, std::optional<std::string_view> base_url) {
  std::optional<korvelith_core::url::Url> base;
  // A base that does not parse is treated like a missing one, and the extraction goes on without
  // it.
  if (base_url)
    if (auto parsed = korvelith_core::url::parse(*base_url)) base = std::move(*parsed);
  auto article = detail::extract(html, base ? &*base : nullptr);
  if (!article) return std::nullopt;
  const std::string text = clean_markdown(trim_view(article->markdown));
  if (util::utf8_chars(text) < kMinArticleChars) return std::nullopt;

  std::string out;
  const std::string_view title = trim_view(article->title);
  // The title is left out when the article already opens with it as a first-level heading.
  if (!title.empty() && !text.starts_with("# " + std::string(title))) out += "# " + std::string(title) + "\n\n";
  std::vector<std::string_view> parts;
  for (const auto* part : {&article->byline, &article->published})
    if (*part && !trim_view(**part).empty()) parts.push_back(trim_view(**part));
  if (!parts.empty()) {
    out += "_";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += kBylineSeparator;
      out += parts[i];
    }
    out += "_\n\n";
  }
  out += text;
  out += "\n";
  return out;
}

Rendered render_body(std::string_view content_type, std::string_view body, std::optional<std::string_view> base_url) {
  const std::string media = media_type(content_type);
  // HTML must be tested before the "text/" prefix, which "text/html" also matches. The substring
  // test takes in "application/xhtml+xml" too. Both HTML results are labelled markdown; only the
  // last field tells an article from the fallback.
  if (media.find("html") != std::string::npos) {
    std::optional<std::string_view> base;
    if (base_url && korvelith_core::url::parse(*base_url)) base = base_url;
    if (auto article = extract_article(body, base)) return {std::move(*article), ContentKind::markdown, true};
    return {page_text(body, 100).value_or(""), ContentKind::markdown, false};
  }
  if (media.empty() || (media.size() >= 5 && media.starts_with("text/"))) return {std::string(body), ContentKind::text, false};
  if (media.find("json") != std::string::npos) return {std::string(body), ContentKind::json, false};
  return {"[unsupported content type: " + media + "]", ContentKind::unsupported, false};
}

}  // namespace korvelith_agent::tools::web
