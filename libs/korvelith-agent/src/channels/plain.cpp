/*
 * Turns Markdown into plain text by letting md4c parse it and collecting what its callbacks
 * report. Block callbacks add line ends, list markers and cell separators, the text callback adds
 * the words, and span markup leaves no trace. The callbacks share one Walk, handed through md4c's
 * user pointer, and return 0 so that parsing goes on. A last pass then strips trailing white space
 * and drops empty lines.
 */
#include "korvelith_agent/channels/plain.hpp"

#include "korvelith_core/utf8.hpp"

#include <md4c.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvelith_agent::plain {

namespace {

// One open list; `next` is the number its next item gets if it is ordered.
struct List {
  bool ordered = false;
  unsigned next = 1;
};

// `lists` is a stack with the innermost list last, and `cells` counts the cells begun in the
// current table row.
struct Walk {
  std::string out;
  std::vector<List> lists;
  unsigned cells = 0;

  // Does nothing at the start of the output or after a newline, so nested blocks can each call it
  // without adding blank lines.
  void end_line() {
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
};

void append_utf8(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past the Unicode range have no valid encoding here and become
  // U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  korvelith_core::utf8::append(out, cp);
}

// The parser hands entities over undecoded. Numeric ones are decoded; of the named ones,
// those that turn up in prose; any other stays as written.
void append_entity(std::string& out, std::string_view e) {
  // The loop stops before the closing ";". "&#x41;" starts at index 3 and gives 4 * 16 + 1 = 65,
  // "A".
  if (e.size() > 3 && e[1] == '#') {
    uint32_t cp = 0;
    const bool hex = e[2] == 'x' || e[2] == 'X';
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      const char c = e[i];
      const uint32_t d = (c >= '0' && c <= '9')   ? uint32_t(c - '0')
                         : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                                                  : 0;
      cp = cp * (hex ? 16 : 10) + d;
      // Stopping here keeps a long run of digits from wrapping around to a valid value; the
      // oversized one becomes U+FFFD.
      if (cp > 0x10FFFF) break;
    }
    append_utf8(out, cp);
    return;
  }
  static constexpr std::pair<std::string_view, uint32_t> kNamed[] = {
      {"&amp;", '&'},      {"&lt;", '<'},       {"&gt;", '>'},       {"&quot;", '"'},     {"&apos;", '\''},
      {"&nbsp;", 0xA0},    {"&copy;", 0xA9},    {"&reg;", 0xAE},     {"&trade;", 0x2122}, {"&hellip;", 0x2026},
      {"&mdash;", 0x2014}, {"&ndash;", 0x2013}, {"&lsquo;", 0x2018}, {"&rsquo;", 0x2019}, {"&ldquo;", 0x201C},
      {"&rdquo;", 0x201D}, {"&bull;", 0x2022},  {"&middot;", 0xB7},  {"&deg;", 0xB0},    {"&euro;", 0x20AC},
      {"&pound;", 0xA3},   {"&times;", 0xD7},   {"&rarr;", 0x2192},  {"&larr;", 0x2190},  {"&sect;", 0xA7},
  };
  for (auto [name, cp] : kNamed) {
    if (e == name) {
      append_utf8(out, cp);
      return;
    }
  }
  out += e;
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& w = *static_cast<Walk*>(user);
  switch (type) {
    case MD_BLOCK_HR:
      w.end_line();
      break;
    case MD_BLOCK_UL:
      w.end_line();
      w.lists.push_back({false, 1});
      break;
    case MD_BLOCK_OL:
      w.end_line();
      // A list that starts at 3 in the source is numbered 3, 4 and so on.
      w.lists.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
      break;
    case MD_BLOCK_LI: {
      w.end_line();
      // Two spaces for each level below the outermost, so an item three lists deep is indented by
      // four.
      for (size_t i = 1; i < w.lists.size(); ++i) w.out += "  ";
      if (!w.lists.empty() && w.lists.back().ordered) {
        w.out += std::to_string(w.lists.back().next++) + ". ";
      } else {
        w.out += "\xE2\x80\xA2 ";  // U+2022
      }
      const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      // A task item gets its box after the bullet or number: empty for a space mark, checked for
      // any other.
      if (li && li->is_task) w.out += (li->task_mark == ' ') ? "\xE2\x98\x90 " : "\xE2\x98\x91 ";
      break;
    }
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TR:
      w.end_line();
      w.cells = 0;
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      // The separator goes before each cell but the first, giving "a | b | c".
      if (w.cells > 0) w.out += " | ";
      ++w.cells;
      break;
    default:
      break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto& w = *static_cast<Walk*>(user);
  switch (type) {
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      // Popping brings back the outer list with its own counter, so its numbering continues after
      // a nested list.
      if (!w.lists.empty()) w.lists.pop_back();
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_H:
    case MD_BLOCK_CODE:
    // Items of a tight list have no paragraph block inside, so the item must end the line itself.
    case MD_BLOCK_LI:
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TR:
      w.end_line();
      break;
    default:
      break;
  }
  return 0;
}

// Ignoring spans keeps a link's text and drops its target, which md4c passes only in the span
// detail.
int span(MD_SPANTYPE, void*, void*) { return 0; }

int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
  auto& w = *static_cast<Walk*>(user);
  const std::string_view t(data, size);
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE:
    case MD_TEXT_LATEXMATH:
      w.out += t;
      break;
    case MD_TEXT_NULLCHAR:
      w.out += "\xEF\xBF\xBD";
      break;
    case MD_TEXT_ENTITY:
      append_entity(w.out, t);
      break;
    case MD_TEXT_SOFTBR:
      w.out += ' ';
      break;
    case MD_TEXT_BR:
      w.out += '\n';
      break;
    // Raw tags are dropped; words between inline tags arrive as normal text and stay.
    case MD_TEXT_HTML:
      break;
  }
  return 0;
}

// Length of the Unicode white space that ends `s`, if any (one character).
size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  // The whole sequence is compared because its last byte alone proves nothing: "à" is C3 A0 and
  // also ends in A0.
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\x85") return 2;
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") return 2;
  if (s.size() >= 3) {
    const auto tail = s.substr(s.size() - 3);
    const auto b0 = static_cast<unsigned char>(tail[0]), b1 = static_cast<unsigned char>(tail[1]),
               b2 = static_cast<unsigned char>(tail[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                                          // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
  }
  return 0;
}

}  // namespace

std::string markdown_to_plain(std::string_view markdown) {
  Walk w;
  w.out.reserve(markdown.size());
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = span;
  parser.leave_span = span;
  parser.text = text;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &w);

  std::string result;
  result.reserve(w.out.size());
  std::string_view rest = w.out;
  // Leading spaces are kept for the list indent. "a \n\n  b" comes out as "a\n  b".
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (size_t n = trailing_space(line)) line.remove_suffix(n);
    if (!line.empty()) {
      if (!result.empty()) result += '\n';
      result += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return result;
}

}  // namespace korvelith_agent::plain
