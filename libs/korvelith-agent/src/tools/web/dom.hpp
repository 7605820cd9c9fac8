#pragma once

// A small mutable copy of a parsed page for the article extractor, which removes,
// renames and re-scores elements as it goes. Nodes live in one vector and refer to each
// other by index; every walk is iterative.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/html.hpp"
#include "korvelith_core/url.hpp"

namespace korvelith_agent::tools::web::detail {

// `s` without ASCII white space at either end.
inline std::string_view trim_view(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct DomNode {
  bool is_text = false;
  std::string tag;   // lower case; empty for text
  std::string text;  // a text node's text
  std::vector<std::pair<std::string, std::string>> attrs;
  int parent = -1;
  std::vector<int> kids;
  double score = 0.0;
  bool scored = false;  // holds a content score
};

class Dom {
 public:
  // Copies the document's elements and texts (comments left out).
  explicit Dom(const korvelith_core::html::Document& doc);

  DomNode& operator[](int i) { return nodes_[static_cast<std::size_t>(i)]; }
  const DomNode& operator[](int i) const { return nodes_[static_cast<std::size_t>(i)]; }
  int root() const { return 0; }
  int body() const { return body_; }
  int size() const { return static_cast<int>(nodes_.size()); }

  std::optional<std::string_view> attr(int node, std::string_view name) const;
  // The elements below `top` (itself excluded) in document order.
  std::vector<int> elements_below(int top) const;
  // All text below `node`, in document order.
  std::string text(int node) const;
  // The text with runs of white space as one space, trimmed.
  std::string squashed_text(int node) const;
  // The share of the text that sits in links.
  double link_density(int node) const;
  bool has_ancestor(int node, std::string_view tag, int max_depth = -1) const;

  void remove(int node);
  int create(std::string tag, int parent, std::size_t index);
  void move_to(int node, int parent);  // appended as the last child

 private:
  std::vector<DomNode> nodes_;
  int body_ = 0;
};

// Markdown of the element's content: ATX headings, fenced code, code spans, lists, links,
// images, quotes and tables; punctuation escaped with backslashes. Links and image
// sources other than fragment-only ones are made absolute against `base` when given.
std::string to_markdown(const Dom& dom, int top, const korvelith_core::url::Url* base);

}  // namespace korvelith_agent::tools::web::detail
