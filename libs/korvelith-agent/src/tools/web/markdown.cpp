// The extracted article as Markdown in the dialect the clean-up expects: ATX headings,
// fenced code, backslash escapes for Markdown punctuation, a heading's link to its own
// anchor written as "## [Text](#anchor)".

#include <vector>

#include "tools/web/dom.hpp"

namespace korvelith_agent::tools::web::detail {

namespace {

bool in(const std::string& tag, std::initializer_list<std::string_view> tags) {
  for (auto t : tags)
    if (tag == t) return true;
  return false;
}

// Outside preformatted text, a tag in this list cuts the running paragraph twice: open and close
// both flush the inline text collected up to that point.
bool is_block(const std::string& tag) {
  return in(tag, {"p", "div", "section", "article", "main", "header", "footer", "aside", "nav", "figure", "figcaption",
                  "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre", "table", "tr", "hr",
                  "dl", "dt", "dd", "address", "details", "summary", "body", "html", "center", "caption"});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Characters that could start or end Markdown syntax anywhere in a line.
bool escaped_anywhere(char c) { return c == '\\' || c == '`' || c == '*' || c == '_' || c == '[' || c == ']' || c == '|'; }

struct ListState {
  bool ordered = false;
  int count = 0;
};

// Walks the tree once and builds the output in two stages. Text and inline markers collect in
// inline_, preformatted text in code_ and table cells in row_. At a block boundary flush,
// table_row or the closing of a pre element turns them into lines, which out_line appends to out_
// behind the current quote and list prefix. The stacks lists_, links_ and marks_ mirror the
// nesting of open elements, so whatever open pushes, the matching close has to pop.
class Writer {
 public:
  Writer(const Dom& dom, const korvelith_core::url::Url* base) : dom_(dom), base_(base) {}

  // Depth-first walk with its own stack, so deep nesting costs heap rather than call stack. The
  // top node is neither opened and closed nor given markup of its own; its children alone are
  // written. The result is moved out of out_, so a Writer serves for one run.
  std::string run(int top) {
    struct Frame {
      int node;
      std::size_t next = 0;
    };
    std::vector<Frame> stack{{top}};
    bool first = true;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const DomNode& node = dom_[frame.node];
      // A next of zero means the node has not been entered yet. When open returns false the frame
      // is dropped without a close, so open may return false only where it has pushed no state
      // that close would undo.
      if (frame.next == 0 && !first) {
        if (node.is_text) {
          text(node.text);
          stack.pop_back();
          continue;
        }
        if (!open(frame.node)) {
          stack.pop_back();
          continue;
        }
      }
      first = false;
      if (frame.next < node.kids.size()) {
        // The index is advanced before the push, because push_back may reallocate the stack and
        // leave frame dangling.
        const int kid = node.kids[frame.next++];
        stack.push_back({kid});
        continue;
      }
      if (stack.size() > 1) close(frame.node);
      stack.pop_back();
    }
    flush();
    return std::move(out_);
  }

 private:
  // Fragment links stay as written, since resolving "#x" would hide the "](#" by which
  // clean_markdown recognises a heading's own anchor. Without a base, or when the link does not
  // parse, the text is returned unchanged.
  std::string absolute(std::string_view link) const {
    if (link.starts_with("#") || !base_) return std::string(link);
    auto resolved = korvelith_core::url::parse(link, *base_);
    return resolved ? resolved->href() : std::string(link);
  }

  bool open(int id) {
    const DomNode& node = dom_[id];
    const std::string& tag = node.tag;
    // Checked before the preformatted case, so these subtrees are dropped inside a pre element
    // too.
    if (in(tag, {"script", "style", "noscript", "template", "head", "iframe", "button", "input", "select", "textarea"}))
      return false;
    if (pre_ > 0) {
      if (tag == "br") code_ += '\n';
      return true;
    }
    if (tag == "pre") {
      flush();
      ++pre_;
      code_.clear();
      return true;
    }
    // Flushing comes before the state changes below, so text collected ahead of this block is
    // still written with the old heading level, quote prefix and list depth.
    if (is_block(tag)) flush();
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') heading_ = tag[1] - '0';
    if (tag == "ul" || tag == "ol") lists_.push_back({tag == "ol", 0});
    if (tag == "li") {
      std::string marker = "- ";
      // Numbering starts at 1 for each ordered list and is kept per nesting level, so an inner
      // list does not disturb the outer count. An item outside a list gets a dash.
      if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(++lists_.back().count) + ". ";
      marker_ = marker;
    }
    if (tag == "blockquote") quote_ += "> ";
    if (tag == "hr") emit("* * *");
    if (tag == "tr") row_.clear();
    if (tag == "td" || tag == "th") {
      in_cell_ = true;
      inline_.clear();
      space_ = false;
    }
    if (tag == "br") {
      // A table row has to stay on one output line, so a break in a cell becomes a space.
      // Elsewhere two spaces and a newline make a Markdown hard break.
      if (in_cell_) {
        space_ = true;
      } else {
        inline_ += "  \n";
        space_ = false;
      }
      return false;
    }
    if (tag == "img") {
      auto src = dom_.attr(id, "src");
      if (src && !src->empty()) {
        auto alt = dom_.attr(id, "alt").value_or("");
        put_raw("![" + escape(alt) + "](" + absolute(*src) + ")");
      }
      return false;
    }
    if (tag == "a") {
      auto href = dom_.attr(id, "href");
      // An anchor without href pushes an empty entry as well, so that close can pop one link and
      // one mark for every a element.
      links_.push_back(href ? std::optional(absolute(*href)) : std::nullopt);
      if (href) put_raw("[");
      marks_.push_back(inline_.size());
    }
    if (tag == "strong" || tag == "b") mark("**");
    if (tag == "em" || tag == "i") mark("*");
    if (tag == "code") {
      code_span_ = true;
      mark("`");
    }
    return true;
  }

  void close(int id) {
    const std::string& tag = dom_[id].tag;
    if (tag == "pre") {
      if (--pre_ == 0) {
        std::string code = std::move(code_);
        code_.clear();
        while (!code.empty() && code.back() == '\n') code.pop_back();
        while (!code.empty() && code.front() == '\n') code.erase(0, 1);
        emit("```");
        std::size_t start = 0;
        // The bound is inclusive so that the last line, which has no newline after it, is written
        // too. For "a\nb" the passes start at 0 and 2, and start then becomes 4 and ends the loop.
        while (start <= code.size()) {
          std::size_t end = code.find('\n', start);
          if (end == std::string::npos) end = code.size();
          out_line(code.substr(start, end - start));
          start = end + 1;
        }
        out_line("```");
      }
      return;
    }
    if (pre_ > 0) return;
    if (tag == "a") {
      const auto link = links_.back();
      links_.pop_back();
      const std::size_t at = marks_.back();
      marks_.pop_back();
      if (link) {
        if (inline_.size() == at) {
          inline_.resize(at - 1);  // an empty link is left out
        } else {
          trim_trailing_space();
          put_raw("](" + *link + ")");
        }
      }
    }
    if (tag == "strong" || tag == "b") unmark("**");
    if (tag == "em" || tag == "i") unmark("*");
    if (tag == "code") {
      unmark("`");
      code_span_ = false;
    }
    if (tag == "td" || tag == "th") {
      row_.push_back(trimmed(inline_));
      inline_.clear();
      in_cell_ = false;
    }
    if (tag == "tr") table_row();
    if (tag == "table") {
      flush();
      header_done_ = false;
    }
    // The flush needs heading_, lists_ and quote_ as they were inside the block, so they are reset
    // only after it.
    if (is_block(tag)) flush();
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') heading_ = 0;
    if ((tag == "ul" || tag == "ol") && !lists_.empty()) lists_.pop_back();
    if (tag == "blockquote" && quote_.size() >= 2) quote_.resize(quote_.size() - 2);
  }

  void mark(std::string_view marker) {
    put_raw(std::string(marker));
    marks_.push_back(inline_.size());
  }

  // The mark is the length of inline_ just after the opening marker. If "x" grew to "x**" the mark
  // is 3; when nothing followed, resizing to 3 - 2 leaves "x".
  void unmark(std::string_view marker) {
    const std::size_t at = marks_.back();
    marks_.pop_back();
    if (inline_.size() == at) {
      inline_.resize(at - marker.size());  // nothing inside: no markers
      return;
    }
    trim_trailing_space();
    inline_ += marker;
  }

  void trim_trailing_space() {
    if (space_) space_ = false;
  }

  static std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (escaped_anywhere(c)) out += '\\';
      out += c;
    }
    return out;
  }

