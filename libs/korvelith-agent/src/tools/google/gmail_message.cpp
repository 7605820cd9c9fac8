/*
 * Turns raw Gmail messages into readable text and lays out labels and threads for display. shape
 * searches the MIME tree for plain text and falls back to HTML, which html_to_text reduces to
 * lines of text. clean_body removes control characters, quoted history and excess length, but only
 * when format_thread runs it, so a FullMessage still holds the body before that trimming. The
 * regular expressions are compiled on first use and shared by all later calls.
 */
#include "korvelith_agent/tools/google/gmail.hpp"

#include "korvelith_agent/mail/dates.hpp"
#include "korvelith_agent/util.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_search/text.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdlib>
#include <utility>

namespace korvelith_agent::tools::google::gmail {

namespace {

using korvelith_core::regex::Regex;
using korvelith_core::utf8::trim_space;

bool blank(std::string_view text) { return trim_space(text).empty(); }

Regex compiled(std::string_view source) {
  auto re = Regex::compile(source);
  if (!re) {
    // The sources are constants: a failure here is a defect of the build.
    korvelith_core::log::info("gmail", "pattern does not compile: {}", re.error());
    std::abort();
  }
  return std::move(*re);
}

// HTML's own white space and Unicode's: what a closing tag may hold around its name.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The index must lie inside the string. The result is the length in bytes of the white space
  // found there, or 0 for none, so a caller can add it to its position.
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  const auto [c, len] = korvelith_core::utf8::decode_at(s, i);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) ? len : 0;
}

// Serves as the word boundary after a tag name: in "<header>" the "e" after "<head" is a word
// character, so the tag is not taken for a head element. The end of the text counts as no word
// character.
bool word_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  const auto c = static_cast<UChar32>(korvelith_core::utf8::decode_at(s, i).first);
  if (c == '_') return true;
  const std::int8_t type = u_charType(c);
  return u_isalnum(c) || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER || type == U_NON_SPACING_MARK ||
         type == U_CONNECTOR_PUNCTUATION;
}

