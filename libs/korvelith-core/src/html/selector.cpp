/*
 * Parses a small selector language and tests elements against it. Parser splits the text at commas
 * into alternatives, each a list of compounds in written order, where whitespace means "somewhere
 * below". Selector::matches accepts an element when one alternative fits: the last compound must
 * match the element itself and the others its ancestors, found by climbing through Node::parent.
 * Other combinators, pseudo-classes and escapes are rejected with an error that carries an offset.
 */
#include "korvelith_core/html.hpp"

namespace korvelith_core::html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Bytes from 0x80 up are accepted so that UTF-8 names stay whole; the cast is needed where char is
// signed.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Each list added holds at least one compound, because parse_compound fails on an empty one;
  // matches_complex relies on this when it calls back().
  std::expected<std::vector<Selector::Complex>, Error> run() {
    std::vector<Selector::Complex> list;
    while (true) {
      skip_space();
      Selector::Complex complex;
      while (true) {
        auto compound = parse_compound();
        if (!compound) return std::unexpected(compound.error());
        complex.push_back(std::move(*compound));
        const bool spaced = skip_space();
        if (at_end() || peek() == ',') break;
        // Compounds must be separated by whitespace: "a[b]c" fails at offset 4.
        if (!spaced) return fail("unexpected character");
      }
      list.push_back(std::move(complex));
      if (at_end()) break;
      // A trailing comma is an error, as the next round finds no compound.
      ++i_;  // ','
    }
    return list;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // The offset counts bytes from 0 and is the current position, so i_ must not move on before the
  // call.
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(Error{std::string(what) + " at offset " + std::to_string(i_)});
  }

  bool skip_space() {
    const std::size_t start = i_;
    while (!at_end() && is_space(peek())) ++i_;
    return i_ > start;
  }

  // May return an empty string; callers check for it where a name is required.
  std::string name() {
    const std::size_t start = i_;
    while (!at_end() && is_name_char(peek())) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  std::expected<Selector::Compound, Error> parse_compound() {
    Selector::Compound compound;
    bool any = false;
    if (!at_end() && peek() == '*') {
      // Leaves the type empty, which matches_compound takes as any tag.
      ++i_;
      any = true;
    } else if (!at_end() && is_name_char(peek())) {
      compound.type = lower(name());
      any = true;
    }
    while (!at_end()) {
      const char c = peek();
      if (c == '.' || c == '#') {
        ++i_;
        // An id is stored as an attribute test, so "#main" and "[id=main]" parse to the same
        // thing.
        std::string value = name();
        if (value.empty()) return fail(c == '.' ? "expected a class name" : "expected an id");
        if (c == '.')
          compound.classes.push_back(std::move(value));
        else
          compound.attributes.push_back({"id", std::move(value)});
      } else if (c == '[') {
        ++i_;
        skip_space();
        // Without a value the test is for presence only; `[title=""]` instead demands an empty
        // value.
        Selector::Attribute attribute{lower(name()), std::nullopt};
        if (attribute.name.empty()) return fail("expected an attribute name");
        skip_space();
        if (at_end()) return fail("unclosed attribute selector");
        if (peek() == '=') {
          ++i_;
          skip_space();
          if (at_end()) return fail("expected an attribute value");
          if (peek() == '"' || peek() == '\'') {
            const char quote = peek();
            // Runs to the next quote of the same kind, with no escapes. In `[a="x]"]` the quotes
            // are at 3 and 6, so the value is the two bytes "x]" and parsing goes on at 7.
            const std::size_t close = s_.find(quote, i_ + 1);
            if (close == std::string_view::npos) return fail("unclosed string");
            attribute.value = std::string(s_.substr(i_ + 1, close - i_ - 1));
            i_ = close + 1;
          } else {
            attribute.value = name();
            if (attribute.value->empty()) return fail("expected an attribute value");
          }
          skip_space();
        }
        // Operators such as "~=" end up here, since only a plain "=" is read above.
        if (at_end() || peek() != ']') return fail("expected ']'");
        ++i_;
        compound.attributes.push_back(std::move(attribute));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return fail(at_end() ? "expected a selector" : "unexpected character");
    return compound;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Tag and attribute names ignore ASCII case; class names and attribute values must match exactly.
bool matches_compound(const Selector::Compound& compound, const Node& element) {
  if (!element.is_element()) return false;
  if (!compound.type.empty() && !element.is(compound.type)) return false;
  for (const auto& name : compound.classes)
    if (!element.has_class(name)) return false;
  for (const auto& attribute : compound.attributes) {
    auto value = element.attr(attribute.name);
    if (!value) return false;
    if (attribute.value && *value != *attribute.value) return false;
  }
  return true;
}

// Descendant combinators only, so matching the rightmost compound and then the nearest
// ancestors greedily is exact.
bool matches_complex(const Selector::Complex& complex, const Node& element) {
  if (!matches_compound(complex.back(), element)) return false;
  // Counts the compounds still to be placed. For "ul li a" it starts at 2 once "a" has matched,
  // drops to 1 at the nearest li and to 0 at a ul above that.
  std::size_t next = complex.size() - 1;
  for (Node up = element.parent(); next > 0 && up; up = up.parent())
    if (matches_compound(complex[next - 1], up)) --next;
  return next == 0;
}

}  // namespace

std::expected<Selector, Error> Selector::parse(std::string_view text) {
  auto list = Parser(text).run();
  if (!list) return std::unexpected(list.error());
  Selector selector;
  selector.alternatives_ = std::move(*list);
  return selector;
}

// With no alternatives, as in a default-constructed Selector, nothing matches.
bool Selector::matches(Node element) const {
  for (const auto& complex : alternatives_)
    if (matches_complex(complex, element)) return true;
  return false;
}

}  // namespace korvelith_core::html
