/*
 * Holds a page as a flat vector of nodes that name their parent and kids by index, built once from
 * the parsed document and then edited in place. Removing or moving a node changes only links, so
 * an index stays good for the life of the Dom, while a reference to a node may not survive create.
 * Text, link share and ancestry are worked out from the current links on each call. A removed
 * subtree is therefore gone from every walk that starts above it.
 */
#include "tools/web/dom.hpp"

#include <algorithm>

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools::web::detail {

namespace {

using korvelith_core::html::Node;
using korvelith_core::html::NodeKind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Dom::Dom(const korvelith_core::html::Document& doc) {
  nodes_.push_back(DomNode{false, "#document", {}, {}, -1, {}, 0.0, false});
  struct Frame {
    Node node;
    int index;
    std::size_t next = 0;
  };
  std::vector<Frame> stack{{doc.root(), 0}};
  while (!stack.empty()) {
    // This reference may die when the stack grows, so next is advanced and the index copied out
    // before the push at the end.
    Frame& top = stack.back();
    if (top.next >= top.node.child_count()) {
      stack.pop_back();
      continue;
    }
    Node child = top.node.child(top.next++);
    const int parent = top.index;
    if (child.kind() == NodeKind::Text) {
      DomNode text;
      text.is_text = true;
      text.text = std::string(child.data());
      text.parent = parent;
      nodes_[static_cast<std::size_t>(parent)].kids.push_back(static_cast<int>(nodes_.size()));
      nodes_.push_back(std::move(text));
    } else if (child.is_element()) {
      DomNode element;
      element.tag = child.tag();
      for (auto [name, value] : child.attrs()) element.attrs.emplace_back(std::string(name), std::string(value));
      element.parent = parent;
      const int index = static_cast<int>(nodes_.size());
      nodes_[static_cast<std::size_t>(parent)].kids.push_back(index);
      // Without a body element, body_ keeps 0 and body() means the root.
      if (element.tag == "body") body_ = index;
      nodes_.push_back(std::move(element));
      stack.push_back({child, index});
    }
  }
}

std::optional<std::string_view> Dom::attr(int node, std::string_view name) const {
  for (const auto& [n, v] : (*this)[node].attrs)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<int> Dom::elements_below(int top) const {
  std::vector<int> out;
  std::vector<std::pair<int, std::size_t>> stack{{top, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const auto& kids = (*this)[node].kids;
    if (next >= kids.size()) {
      stack.pop_back();
      continue;
    }
    const int kid = kids[next++];
    if ((*this)[kid].is_text) continue;
    out.push_back(kid);
    stack.emplace_back(kid, 0);
  }
  return out;
}

std::string Dom::text(int node) const {
  if ((*this)[node].is_text) return (*this)[node].text;
  std::string out;
  std::vector<std::pair<int, std::size_t>> stack{{node, 0}};
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const auto& kids = (*this)[n].kids;
    if (next >= kids.size()) {
      stack.pop_back();
      continue;
    }
    const int kid = kids[next++];
    if ((*this)[kid].is_text)
      out += (*this)[kid].text;
    else
      stack.emplace_back(kid, 0);
  }
  return out;
}

// White space only sets a flag, and the space is written before the next visible character, so
// leading and trailing runs vanish. Elements add no gap: two adjacent paragraphs "a" and "b" read
// "ab".
std::string Dom::squashed_text(int node) const {
  const std::string raw = text(node);
  std::string out;
  bool space = false;
  for (char c : raw) {
    if (is_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

double Dom::link_density(int node) const {
  const std::size_t total = util::utf8_chars(squashed_text(node));
  if (total == 0) return 0.0;
  double links = 0.0;
  for (int el : elements_below(node)) {
    if ((*this)[el].tag != "a") continue;
    auto href = attr(el, "href");
    // Jumps within the page count less: of 200 characters, 40 in a "#" link and 30 in another link
    // give (12 + 30) / 200 = 0.21.
    const double coefficient = href && href->starts_with("#") ? 0.3 : 1.0;
    links += coefficient * static_cast<double>(util::utf8_chars(squashed_text(el)));
  }
  return links / static_cast<double>(total);
}

bool Dom::has_ancestor(int node, std::string_view tag, int max_depth) const {
  int depth = 0;
  for (int up = (*this)[node].parent; up >= 0; up = (*this)[up].parent) {
    // A negative max_depth sets no limit; 3 looks at the three nearest ancestors.
    if (max_depth >= 0 && depth++ >= max_depth) return false;
    if ((*this)[up].tag == tag) return true;
  }
  return false;
}

void Dom::remove(int node) {
  const int parent = (*this)[node].parent;
  if (parent < 0) return;
  auto& kids = (*this)[parent].kids;
  kids.erase(std::remove(kids.begin(), kids.end(), node), kids.end());
  (*this)[node].parent = -1;
}

int Dom::create(std::string tag, int parent, std::size_t index) {
  DomNode element;
  element.tag = std::move(tag);
  element.parent = parent;
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back(std::move(element));
  // Taken only after the push, which may have moved the nodes. An index past the end appends.
  auto& kids = (*this)[parent].kids;
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(std::min(index, kids.size())), id);
  return id;
}

void Dom::move_to(int node, int parent) {
  // Unlinking first keeps the node in one kids list only. The new parent must not lie inside the
  // node's own subtree, or the links would form a loop.
  remove(node);
  (*this)[node].parent = parent;
  (*this)[parent].kids.push_back(node);
}

}  // namespace korvelith_agent::tools::web::detail
