/*
 * Parses HTML with the gumbo library into a tree that Document owns and Node reads through bare
 * pointers. build flattens the markup, points the library's allocator at an Arena and parses;
 * running out of budget there ends in an error instead of a tree. Searches and text gathering go
 * through walk_below, which keeps its own stack, so deep nesting costs heap and not call stack.
 * Nodes and the views they return point into the Document's Impl and are valid only while it
 * lives; moving the Document keeps them valid, since Impl stays in place on the heap.
 */
#include "korvelith_core/html.hpp"

#include <gumbo.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "html/flatten.hpp"

namespace korvelith_core::html {

namespace {

// Every allocation of one parse comes from this arena, for two reasons: the library
// frees its tree recursively (a deep tree would exhaust the stack), and a page that
// makes the tree builder allocate far more than its size (misnested formatting
// elements are re-opened again and again) must fail instead of exhausting memory. When
// the budget runs out the allocator jumps back to the parse call; the library's frames
// in between are plain C and the arena frees what they held.
class Arena {
 public:
  explicit Arena(std::size_t budget) : budget_(budget) {}
  ~Arena() {
    // The list holds whole chunks and large single blocks; pieces cut from a chunk are not in it
    // and go with their chunk.
    for (void* block : blocks_) std::free(block);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Set by parse_in before the library runs. The jump is valid only while parse_in is still on the
  // stack, so nothing may allocate from the arena after it returns.
  std::jmp_buf escape{};

  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void release(void* self, void* ptr) { static_cast<Arena*>(self)->give(ptr); }

 private:
  static constexpr std::size_t kHeader = 16;  // keeps the blocks 16-byte aligned
  static constexpr std::size_t kChunk = 1 << 20;
  // Sizes up to 1 KiB in steps of 16 bytes (the tree's nodes are small and many), then
  // powers of two.
  static constexpr int kSmall = 64;
  // Class 64 holds 2 KiB and each later one doubles, up to 2^58 bytes for the last.
  static constexpr int kClasses = kSmall + 48;

  // Works on the size with the header included: a request for 100 bytes arrives as 116 and gets
  // class 7, which is 128 bytes; one for 1024 arrives as 1040 and gets class 64, which is 2 KiB.
  // class_bytes is the inverse and must change together with it.
  static int class_of(std::size_t bytes) {
    if (bytes <= 16 * kSmall) return static_cast<int>((bytes + 15) / 16) - 1;
    int log = 11;
    while ((std::size_t{1} << log) < bytes) ++log;
    return kSmall + log - 11;
  }
  static std::size_t class_bytes(int cls) {
    return cls < kSmall ? 16 * static_cast<std::size_t>(cls + 1) : std::size_t{1} << (cls - kSmall + 11);
  }

  // Reuses a released block of the same class if there is one, otherwise takes new memory. It does
  // not return null to the library: each failure leaves through the jump.
  void* take(std::size_t size) {
    const int cls = class_of(size + kHeader);
    char* block;
    if (free_[cls]) {
      block = static_cast<char*>(free_[cls]);
      // Pops the free list: the link to the next free block lies just after the header, where give
      // put it.
      std::memcpy(&free_[cls], block + kHeader, sizeof(void*));
    } else {
      const std::size_t bytes = class_bytes(cls);
      // Only new memory counts against the budget; a reused block was charged when it was first
      // taken.
      if (used_ + bytes > budget_) std::longjmp(escape, 1);
      used_ += bytes;
      // Classes from 512 KiB up get an allocation of their own; a block of exactly 256 KiB is
      // still cut from a chunk.
      if (bytes > kChunk / 4) {
        block = static_cast<char*>(std::malloc(bytes));
        if (!block) std::longjmp(escape, 1);
        blocks_.push_back(block);
      } else {
        // What is left of the old chunk is given up, not searched again later; it is still freed
        // with the chunk.
        if (left_ < bytes) {
          cursor_ = static_cast<char*>(std::malloc(kChunk));
          if (!cursor_) std::longjmp(escape, 1);
          blocks_.push_back(cursor_);
          left_ = kChunk;
        }
        block = cursor_;
        cursor_ += bytes;
        left_ -= bytes;
      }
    }
    // The class is kept in the header because release passes only the pointer, without a size.
    std::memcpy(block, &cls, sizeof cls);
    return block + kHeader;
  }

  // Puts the block at the front of its class's free list. Nothing goes back to the system before
  // the arena is destroyed.
  void give(void* ptr) {
    if (!ptr) return;
    char* block = static_cast<char*>(ptr) - kHeader;
    int cls;
    std::memcpy(&cls, block, sizeof cls);
    std::memcpy(block + kHeader, &free_[cls], sizeof(void*));
    free_[cls] = block;
  }

  std::size_t budget_;
  std::size_t used_ = 0;
  std::vector<void*> blocks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::array<void*, kClasses> free_{};
};

// Kept apart from any object with a destructor, since the allocator may jump back here.
GumboOutput* parse_in(Arena& arena, const GumboOptions& options, const std::string& text) {
  // Zero on the direct call; 1 when take jumps back, and the half-built tree is then left for the
  // arena's destructor.
  if (setjmp(arena.escape) != 0) return nullptr;
  return gumbo_parse_with_options(&options, text.data(), text.size());
}

const GumboNode* as_gumbo(const void* node) { return static_cast<const GumboNode*>(node); }

// Null for the kinds that cannot have children, such as text and comments, which is not the same
// as an empty list.
const GumboVector* children_of(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 letters, must
// be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The element's name as written (for elements the library does not know) or its
// normalised lower-case name.
std::string_view raw_tag(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // The call below narrows the piece from the whole tag to its name, so `<my-card id=x>` becomes
  // `my-card`. It works on a copy, which leaves the node as it was.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string_view(piece.data, piece.length);
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Calls `visit` for every node below `top` in document order, without recursion, until
// it returns false.
template <class Visit>
void walk_below(const GumboNode* top, Visit&& visit) {
  const GumboVector* kids = children_of(top);
  if (!kids) return;
  // Each entry is a child list and the index of the next child to visit, so the stack is as high
  // as the current depth.
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  stack.emplace_back(kids, 0);
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index >= list->length) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the children are pushed: emplace_back may move the stack's
    // storage, after which `list` and `index` must not be used.
    const auto* node = static_cast<const GumboNode*>(list->data[index++]);
    if (!visit(node)) return;
    if (const GumboVector* below = children_of(node); below && below->length > 0) stack.emplace_back(below, 0);
  }
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

struct Document::Impl {
  // Must not change once parsing has begun. It is declared before the arena and so outlives the
  // tree there.
  std::string text;  // the library's nodes point into it
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  std::size_t elements = 0;

  explicit Impl(std::size_t budget) : arena(budget) {}
};

namespace {

std::expected<std::unique_ptr<Document::Impl>, Error> build(std::string_view html, bool fragment) {
  // The densest real pages (an element every few bytes) take about a hundred times their
  // size to build; the floor covers small pages.
  auto impl = std::make_unique<Document::Impl>((std::size_t{64} << 20) + html.size() * 128);
  // Nothing returned means the markup can be used as it is. Either way the text is copied into
  // Impl, so the caller's buffer may go after the call.
  if (auto flat = detail::flatten(html, kMaxDepth, kMaxAttributes))
    impl->text = std::move(*flat);
  else
    impl->text = std::string(html);
  impl->options.allocator = &Arena::allocate;
  impl->options.deallocator = &Arena::release;
  // This address stays good because Impl is on the heap and only its pointer is moved.
  impl->options.userdata = &impl->arena;
  impl->options.max_errors = 0;  // the parse errors are never read
  if (fragment) {
    impl->options.fragment_context = GUMBO_TAG_BODY;
    impl->options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  // The text and options must be final by now, since the parse reads them in place.
  impl->output = parse_in(impl->arena, impl->options, impl->text);
  if (!impl->output) return std::unexpected(Error{"the page is too complex to read"});
  std::size_t elements = 0;
  walk_below(impl->output->document, [&](const GumboNode* node) {
    // Adds 1 for an element or template and 0 for any other node.
    elements += is_element(node);
    return true;
  });
  impl->elements = elements;
  return impl;
}

}  // namespace

// A Document that was moved from holds no Impl, so it may only be assigned to or destroyed.
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// The tree lives in the arena, which frees it whole; the library's own (recursive)
// teardown is never called.
Document::~Document() = default;

std::expected<Document, Error> Document::parse(std::string_view html) {
  auto impl = build(html, false);
  if (!impl) return std::unexpected(impl.error());
  return Document(std::move(*impl));
}

std::expected<Document, Error> Document::parse_fragment(std::string_view html) {
  auto impl = build(html, true);
  if (!impl) return std::unexpected(impl.error());
  return Document(std::move(*impl));
}

// The context tag keeps its default, GUMBO_TAG_LAST, unless build was asked for a fragment, so it
// tells the two cases apart here.
Node Document::root() const {
  // For a fragment the library's root is the context's stand-in `html` element.
  return Node(impl_->options.fragment_context == GUMBO_TAG_LAST ? impl_->output->document : impl_->output->root);
}

// Starts at the document node for fragments too, unlike root().
std::vector<Node> Document::select(const Selector& selector) const { return Node(impl_->output->document).select(selector); }
Node Document::select_first(const Selector& selector) const { return Node(impl_->output->document).select_first(selector); }
std::size_t Document::element_count() const { return impl_->elements; }

// Needs a node that is not null. Templates count as elements; CDATA and whitespace count as text.
NodeKind Node::kind() const {
  switch (as_gumbo(node_)->type) {
    case GUMBO_NODE_DOCUMENT:
      return NodeKind::Document;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return NodeKind::Element;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      return NodeKind::Text;
    case GUMBO_NODE_COMMENT:
      return NodeKind::Comment;
  }
  return NodeKind::Other;
}

std::string Node::tag() const {
  // The `html::` is needed: inside Node the plain name finds the member is_element instead.
  if (!node_ || !html::is_element(as_gumbo(node_))) return {};
  std::string name(raw_tag(as_gumbo(node_)));
  // Known names are lower-case already; unknown ones come back as written in the source.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return name;
}

bool Node::is(std::string_view tag_name) const {
  return node_ && html::is_element(as_gumbo(node_)) && ascii_iequal(raw_tag(as_gumbo(node_)), tag_name);
}

// An attribute written without a value gives an empty view; nullopt means that it is absent.
std::optional<std::string_view> Node::attr(std::string_view name) const {
  if (!node_ || !html::is_element(as_gumbo(node_))) return std::nullopt;
  const GumboVector& list = as_gumbo(node_)->v.element.attributes;
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(list.data[i]);
    if (ascii_iequal(a->name, name)) return std::string_view(a->value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> Node::attrs() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!node_ || !html::is_element(as_gumbo(node_))) return out;
  const GumboVector& list = as_gumbo(node_)->v.element.attributes;
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(list.data[i]);
    out.emplace_back(a->name, a->value);
  }
  return out;
}

// Splits on HTML whitespace and keeps order and duplicates: " a  b " gives "a" and "b".
std::vector<std::string_view> Node::classes() const {
  std::vector<std::string_view> out;
  auto value = attr("class");
  if (!value) return out;
  std::size_t i = 0;
  while (i < value->size()) {
    while (i < value->size() && is_html_space((*value)[i])) ++i;
    std::size_t start = i;
    while (i < value->size() && !is_html_space((*value)[i])) ++i;
    // Trailing whitespace leaves an empty run at the end, which is not a class.
    if (i > start) out.push_back(value->substr(start, i - start));
  }
  return out;
}

// Compares case-sensitively, unlike tag and attribute names.
bool Node::has_class(std::string_view name) const {
  for (auto c : classes())
    if (c == name) return true;
  return false;
}

std::string_view Node::data() const {
  if (!node_) return {};
  const GumboNode* n = as_gumbo(node_);
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_COMMENT:
      return n->v.text.text;
    default:
      return {};
  }
}

// Joins the text below the node with nothing in between, so `<p>a</p><p>b</p>` under one parent
// gives "ab". Comments are left out; script and style contents are text nodes and are included.
std::string Node::text() const {
  std::string out;
  if (!node_) return out;
  // walk_below does not visit its starting node, so a text node has to answer for itself.
  if (kind() == NodeKind::Text) return std::string(data());
  walk_below(as_gumbo(node_), [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE)
      out += n->v.text.text;
    return true;
  });
  return out;
}

Node Node::parent() const { return node_ ? Node(as_gumbo(node_)->parent) : Node(); }

std::size_t Node::child_count() const {
  if (!node_) return 0;
  const GumboVector* kids = children_of(as_gumbo(node_));
  return kids ? kids->length : 0;
}

Node Node::child(std::size_t index) const {
  if (!node_) return Node();
  const GumboVector* kids = children_of(as_gumbo(node_));
  if (!kids || index >= kids->length) return Node();
  return Node(kids->data[index]);
}

Node Node::next_sibling() const {
  if (!node_) return Node();
  const GumboNode* n = as_gumbo(node_);
  if (!n->parent) return Node();
  // child() returns an empty Node past the end, which covers the last sibling.
  return Node(n->parent).child(n->index_within_parent + 1);
}

// Returns matches in document order, without this node itself. Ancestors are still checked above
// it: "body p" finds paragraphs even when the search starts at a div inside body.
std::vector<Node> Node::select(const Selector& selector) const {
  std::vector<Node> out;
  if (!node_) return out;
  walk_below(as_gumbo(node_), [&](const GumboNode* n) {
    if (html::is_element(n) && selector.matches(Node(n))) out.push_back(Node(n));
    return true;
  });
  return out;
}

Node Node::select_first(const Selector& selector) const {
  Node found;
  if (!node_) return found;
  walk_below(as_gumbo(node_), [&](const GumboNode* n) {
    if (html::is_element(n) && selector.matches(Node(n))) found = Node(n);
    // Ends the walk at the first match.
    return !found;
  });
  return found;
}

bool Node::matches(const Selector& selector) const { return is_element() && selector.matches(*this); }

}  // namespace korvelith_core::html
