// The whole page as plain text: blocks become paragraphs wrapped at the given width,
// list items get a "* " marker, quotes a "> " prefix, preformatted text is kept as it
// stands, and what is not shown (scripts, styles, head) is left out.

#include "korvelith_agent/tools/web.hpp"

#include <vector>

#include "korvelith_agent/util.hpp"
#include "korvelith_core/html.hpp"

namespace korvelith_agent::tools::web {

namespace {

using korvelith_core::html::Node;
using korvelith_core::html::NodeKind;

// Columns are characters: the text is not laid out in a terminal.
std::size_t columns(std::string_view s) { return korvelith_agent::util::utf8_chars(s); }

bool in(const std::string& tag, std::initializer_list<std::string_view> tags) {
  for (auto t : tags)
    if (tag == t) return true;
  return false;
}

// An element named here is skipped with its whole subtree, because open returns false for it.
bool is_hidden(const std::string& tag) {
  return in(tag, {"script", "style", "noscript", "template", "head", "iframe", "object", "embed", "select", "button"});
}

bool is_block(const std::string& tag) {
  return in(tag, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "dl", "dt", "dd", "table", "tr",
                  "blockquote", "section", "article", "header", "footer", "nav", "main", "aside", "form", "figure",
                  "figcaption", "hr", "pre", "address", "details", "summary", "fieldset", "body", "html", "caption"});
}

// Blocks set off by an empty line rather than only a line break.
bool is_spaced(const std::string& tag) {
  return in(tag, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table", "blockquote", "pre", "dl", "figure", "hr"});
}

// Byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  // Counts UTF-8 lead bytes and steps over continuation bytes, so the cut falls between
  // characters. For "aéb" and n = 2 the result is 3, as "é" takes two bytes. A shorter string
  // gives its full length.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return i;
}

// Collects text as separate words and lays them out only when a block or line break calls flush,
// since wrapping needs the prefix and the whole words. Preformatted text bypasses this through
// pre_text_ and is written line by line when the outermost pre element closes. Widths below 20 are
// raised to 20.
class Renderer {
 public:
  explicit Renderer(std::size_t width) : width_(width < 20 ? 20 : width) {}

  std::string run(Node root) {
    struct Frame {
      Node node;
      std::size_t next = 0;
    };
    std::vector<Frame> stack{{root}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      // The node is opened once, before its first child is taken. A false result also skips close,
      // so open returns it before it touches the depth, quote or pre counters.
      if (top.next == 0 && !open(top.node)) {
        stack.pop_back();
        continue;
      }
      if (top.next < top.node.child_count()) {
        // The child is fetched and the index advanced before push_back, which may move the frames
        // and invalidate top.
        Node child = top.node.child(top.next++);
        stack.push_back({child});
        continue;
      }
      close(top.node);
      stack.pop_back();
    }
    flush();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    if (!out_.empty()) out_ += '\n';
    return std::move(out_);
  }

 private:
  // Returns false when the node's children are to be skipped.
  bool open(Node node) {
    if (node.kind() == NodeKind::Text) {
      if (pre_ > 0)
        pre_text_ += node.data();
      else
        words(node.data());
      return false;
    }
    if (!node.is_element()) return node.kind() == NodeKind::Document;
    const std::string tag = node.tag();
    if (is_hidden(tag)) return false;
    // Outside preformatted text a break only ends the current line; a second one in a row finds no
    // words to flush and adds no empty line.
    if (tag == "br") {
      if (pre_ > 0)
        pre_text_ += '\n';
      else
        flush();
      return false;
    }
    if (tag == "img") {
      if (auto alt = node.attr("alt"); alt && !alt->empty()) words("[" + std::string(*alt) + "]");
      return false;
    }
    // Runs before the counters below change, so pending words get the prefix of the surrounding
    // block and block sees the list depth without this list.
    if (is_block(tag)) block(tag, true);
    if (tag == "hr") emit_line(indent() + "---");
    if (tag == "ul" || tag == "ol") ++list_depth_;
    if (tag == "li") marker_ = "* ";
    if (tag == "blockquote") quote_ += "> ";
    if (tag == "pre") ++pre_;
    // Cells are not blocks, so a row becomes one run of words. The space keeps the text of
    // neighbouring cells from joining into one word.
    if (tag == "td" || tag == "th") words(" ");
    return true;
  }