// Only the text is folded to lower case, so name must be given in lower-case ASCII. The index may
// equal the size but not exceed it, because the unsigned subtraction would wrap.
bool name_at(std::string_view s, std::size_t i, std::string_view name) {
  if (s.size() - i < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if ((s[i + k] >= 'A' && s[i + k] <= 'Z' ? s[i + k] - 'A' + 'a' : s[i + k]) != name[k]) return false;
  return true;
}

// The first end of `what` at or after a position. Positions only grow, and a search that
// found nothing from one position finds nothing from a later one: every byte of the body
// is looked at about once, however many openers never close.
class NextEnd {
 public:
  using Find = std::function<std::optional<std::pair<std::size_t, std::size_t>>(std::size_t)>;
  explicit NextEnd(Find find) : find_(std::move(find)) {}
  std::optional<std::pair<std::size_t, std::size_t>> from(std::size_t at) {
    // An end found at 40 answers calls for 10 and 30 without a search, while a call for 50
    // searches again. Going back to a smaller position could return an end that is not the first
    // one, so callers must move forward only.
    if (!searched_ || (found_ && found_->first < at)) {
      found_ = find_(at);
      searched_ = true;
    }
    return found_;
  }

 private:
  Find find_;
  bool searched_ = false;
  std::optional<std::pair<std::size_t, std::size_t>> found_;
};

// Style, script, head and title elements and comments, each replaced by a space. An
// opener without its closer stays as text (its tag goes with the other tags).
std::string without_blocks(std::string_view html) {
  // Each finder keeps views of the caller's text and of a literal name; both outlive the finders,
  // which stay local to this function.
  auto closing = [html](std::string_view name) {
    return NextEnd([html, name](std::size_t at) -> std::optional<std::pair<std::size_t, std::size_t>> {
      // White space may stand on either side of the name and case is ignored, so "</ STYLE >"
      // closes the element. "</styles>" does not, because ">" has to follow the name. The pair
      // holds the start of the closer and the position just past it.
      for (std::size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 2)) {
        std::size_t k = i + 2;
        while (k < html.size())
          if (const auto n = space_at(html, k)) k += n;
          else break;
        if (!name_at(html, k, name)) continue;
        k += name.size();
        while (k < html.size())
          if (const auto n = space_at(html, k)) k += n;
          else break;
        if (k < html.size() && html[k] == '>') return std::pair{i, k + 1};
      }
      return std::nullopt;
    });
  };
  struct Element {
    std::string_view name;
    NextEnd close;
  };
  // Every name has a finder of its own, since the remembered position of one closer says nothing
  // about another.
  Element elements[] = {{"style", closing("style")}, {"script", closing("script")}, {"head", closing("head")},
                        {"title", closing("title")}};
  NextEnd tag_end([html](std::size_t at) -> std::optional<std::pair<std::size_t, std::size_t>> {
    const auto gt = html.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    return std::pair{gt, gt + 1};
  });
  NextEnd comment_end([html](std::size_t at) -> std::optional<std::pair<std::size_t, std::size_t>> {
    const auto end = html.find("-->", at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{end, end + 3};
  });

  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i)) {
    std::optional<std::size_t> end;
    if (html.substr(i).starts_with("<!--")) {
      // The search begins after the four opening characters, so "<!-->" is not closed by its own
      // dashes.
      if (auto close = comment_end.from(i + 4)) end = close->second;
    } else {
      for (auto& element : elements) {
        const std::size_t after = i + 1 + element.name.size();
        if (!name_at(html, i + 1, element.name) || word_at(html, after)) continue;
        // The opener's own ">" is found first and the closer is sought after it. If either is
        // missing, end stays empty and the text is kept.
        if (auto gt = tag_end.from(after))
          if (auto close = element.close.from(gt->second)) end = close->second;
        break;
      }
    }
    if (!end) {
      ++i;
      continue;
    }
    // In "a<style>x</style>b" the opener is at 1 and the closer ends at 17, so "a", a space and
    // then "b" are written. The space keeps the words on both sides apart.
    out.append(html.substr(copied, i - copied));
    out += ' ';
    copied = i = *end;
  }
  out.append(html.substr(copied));
  return out;
}

// Every tag replaced by a space; a "<" with no ">" after it is text.
std::string without_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', copied)) {
    const auto gt = text.find('>', lt + 1);
    // If no ">" follows this "<", none follows a later one either, so the loop can stop and the
    // rest is copied as text.
    if (gt == std::string_view::npos) break;
    out.append(text.substr(copied, lt - copied));
    out += ' ';
    copied = gt + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// The order matters. Line-breaking tags must become newlines before the other tags are blanked
// out, and entities are decoded only after that, so "&lt;b&gt;" ends as the visible text "<b>" and
// is not removed as a tag. None is returned when the replacement itself fails.
std::optional<std::string> html_to_text(const std::string& html) {
  auto text = html_patterns().breaks.replace_all(without_blocks(html), "\n");
  if (!text) return std::nullopt;
  return collapse_whitespace(decode_entities(without_tags(*text)));
}

// Searches depth first, a part before its children, and returns the first text that accept lets
// through. A part that cannot be decoded or is refused does not end the search: its children and
// the parts after it are still tried.
template <class Accept>
std::optional<std::string> first_part(const MessagePart& part, std::string_view mime, const Accept& accept) {
  if (part.mime_type && *part.mime_type == mime)
    if (auto body = decode_part_body(part))
      if (auto text = accept(std::move(*body))) return text;
  if (part.parts)
    for (const auto& child : *part.parts)
      if (auto text = first_part(child, mime, accept)) return text;
  return std::nullopt;
}

