#pragma once

// HTML as the HTML standard's parser reads it (whole documents and fragments in a body
// context), with a CSS selector matcher for the small subset the page readers use.
// Pages come from anywhere: parsing is bounded in memory, nesting deeper than a browser
// would build is flattened before parsing, and every walk of the tree is iterative.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_core::html {

struct Error {
  std::string message;
};

class Selector;

enum class NodeKind { Document, Element, Text, Comment, Other };

// A node of a parsed document; valid while its `Document` lives. A default-made node is
// empty (false), like the parent of the root.
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& other) const { return node_ == other.node_; }

  NodeKind kind() const;
  bool is_element() const { return kind() == NodeKind::Element; }
  // Lower-case tag name of an element; empty for other nodes.
  std::string tag() const;
  bool is(std::string_view tag_name) const;  // an element of that (ASCII case-insensitive) name
  // Attribute value with character references decoded.
  std::optional<std::string_view> attr(std::string_view name) const;
  std::vector<std::pair<std::string_view, std::string_view>> attrs() const;
  std::vector<std::string_view> classes() const;  // the class attribute split at ASCII white space
  bool has_class(std::string_view name) const;
  // The text of a text or comment node (references decoded); empty for others.
  std::string_view data() const;
  // The texts of all text nodes below this node, in document order.
  std::string text() const;

  Node parent() const;
  std::size_t child_count() const;
  Node child(std::size_t index) const;
  Node next_sibling() const;

  // Elements below this node (not the node itself) that match, in document order.
  std::vector<Node> select(const Selector& selector) const;
  Node select_first(const Selector& selector) const;
  bool matches(const Selector& selector) const;

 private:
  friend class Document;
  friend class Selector;
  explicit Node(const void* node) : node_(node) {}
  const void* node_ = nullptr;
};

// A selector list of compound selectors joined by descendant combinators. A compound is
// a type or "*" followed by any of ".class", "#id", "[attr]" and "[attr=value]" with the
// value bare or in single or double quotes.
class Selector {
 public:
  static std::expected<Selector, Error> parse(std::string_view text);
  bool matches(Node element) const;

  struct Attribute {
    std::string name;                  // lower case
    std::optional<std::string> value;  // exact match when present
  };
  struct Compound {
    std::string type;  // lower case; empty for any element
    std::vector<std::string> classes;
    std::vector<Attribute> attributes;
  };
  using Complex = std::vector<Compound>;  // outermost first

 private:
  std::vector<Complex> alternatives_;
};

class Document {
 public:
  // A whole document, read leniently. Fails only when the page needs more memory to
  // build than any real page of its size would.
  static std::expected<Document, Error> parse(std::string_view html);
  // A fragment parsed as the children of a `body` element.
  static std::expected<Document, Error> parse_fragment(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node; for a fragment, the `html` element whose children it holds.
  Node root() const;
  std::vector<Node> select(const Selector& selector) const;
  Node select_first(const Selector& selector) const;
  std::size_t element_count() const;

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Nesting deeper than this is flattened before parsing, as browsers do, since the
// standard's tree building slows down quadratically with depth.
inline constexpr std::size_t kMaxDepth = 512;
// Attributes of one tag beyond this are dropped before parsing, for the same reason.
inline constexpr std::size_t kMaxAttributes = 256;

}  // namespace korvelith_core::html