  void close(Node node) {
    if (!node.is_element()) return;
    const std::string tag = node.tag();
    // The lines are written before block runs below: they use up the empty line requested at the
    // opening, and block then requests the one that follows. One final newline is dropped, as it
    // would give an extra empty line.
    if (tag == "pre" && --pre_ == 0) {
      std::string text = std::move(pre_text_);
      pre_text_.clear();
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        emit_line(indent() + text.substr(start, end - start));
        start = end + 1;
      }
    }
    if (is_block(tag)) block(tag, false);
    if (tag == "ul" || tag == "ol") --list_depth_;
    if (tag == "blockquote" && quote_.size() >= 2) quote_.resize(quote_.size() - 2);
  }

  // At opening the depth does not yet count this list, at closing it still does, hence the limits
  // 0 and 1. An inner list closing at depth 2 is thus nested and asks for no empty line.
  void block(const std::string& tag, bool opening) {
    flush();
    // A list inside a list item follows it directly.
    const bool nested_list = (tag == "ul" || tag == "ol") && list_depth_ > (opening ? 0u : 1u);
    if (is_spaced(tag) && !nested_list && (opening || tag != "hr")) want_blank_ = true;
  }

  std::string indent() const {
    std::string s = quote_;
    if (list_depth_ > 1) s += std::string(2 * (list_depth_ - 1), ' ');
    return s;
  }

  // Text nodes without whitespace between them continue the same word, so "foo" followed by "bar"
  // in a bold element becomes "foobar" and is wrapped as one.
  void words(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const bool space = text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f';
      if (space) {
        pending_space_ = !words_.empty();
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r' || text[j] == '\f')) ++j;
      std::string_view word = text.substr(i, j - i);
      if (pending_space_ || words_.empty())
        words_.emplace_back(word);
      else
        words_.back() += word;  // no space between: one word
      pending_space_ = false;
      i = j;
    }
  }

  // Writes the collected words as wrapped lines.
  void flush() {
    pending_space_ = false;
    // Returning here leaves marker_ pending, so an item whose text sits in an inner paragraph
    // still gets its marker on that text.
    if (words_.empty()) return;
    std::string lead = indent() + marker_;
    const std::string rest(columns(marker_), ' ');
    marker_.clear();
    std::string line = lead;
    std::size_t used = columns(lead);
    bool empty = true;
    const std::size_t base = columns(indent()) + columns(rest);
    // Room left after the prefix, but never under 10 characters, so deep nesting still makes
    // progress. With width 20 and a prefix of 12 the lines may reach 22.
    const std::size_t room = width_ > base + 10 ? width_ - base : 10;
    for (const std::string& whole : words_) {
      std::string_view word = whole;
      std::size_t w = columns(word);
      // With room for 20, a word of 45 characters gives two full lines and leaves 5, which go on
      // through the normal path below.
      while (w > room) {  // a word wider than the line is split
        if (!empty) {
          emit_line(line);
          line = indent() + rest;
          used = base;
        }
        const std::size_t cut = prefix_bytes(word, room);
        emit_line(line + std::string(word.substr(0, cut)));
        word.remove_prefix(cut);
        w -= room;
        line = indent() + rest;
        used = base;
        empty = true;
      }
      if (word.empty()) continue;
      // The 1 is the joining space. At width 20 with 15 used, a word of 4 still fits and a word of
      // 5 starts a new line.
      if (!empty && used + 1 + w > width_) {
        emit_line(line);
        line = indent() + rest;
        used = base;
        empty = true;
      }
      if (!empty) {
        line += ' ';
        ++used;
      }
      line += word;
      used += w;
      empty = false;
    }
    if (!empty) emit_line(line);
    words_.clear();
  }

  void emit_line(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Empty lines are requested by flag and written only when more output follows, so adjoining
    // blocks share one and the text never starts with one.
    if (want_blank_ && !out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
    want_blank_ = false;
    out_ += line;
    out_ += '\n';
  }

  std::size_t width_;
  std::string out_;
  std::vector<std::string> words_;
  bool pending_space_ = false;
  bool want_blank_ = false;
  std::string marker_;
  std::string quote_;
  std::size_t list_depth_ = 0;
  int pre_ = 0;
  std::string pre_text_;
};

}  // namespace

// An empty optional means the parser gave no document; a page with nothing visible gives an empty
// string instead.
std::optional<std::string> page_text(std::string_view html, std::size_t width) {
  auto doc = korvelith_core::html::Document::parse(html);
  if (!doc) return std::nullopt;
  return Renderer(width).run(doc->root());
}

}  // namespace korvelith_agent::tools::web