// The character a numeric reference names, when it is a Unicode scalar value.
bool append_scalar(std::string& out, std::string_view digits, int base) {
  // Returns false with out untouched for surrogates, values above 0x10FFFF and digits that do not
  // parse to the end; decode_entities then keeps the reference as written. "41" in base 16 gives
  // 65 and appends "A".
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  korvelith_core::utf8::append(out, static_cast<char32_t>(v));
  return true;
}

// Names match by exact case. The entity pattern lets through only two to eight letters, so a
// longer name or one with a digit would never be looked up here. An empty value makes the
// reference vanish.
constexpr std::pair<std::string_view, std::string_view> kNamedEntities[] = {
    {"lt", "<"},           {"gt", ">"},           {"amp", "&"},          {"quot", "\""},
    {"apos", "'"},         {"nbsp", " "},         {"copy", "\u00A9"},    {"reg", "\u00AE"},
    {"trade", "\u2122"},   {"bull", "\u2022"},    {"rarr", "\u2192"},    {"larr", "\u2190"},
    {"euro", "\u20AC"},    {"pound", "\u00A3"},   {"mdash", "\u2014"},   {"ndash", "\u2013"},
    {"laquo", "\u00AB"},   {"raquo", "\u00BB"},   {"lsquo", "\u2018"},   {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},   {"rdquo", "\u201D"},   {"hellip", "\u2026"},  {"middot", "\u00B7"},
    {"zwj", ""},           {"zwnj", ""},          {"shy", ""},
};

