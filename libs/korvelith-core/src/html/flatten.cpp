/*
 * Scans a page once and cuts out start tags nested beyond a depth limit, their end tags, and
 * attributes beyond a number per tag. A stack imitates the elements an HTML tree builder would
 * hold open, including formatting elements that survive another element's end tag. Each piece of
 * markup is handled by a step that returns where scanning resumes. Removed spans are skipped while
 * the text between them is copied to the output, so the spans must come in ascending order. A page
 * that needs no cut yields no string at all.
 */
#include "html/flatten.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace korvelith_core::html::detail {

namespace {

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view n) {
  return in(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose end tag may be left out: the next sibling closes them, so they do not nest.
bool closes_itself(std::string_view n) {
  return in(n, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
                "rt", "rp", "rb", "rtc", "colgroup", "caption", "html", "head", "body"});
}

bool is_raw_text(std::string_view n) {
  return in(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool is_formatting(std::string_view n) {
  return in(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// The white space of HTML, which leaves out the vertical tab. These helpers work on ASCII alone
// and do not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// An element on the stack. `tag` is a view into the page, so the page must outlive the stack.
struct Open {
  std::string name;
  std::string_view tag;  // the whole start tag, to tell identical formatting elements apart
  bool lingering = false;  // a formatting element closed by another element's end tag
};

// Finds the position of "</name" (ASCII case-insensitive) at or after `from`.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    // The rest is too short to hold the name, and so it would be for any later match.
    if (i + 2 + name.size() > html.size()) return std::string_view::npos;
    bool same = true;
    // Only the page's side is lowered, so `name` must already be in lower case, as read_name
    // delivers it.
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(html[i + 2 + k]) == name[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

class Flattener {
 public:
  Flattener(std::string_view html, std::size_t max_depth, std::size_t max_attributes)
      : html_(html), max_depth_(max_depth), max_attributes_(max_attributes) {}

  // May be called once per object, since the output is moved out at the end. The text after the
  // last dropped span is appended here.
  std::optional<std::string> run() {
    std::size_t i = 0;
    while (i < html_.size()) {
      std::size_t lt = html_.find('<', i);
      if (lt == std::string_view::npos) break;
      i = step(lt);
    }
    if (!changed_) return std::nullopt;
    out_.append(html_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Handles the markup at `lt` and returns where scanning goes on.
  std::size_t step(std::size_t lt) {
    auto rest = html_.substr(lt);
    // Comments must be tested before the general "<!" case, which would end them at the first ">"
    // inside. An unclosed comment or declaration takes the rest of the page.
    if (rest.starts_with("<!--")) {
      auto end = html_.find("-->", lt + 4);
      return end == std::string_view::npos ? html_.size() : end + 3;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      auto end = html_.find('>', lt + 2);
      return end == std::string_view::npos ? html_.size() : end + 1;
    }
    if (rest.starts_with("</") && rest.size() > 2 && is_alpha(rest[2])) return end_tag(lt);
    if (rest.size() > 1 && is_alpha(rest[1])) return start_tag(lt);
    // A "<" that opens no markup, as in "a < b", is plain text; scanning resumes one character on.
    return lt + 1;
  }

  // Reads a tag name in lower case and moves the caller's position to the character that ended it.
  std::string read_name(std::size_t& i) const {
    std::string name;
    while (i < html_.size() && !is_space(html_[i]) && html_[i] != '/' && html_[i] != '>') name += lower(html_[i++]);
    return name;
  }

  // Copies the text since the last dropped span and marks this one as consumed. With one attribute
  // allowed, `<a x y>` drops the span 5 to 6: "<a x " is copied and ">" follows later.
  void drop(std::size_t from, std::size_t to) {
    changed_ = true;
    if (from > copied_) out_.append(html_.substr(copied_, from - copied_));
    copied_ = std::max(copied_, to);
  }

  std::size_t end_tag(std::size_t lt) {
    std::size_t i = lt + 2;
    std::string name = read_name(i);
    auto gt = html_.find('>', i);
    std::size_t end = gt == std::string_view::npos ? html_.size() : gt + 1;
    // An end tag pairs with the innermost start tag of its name, so dropped ones are used up
    // first. At depth 2, of three nested div elements the third start tag and the first end tag
    // go, leaving two balanced pairs.
    if (auto it = dropped_.find(name); it != dropped_.end() && it->second > 0) {
      --it->second;
      drop(lt, end);
      return end;
    }
    // Searches from the innermost element outwards. An end tag that matches nothing leaves the
    // stack as it is.
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name != name) continue;
      // What the end tag closes implicitly goes, except formatting elements, which the
      // tree builder opens again at the next text (at most three alike).
      std::vector<Open> kept;
      for (std::size_t j = k; j < stack_.size(); ++j) {
        Open& open = stack_[j];
        // For `<div><b>x</div>` the div is closed and the b stays on the stack, still counting
        // towards the depth. One that already lingers is not counted again; the element named by
        // the end tag itself (j == k) is closed even if it is a formatting one.
        if (j > k && is_formatting(open.name) && (open.lingering || lingering_[open.tag] < 3)) {
          if (!open.lingering) ++lingering_[open.tag];
          open.lingering = true;
          kept.push_back(std::move(open));
          continue;
        }
        forget(open);
      }
      stack_.resize(k);
      for (auto& open : kept) stack_.push_back(std::move(open));
      break;
    }
    return end;
  }

  // Must be called for each element that leaves the stack for good, or the counts of lingering and
  // foreign elements would no longer match it.
  void forget(const Open& open) {
    if (open.lingering) --lingering_[open.tag];
    if (open.name == "svg" || open.name == "math") --foreign_;
  }

  std::size_t start_tag(std::size_t lt) {
    std::size_t i = lt + 1;
    std::string name = read_name(i);
    std::size_t attributes = 0;
    bool self_closing = false;
    while (true) {
      while (i < html_.size() && (is_space(html_[i]) || html_[i] == '/')) {
        // The last character of the run decides: "/>" sets the flag, while "/ >" clears it again.
        self_closing = html_[i] == '/';
        ++i;
      }
      if (i >= html_.size()) return html_.size();  // the page ends inside the tag
      if (html_[i] == '>') break;
      self_closing = false;
      const std::size_t attr_start = i;
      ++i;  // a name may begin with '='
      while (i < html_.size() && !is_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      // Looks ahead past white space for "=". If there is none, `i` stays at the end of the name
      // and the outer loop reads the white space again.
      std::size_t j = i;
      while (j < html_.size() && is_space(html_[j])) ++j;
      if (j < html_.size() && html_[j] == '=') {
        ++j;
        while (j < html_.size() && is_space(html_[j])) ++j;
        if (j < html_.size() && (html_[j] == '"' || html_[j] == '\'')) {
          // A quoted value may contain ">", so only the same quote ends it. Without one the tag
          // runs to the end of the page.
          auto close = html_.find(html_[j], j + 1);
          if (close == std::string_view::npos) return html_.size();
          i = close + 1;
        } else {
          while (j < html_.size() && !is_space(html_[j]) && html_[j] != '>') ++j;
          i = j;
        }
      }
      // Start the dropped span at the white space before the attribute, so the tag
      // keeps its shape.
      if (++attributes > max_attributes_) drop(attr_start, i);
    }
    const std::size_t end = i + 1;
    const std::string_view tag = html_.substr(lt, end - lt);

    // The content is text, not markup, so scanning jumps to the end tag. These elements do not go
    // on the stack.
    if (is_raw_text(name)) {
      auto close = find_end_tag(html_, end, name);
      return close == std::string_view::npos ? html_.size() : close;
    }
    if (name == "plaintext") return html_.size();
    if (is_void(name) || closes_itself(name)) return end;
    // Only inside svg or math does "/>" close an element; `<div/>` in ordinary HTML stays open and
    // is counted.
    if (self_closing && foreign_ > 0) return end;
    if (stack_.size() >= max_depth_) {
      ++dropped_[name];
      drop(lt, end);
      return end;
    }
    // Counted after the depth check, so a dropped svg or math does not enter the count that forget
    // later lowers.
    if (name == "svg" || name == "math") ++foreign_;
    stack_.push_back(Open{std::move(name), tag});
    return end;
  }

  std::string_view html_;
  std::size_t max_depth_;
  std::size_t max_attributes_;
  std::vector<Open> stack_;
  // Dropped start tags by name that still await their end tag.
  std::unordered_map<std::string, std::size_t> dropped_;
  std::unordered_map<std::string_view, int> lingering_;  // lingering formatting elements by start tag
  std::size_t foreign_ = 0;  // open svg and math elements, whose "/>" closes an element
  bool changed_ = false;
  std::string out_;
  // Position in the page up to which text has been copied or dropped.
  std::size_t copied_ = 0;
};

}  // namespace

// No value means the page is within both limits and the caller can go on using the original.
std::optional<std::string> flatten(std::string_view html, std::size_t max_depth, std::size_t max_attributes) {
  return Flattener(html, max_depth, max_attributes).run();
}

}  // namespace korvelith_core::html::detail