  void put_raw(const std::string& s) {
    if (space_ && !inline_.empty()) inline_ += ' ';
    space_ = false;
    inline_ += s;
  }

  // Runs of whitespace collapse across text nodes: space_ only remembers that one was seen, and a
  // single space is written before the next visible character. None is written at the start of a
  // block or after a hard break.
  void text(std::string_view s) {
    if (pre_ > 0) {
      code_ += s;
      return;
    }
    for (char c : s) {
      if (is_space(c)) {
        space_ = true;
        continue;
      }
      if (space_ && !inline_.empty() && !inline_.ends_with("\n")) inline_ += ' ';
      space_ = false;
      if (!code_span_ && escaped_anywhere(c)) inline_ += '\\';
      inline_ += c;
    }
  }

  static std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
  }

  void table_row() {
    if (row_.empty()) return;
    std::string line = "|";
    for (const auto& cell : row_) line += " " + cell + " |";
    emit(line);
    // Markdown needs a rule under the first row to see a table, so the first row acts as the
    // header whether its cells are th or td. Closing the table resets the flag for the next one.
    if (!header_done_) {
      std::string rule = "|";
      for (std::size_t i = 0; i < row_.size(); ++i) rule += " --- |";
      out_line(rule);
      header_done_ = true;
    }
    row_.clear();
  }

  // Writes the collected inline text as one block.
  void flush() {
    std::string text = trimmed(inline_);
    inline_.clear();
    space_ = false;
    if (text.empty()) return;
    // An ATX heading ends at the line end, so hard breaks inside it are turned into spaces.
    if (heading_ > 0) {
      std::string line(static_cast<std::size_t>(heading_), '#');
      for (char& c : text)
        if (c == '\n') c = ' ';
      emit(line + " " + text);
      return;
    }
    // What would read as a heading, quote, list item or rule at the start of a line.
    const char c0 = text[0];
    if (c0 == '#' || c0 == '>' || c0 == '+' || c0 == '-' || c0 == '=' || c0 == '~') {
      text.insert(0, "\\");
    } else {
      // Only a number followed by a dot or parenthesis would read as a list item: "2024. Spring"
      // becomes "2024\. Spring", while "2024 was" is left alone.
      std::size_t d = 0;
      while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
      if (d > 0 && d < text.size() && (text[d] == '.' || text[d] == ')')) text.insert(d, "\\");
    }
    // The marker is used once, by the first text of the item. Lines after a hard break are
    // indented by its width, four spaces for "10. ", to stay within the item.
    std::string lead = marker_;
    marker_.clear();
    std::size_t start = 0;
    bool first_line = true;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (first_line)
        emit(lead + line);
      else
        out_line(std::string(lead.size(), ' ') + line);
      first_line = false;
      start = end + 1;
    }
  }

  // A new block: an empty line before it, except between the rows of one table and the
  // items of one list.
  void emit(const std::string& line) {
    // Literal pipes in text are escaped, so a paragraph opening with one begins with a backslash
    // and is not mistaken for a table row.
    const bool next_row = last_was_row_ && line.starts_with("|");
    const bool next_item = last_was_item_ && is_item(line);
    if (!out_.empty() && !next_row && !next_item) out_line("");
    out_line(line);
  }

  static bool is_item(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    return line.starts_with("- ") || (digits > 0 && line.substr(digits).starts_with(". "));
  }

  void out_line(const std::string& line) {
    std::string indent = quote_;
    if (lists_.size() > 1) indent += std::string(2 * (lists_.size() - 1), ' ');
    // A single trailing space is cut, which turns an empty quoted line "> " into ">". Two or more
    // are kept because they mark a hard break.
    std::string full = indent + line;
    while (!full.empty() && full.back() == ' ' && !full.ends_with("  ")) full.pop_back();
    out_ += full;
    out_ += '\n';
    // Tested on the line without its prefix, so items of nested and quoted lists are recognised as
    // well.
    last_was_item_ = is_item(line);
    last_was_row_ = line.starts_with("|");
  }

  const Dom& dom_;
  const korvelith_core::url::Url* base_;
  std::string out_;
  std::string inline_;
  bool space_ = false;
  int heading_ = 0;
  int pre_ = 0;
  std::string code_;
  bool code_span_ = false;
  std::vector<ListState> lists_;
  std::string marker_;
  std::string quote_;
  std::vector<std::optional<std::string>> links_;
  std::vector<std::size_t> marks_;
  std::vector<std::string> row_;
  bool in_cell_ = false;
  bool header_done_ = false;
  bool last_was_item_ = false;  // the last line written was a list item
  bool last_was_row_ = false;   // ... or a table row
};

}  // namespace

// A null base is allowed and leaves links as they were written.
std::string to_markdown(const Dom& dom, int top, const korvelith_core::url::Url* base) {
  return Writer(dom, base).run(top);
}

}  // namespace korvelith_agent::tools::web::detail