// Tab and newline survive, but CR goes with the other controls. CR LF thus becomes LF, which the
// line splitting in clean_body relies on.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = korvelith_core::utf8::decode_at(text, i);
    const bool control = (c <= 0x1F && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    if (!control) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

// The static is initialised once, even when threads race for the first call, and the returned
// reference stays valid afterwards.
const HtmlPatterns& html_patterns() {
  static const HtmlPatterns patterns{
      compiled("(?i)<br\\s*/?>|</(p|div|tr|li|h[1-6]|blockquote|table|section|article)\\s*>"),
      compiled("&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]{2,8});"),
  };
  return patterns;
}

// Markers for the start of quoted history, each tried at the beginning of any line. A "From:" line
// is not enough alone: the next text after its line break must be "Sent:" or "Date:", so ordinary
// prose with "From:" is kept.
const QuotePatterns& quote_patterns() {
  static const QuotePatterns patterns{
      compiled("(?im)^\\s*(On .{0,200}?wrote:\\s*$|-{2,}\\s*Original Message\\s*-{2,}|"
               "-{2,}\\s*Forwarded message\\s*-{2,}|_{10,}\\s*$|From:\\s.{0,200}\\n\\s*(Sent|Date):\\s)"),
  };
  return patterns;
}

korvelith_core::json::OrderedJson to_json(const FullMessage& m) {
  korvelith_core::json::OrderedJson j;
  j["id"] = m.id;
  j["thread_id"] = m.thread_id;
  j["from"] = m.from;
  j["to"] = m.to;
  j["subject"] = m.subject;
  j["date"] = m.date;
  j["snippet"] = m.snippet;
  j["body"] = m.body;
  j["label_ids"] = m.label_ids;
  return j;
}

korvelith_core::json::OrderedJson to_json(const Label& l) {
  korvelith_core::json::OrderedJson j;
  j["id"] = l.id;
  j["name"] = l.name;
  j["type"] = l.type;
  // An absent setting is written as null, so the key is present for every label.
  j["message_list_visibility"] = l.message_list_visibility ? korvelith_core::json::OrderedJson(*l.message_list_visibility) : nullptr;
  j["label_list_visibility"] = l.label_list_visibility ? korvelith_core::json::OrderedJson(*l.label_list_visibility) : nullptr;
  return j;
}

Label to_label(RawLabel raw) {
  return Label{std::move(raw.id), std::move(raw.name), std::move(raw.type), std::move(raw.message_list_visibility),
               std::move(raw.label_list_visibility)};
}

FullMessage shape(RawFullMessage raw) {
  FullMessage m;
  if (raw.payload) {
    if (raw.payload->headers)
      for (auto& h : *raw.payload->headers) {
        // Header names are compared without regard to case. If a header occurs twice, the later
        // value replaces the earlier one.
        const std::string name = korvelith_core::utf8::ascii_lower(h.name);
        std::string* field = name == "from" ? &m.from : name == "to" ? &m.to : name == "subject" ? &m.subject
                           : name == "date" ? &m.date : nullptr;
        if (field != nullptr) *field = std::move(h.value);
      }
    // Plain text anywhere in the tree wins over HTML. When neither yields text the body stays
    // empty, and format_thread shows the snippet instead.
    if (auto plain = extract_plain(*raw.payload)) m.body = std::move(*plain);
    else if (auto html = extract_html(*raw.payload)) m.body = std::move(*html);
  }
  m.id = std::move(raw.id);
  m.thread_id = std::move(raw.thread_id);
  m.snippet = std::move(raw.snippet).value_or("");
  m.label_ids = std::move(raw.label_ids).value_or(std::vector<std::string>{});
  return m;
}

std::optional<std::string> decode_part_body(const MessagePart& part) {
  if (!part.body || !part.body->data) return std::nullopt;
  // The padded form is tried first, then the unpadded one. Bytes that are not valid UTF-8 give
  // none as well, which sends first_part on to another part.
  auto bytes = korvelith_core::base64::decode_url(*part.body->data);
  if (!bytes) bytes = korvelith_core::base64::decode_url_unpadded(*part.body->data);
  if (!bytes || !korvelith_core::utf8::valid(*bytes)) return std::nullopt;
  return bytes;
}

// A blank plain part is refused, so that shape goes on to the HTML of the same message.
std::optional<std::string> extract_plain(const MessagePart& root) {
  return first_part(root, "text/plain", [](std::string text) -> std::optional<std::string> {
    if (blank(text)) return std::nullopt;
    return text;
  });
}

std::optional<std::string> extract_html(const MessagePart& root) {
  return first_part(root, "text/html", [](std::string html) -> std::optional<std::string> {
    auto text = html_to_text(html);
    // The test is made after cleaning: HTML that holds only tags counts as blank here.
    if (!text || blank(*text)) return std::nullopt;
    return text;
  });
}

std::string decode_entities(std::string_view text) {
  auto out = html_patterns().entity.replace_all(text, [](std::string_view s, const korvelith_core::regex::Match& m) {
    const std::string_view whole = s.substr(m.begin, m.end - m.begin);
    // Drops the "&" and the ";": "&#8217;" leaves "#8217", and append_scalar gets "8217". The
    // pattern guarantees both ends, so the length cannot wrap.
    const std::string_view t = whole.substr(1, whole.size() - 2);
    std::string replaced;
    if (t.starts_with("#x")) {
      if (append_scalar(replaced, t.substr(2), 16)) return replaced;
    } else if (t.starts_with('#')) {
      if (append_scalar(replaced, t.substr(1), 10)) return replaced;
    } else {
      for (const auto& [name, value] : kNamedEntities)
        if (name == t) return std::string(value);
    }
    return std::string(whole);
  });
  // If the replacement fails, the text is returned with its entities undecoded.
  return out ? std::move(*out) : std::string(text);
}

// Keeps at most one empty line between lines of text and none at either end: "a\n\n\nb\n" becomes
// "a\n\nb".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_gap = false;
  while (true) {
    const auto nl = text.find('\n');
    const std::string line = korvelith_search::text::squash(text.substr(0, nl));
    if (!line.empty()) {
      out += line;
      out += '\n';
      in_gap = false;
    } else if (!in_gap) {
      // Empty lines before the first text write nothing, because out is still empty.
      if (!out.empty()) out += '\n';
      in_gap = true;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Lines start with text, so only the end has white space to lose.
  out.resize(trim_space(out).size());
  return out;
}

std::string clean_body(std::string_view input, std::size_t budget) {
  // Invalid UTF-8 is repaired first, since the steps after it walk the text by code points.
  std::string text = without_controls(korvelith_core::utf8::valid(input) ? std::string(input)
                                                                          : korvelith_core::utf8::lossy(input));
  // A quote that begins the message is all there is: it stays.
  if (auto found = quote_patterns().marker.search(text); found && *found) {
    // In "Hi\nOn Monday you wrote:\n..." the marker begins at 3 and the text is cut to "Hi\n".
    const std::size_t p = (*found)->begin;
    if (!blank(std::string_view(text).substr(0, p))) text.resize(p);
  }
  std::string kept;
  kept.reserve(text.size());
  std::string_view rest = text;
  bool first = true;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!trim_space(line).starts_with('>')) {
      // The newline goes in front of each kept line but the first, so a dropped line leaves no
      // gap: "a\n> b\nc" becomes "a\nc".
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out = collapse_whitespace(kept);
  if (util::utf8_chars(out) <= budget) return out;
  // The budget counts characters while resize takes bytes, so the size of the shortened prefix is
  // used. The notice comes on top of the budget.
  out.resize(util::utf8_take(out, budget).size());
  out += "\n\n[\u2026 truncated; the message continues]";
  return out;
}

// User labels are shown as named. For the others a "CATEGORY_" prefix of nine bytes is dropped and
// the case is adjusted: "CATEGORY_SOCIAL" gives "Social", "INBOX" gives "Inbox".
std::string label_display_name(const Label& label) {
  if (label.type == "user") return label.name;
  std::string_view name = label.name;
  if (name.starts_with("CATEGORY_")) name.remove_prefix(9);
  if (name.empty()) return std::string();
  // The split falls after the first code point, not the first byte, so a multi-byte letter stays
  // whole. This needs a non-empty name, which the line above ensures.
  const std::size_t first = korvelith_core::utf8::decode_at(name, 0).second;
  auto head = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(first)));
  auto tail = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data() + first, static_cast<int32_t>(name.size() - first)));
  std::string out;
  // The root locale keeps the result independent of the machine's language; Turkish rules, for
  // one, would change the letter i.
  head.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  tail.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::optional<std::string> format_thread(std::span<const FullMessage> messages) {
  if (messages.empty()) return std::nullopt;
  // The heading uses the subject of the last message in the order given. The empty check has to
  // come first, as back() on an empty span is undefined.
  const std::string& last = messages.back().subject;
  std::string blocks;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i > 0) blocks += "\n\n---\n\n";
    // Each message has its own limit of 16000 characters, so the whole text still grows with the
    // length of the thread.
    blocks += fmt::format("From: {}\nTo: {}\nDate: {}\n\n{}", m.from, m.to, m.date,
                          m.body.empty() ? m.snippet : clean_body(m.body, 16000));
  }
  return fmt::format("Subject: {}\nMessages: {}\n\n{}", last.empty() ? "(no subject)" : last, messages.size(), blocks);
}

// Sorts from oldest to newest, with messages whose date cannot be parsed at the front in their
// former order. Pairs of date and position are sorted rather than the messages, so each date is
// parsed once.
void sort_by_date(std::vector<FullMessage>& messages) {
  std::vector<std::pair<std::optional<clock::Instant>, std::size_t>> keys;
  keys.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto date = mail::parse_mail_date(messages[i].date);
    keys.emplace_back(date ? std::optional(date->instant) : std::nullopt, i);
  }
  // std::optional orders none before every value; the position breaks ties.
  std::sort(keys.begin(), keys.end());
  std::vector<FullMessage> sorted;
  sorted.reserve(messages.size());
  // Every position occurs exactly once in keys, so no message is moved from twice.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(messages[i]));
  messages = std::move(sorted);
}

}  // namespace korvelith_agent::tools::google::gmail
