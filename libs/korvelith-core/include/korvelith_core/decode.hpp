#pragma once

// Strict decoding of JSON into declared records, with the reader's exact fault texts.
//
// A record declares its fields once, in order; the same declaration reads JSON text
// (from_bytes: one pass over the bytes, faults with path, line and column) and a parsed
// json::Json value (from_value: faults with path only). Both accept and refuse exactly
// the same inputs.
//
//   struct Tombstone { Kind kind{}; std::string id; std::int64_t deleted_at = 0;
//                      std::optional<std::string> conversation_id; };
//   template <> struct decode::Record<Tombstone> {
//     static constexpr std::string_view expecting = "struct Tombstone";
//     static constexpr auto fields = std::tuple{
//         decode::required("kind", &Tombstone::kind), decode::required("id", &Tombstone::id),
//         decode::required("deleted_at", &Tombstone::deleted_at),
//         decode::field("conversation_id", &Tombstone::conversation_id)};
//   };
//
// A field not given keeps the value of a default-constructed record, so defaults are
// the record's member initialisers. Value kinds follow the member's type: std::string,
// bool, integers (any width; only JSON integers that fit), float and double (any JSON
// number), json::Json (any value), std::optional<X> (null or absent is none),
// std::vector<X>, another record, an Enumeration, a Tagged union or a Text type.
//
// A record reads from an object (unknown keys ignored unless deny_unknown is set; a key
// of the record given twice refused) or from an array holding its fields by position
// (unless objects_only is set).
//
// A record whose JSON form has another record's fields at its own top level (flattened)
// names that record as `Rest` and a function `rest(T&, Rest&&)`: the keys that are not
// its own are set aside as they were written and read as a Rest once the record's own
// keys are complete, so the two records' faults come in that order.

#include "korvelith_core/decode/reader.hpp"
#include "korvelith_core/json.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvelith_core::decode {

// ---- Wording shared by every reader of outside values ---------------------------------

// The shortest decimal form that reads back to `value`, keeping a fraction on whole
// numbers ("2.0") and switching to an exponent outside 1e-5 .. 1e16 ("1e300").
std::string float_text(double value);
// `text` in double quotes with backslash escapes: \" \\ \n \r \t \0, and \u{…} for other
// control characters. The one form of every outside value a message quotes.
std::string quote(std::string_view text);
// One character (a UTF-8 sequence) in single quotes with the same escapes, \' for a
// quote: 'h', ' ', '\''.
std::string quote_char(std::string_view character);
template <class J>
concept JsonValue = std::is_same_v<J, json::Json> || std::is_same_v<J, json::OrderedJson>;

// A found value as fault texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "a", sequence, map.
template <JsonValue J>
std::string found(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case J::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case J::value_t::number_float:
      return "floating point `" + float_text(value.template get<double>()) + "`";
    case J::value_t::string:
      return "string " + quote(value.template get_ref<const std::string&>());
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    default:
      return "value";
  }
}
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant_text(std::string_view token, std::span<const std::string_view> expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);

// ---- Declarations ----------------------------------------------------------------------

template <class T>
struct Record;  // static constexpr std::string_view expecting; static constexpr auto fields;
                // optional: static constexpr bool deny_unknown = true;
                //           static constexpr bool objects_only = true;
                //           using Rest = R; static void rest(T&, R&&);
template <class E>
struct Enumeration;  // static constexpr std::array<std::string_view, N> tokens, in the
                     // order of E's values 0 .. N-1
template <class V>
struct Tagged;  // for V = std::variant<A...> of records: static constexpr std::string_view
                // tag, expecting; static constexpr std::array<std::string_view, N> tokens
template <class T>
struct Text;  // static constexpr std::string_view expecting;
              // static std::expected<T, std::string> parse(std::string_view);

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool required;
};
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}

template <class T>
concept IsRecord = requires { Record<T>::fields; Record<T>::expecting; };
template <class T>
concept IsEnumeration = std::is_enum_v<T> && requires { Enumeration<T>::tokens; };
template <class T>
concept IsTagged = requires { Tagged<T>::tag; Tagged<T>::tokens; };
template <class T>
concept IsText = requires { Text<T>::parse; Text<T>::expecting; };
// A type with a declaration of its own (the IPC argument reader defers to these).
template <class T>
concept Declared = IsRecord<T> || IsEnumeration<T> || IsTagged<T> || IsText<T>;

// The token of an enumeration value, as it is written.
template <IsEnumeration E>
constexpr std::string_view token(E value) {
  return Enumeration<E>::tokens[static_cast<std::size_t>(value)];
}

// ---- Value kinds -----------------------------------------------------------------------

template <class V, class = void>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, std::string& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '"') return r.invalid_type(expecting);
    r.eat();
    return r.string(&out);
  }
};

template <>
struct Kind<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c == 't') {
      r.eat();
      out = true;
      return r.ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.ident("alse");
    }
    return r.invalid_type(expecting);
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Whether a number fits integer type T; the text of the refusal otherwise.
template <class T>
std::optional<std::string> integer_refusal(const Number& n) {
  constexpr auto name = integer_name<T>();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value_text(n.found(), name);
      return std::nullopt;
    case Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value_text(n.found(), name);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return invalid_value_text(n.found(), name);
        return std::nullopt;
      }
    case Number::Kind::Float:
      break;
  }
  return invalid_type_text(n.found(), name);
}

template <class T>
struct Kind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expecting = integer_name<T>();
  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting);
    Number n;
    if (!r.number(n)) return false;
    if (auto refusal = integer_refusal<T>(n)) return r.data_here(std::move(*refusal));
    out = n.kind == Number::Kind::Unsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return true;
  }
};

template <class T>
struct Kind<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view expecting = std::is_same_v<T, float> ? "f32" : "f64";
  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting);
    Number n;
    if (!r.number(n)) return false;
    // Narrowing a double beyond the type's range is undefined, not infinity.
    if (n.kind == Number::Kind::Float && std::fabs(n.f) > static_cast<double>(std::numeric_limits<T>::max()))
      return r.data_here(invalid_value_text(n.found(), expecting));
    out = n.kind == Number::Kind::Unsigned ? static_cast<T>(n.u)
          : n.kind == Number::Kind::Signed ? static_cast<T>(n.i)
                                           : static_cast<T>(n.f);
    return true;
  }
};

template <>
struct Kind<Json> {
  static bool read(Reader& r, Json& out) { return r.any_value(out); }
};

template <class V>
struct Kind<std::optional<V>> {
  static bool read(Reader& r, std::optional<V>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.ident("ull");
    }
    out.emplace();
    return Kind<V>::read(r, *out);
  }
};

template <class V>
struct Kind<std::vector<V>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(Reader& r, std::vector<V>& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '[') return r.invalid_type(expecting);
    if (!r.enter()) return false;
    out.clear();
    bool first = true, more = false;
    for (std::size_t i = 0;; ++i) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      out.emplace_back();
      if (!Kind<V>::read(r, out.back())) {
        r.in_index(i);
        r.close_seq_after_fault();
        return false;
      }
    }
    r.eat();
    r.leave();
    return true;
  }
};

// An object read as a map from its keys to values of one kind; of a key given twice the
// last value counts.
template <class V>
struct Kind<std::map<std::string, V>> {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, std::map<std::string, V>& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '{') return r.invalid_type(expecting);
    if (!r.enter()) return false;
    out.clear();
    std::string& key = r.key_buffer();
    bool first = true, more = false;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      V value{};
      if (!r.colon() || !Kind<V>::read(r, value)) {
        r.in_key(key);
        r.close_map_after_fault();
        return false;
      }
      out.insert_or_assign(key, std::move(value));
    }
    r.eat();
    r.leave();
    return true;
  }
};

template <class T>
struct Kind<T, std::enable_if_t<IsText<T>>> {
  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '"') return r.invalid_type(Text<T>::expecting);
    r.eat();
    std::string text;
    if (!r.string(&text)) return false;
    auto parsed = Text<T>::parse(text);
    if (!parsed) return r.data_here(std::move(parsed.error()));
    out = std::move(*parsed);
    return true;
  }
};

template <class E>
struct Kind<E, std::enable_if_t<IsEnumeration<E>>> {
  static constexpr auto& tokens = Enumeration<E>::tokens;
  static int find(std::string_view text) {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i] == text) return static_cast<int>(i);
    return -1;
  }
  // A token string, or an object whose one key is a token and whose value is null.
  static bool read(Reader& r, E& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    std::string text;
    if (c == '"') {
      r.eat();
      if (!r.string(&text)) return false;
      int i = find(text);
      if (i < 0) return r.data_here(unknown_variant_text(text, tokens));
      out = static_cast<E>(i);
      return true;
    }
    if (c != '{') return r.syntax_peek(syntax::expected_value);
    if (!r.enter()) return false;
    c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c == '}') return r.syntax_peek(syntax::expected_value);
    if (c != '"') return r.syntax_peek(syntax::key_must_be_a_string);
    r.eat();
    if (!r.string(&text)) return false;
    int i = find(text);
    if (i < 0) return r.data_here(unknown_variant_text(text, tokens));
    if (!r.colon()) return false;
    c = r.peek_ws();
    bool ok;
    if (c < 0) {
      ok = r.syntax_peek(syntax::eof_value);
    } else if (c == 'n') {
      r.eat();
      ok = r.ident("ull");
    } else {
      ok = r.invalid_type("unit");
    }
    if (!ok) {
      r.in_key(text);
      return false;
    }
    c = r.peek_ws();
    if (c != '}') return r.syntax_here(c < 0 ? syntax::eof_object : syntax::expected_value);
    r.eat();
    r.leave();
    out = static_cast<E>(i);
    return true;
  }
};

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { Record<T>::deny_unknown; }) return Record<T>::deny_unknown;
  else return false;
}

template <class T>
constexpr bool objects_only() {
  if constexpr (requires { Record<T>::objects_only; }) return Record<T>::objects_only;
  else return false;
}

template <class T>
concept HasRest = requires { typename Record<T>::Rest; };

// The members set aside for a flattened record, each with its value as written.
struct RawMember {
  std::string key;
  std::string text;
};
std::string raw_members_text(std::span<const RawMember> members);

template <class T, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::fields).key...};
}
template <class T>
inline constexpr auto keys_of = field_keys<T>(std::make_index_sequence<field_count<T>>{});

template <class T>
std::string elements_text() {
  constexpr std::size_t n = field_count<T>;
  std::string text(Record<T>::expecting);
  text += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return text;
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  return Kind<M>::read(r, out.*(f.member));
}

template <class T, std::size_t... I>
bool read_field_at(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_field<T, I>(r, out), true) : false) || ...);
  return ok;
}

template <class T>
int field_index(std::string_view key) {
  const auto& keys = keys_of<T>;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

template <class T, std::size_t... I>
constexpr std::uint64_t required_mask(std::index_sequence<I...>) {
  return ((std::get<I>(Record<T>::fields).required ? (std::uint64_t{1} << I) : 0) | ... | 0);
}

template <class T>
bool read_rest(Reader& r, T& out, std::span<const RawMember> members);

template <class T>
bool read_object(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>;
  static_assert(n <= 64, "a record holds at most 64 fields");
  std::uint64_t seen = 0;
  std::string& key = r.key_buffer();
  [[maybe_unused]] std::vector<RawMember> rest;
  bool first = true, more = false;
  for (;;) {
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    int index = field_index<T>(key);
    if (index < 0) {
      if constexpr (HasRest<T>) {
        RawMember m{key, {}};
        if (!r.colon() || !r.raw_value(m.text)) {
          r.in_key(key);
          return false;
        }
        rest.push_back(std::move(m));
        continue;
      } else if constexpr (deny_unknown<T>()) {
        r.data_pending(unknown_field_text(key, keys_of<T>));
        r.in_key(key);
        return false;
      }
      if (!r.colon() || !r.skip_value()) {
        r.in_key(key);
        return false;
      }
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return r.data_pending(duplicate_field_text(keys_of<T>[index]));
    seen |= bit;
    if (!r.colon() || !read_field_at(r, out, static_cast<std::size_t>(index), std::make_index_sequence<n>{})) {
      r.in_key(keys_of<T>[index]);
      return false;
    }
  }
  constexpr std::uint64_t must = required_mask<T>(std::make_index_sequence<n>{});
  if (std::uint64_t missing = must & ~seen) {
    std::size_t i = 0;
    while (!(missing & (std::uint64_t{1} << i))) ++i;
    return r.data_pending(missing_field_text(keys_of<T>[i]));
  }
  r.eat();
  if constexpr (HasRest<T>) return read_rest(r, out, rest);
  return true;
}

template <class T>
bool read_array(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>;
  constexpr std::uint64_t must = required_mask<T>(std::make_index_sequence<n>{});
  bool first = true, more = true;
  std::size_t given = 0;
  for (; given < n; ++given) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    if (!read_field_at(r, out, given, std::make_index_sequence<n>{})) {
      r.in_index(given);
      return false;
    }
  }
  if (!more) {
    for (std::size_t i = given; i < n; ++i)
      if (must & (std::uint64_t{1} << i)) return r.data_pending(invalid_length_text(i, elements_text<T>()));
    r.eat();
    return true;
  }
  return r.end_seq();
}

}  // namespace detail

template <class T>
struct Kind<T, std::enable_if_t<IsRecord<T>>> {
  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c != '{' && (c != '[' || detail::objects_only<T>())) return r.invalid_type(Record<T>::expecting);
    if (!r.enter()) return false;
    bool object = c == '{';
    if (!(object ? detail::read_object(r, out) : detail::read_array(r, out))) {
      object ? r.close_map_after_fault() : r.close_seq_after_fault();
      return false;
    }
    r.leave();
    return true;
  }
};

namespace detail {

template <class T>
bool read_rest(Reader& r, T& out, std::span<const RawMember> members) {
  using R = typename Record<T>::Rest;
  const std::string text = raw_members_text(members);
  Reader inner(text);
  R rest{};
  if (!Kind<R>::read(inner, rest)) {
    // The set-aside members have no places of their own in `text`: the fault takes the
    // record's place, just after it.
    Error e = inner.take_error();
    return r.data_here(std::move(e.message));
  }
  Record<T>::rest(out, std::move(rest));
  return true;
}

}  // namespace detail

// ---- Top-level readers -----------------------------------------------------------------

// Reads one T from the whole of `text`; only white space may follow it.
template <class T>
std::expected<T, Error> from_bytes(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Kind<T>::read(r, out) || !r.end()) return std::unexpected(r.take_error());
  return out;
}

// Reads one T from a parsed value. The value is written compactly and read by the same
// pass as text, so the two readers cannot drift apart; faults keep their path but carry
// no position, as the value has none.
template <class T, JsonValue J>
std::expected<T, Error> from_value(const J& value) {
  auto out = from_bytes<T>(json::dump(value));
  if (!out) {
    out.error().line = 0;
    out.error().column = 0;
  }
  return out;
}

// ---- Internally tagged unions ----------------------------------------------------------

namespace detail {

// A buffered member of a tagged object: its key and its value as compact text.
struct Member {
  std::string key;
  Json value;
};

std::string members_text(std::span<const Member> members, bool positional);

template <class V, std::size_t I>
bool read_alternative(Reader& r, V& out, std::string_view text) {
  using A = std::variant_alternative_t<I, V>;
  Reader inner(text);
  A alt{};
  if (!Kind<A>::read(inner, alt)) {
    // The buffered members have no places of their own: the fault takes the union's
    // place, positioned just after it.
    Error e = inner.take_error();
    return r.data_here(std::move(e.message));
  }
  out = std::move(alt);
  return true;
}

template <class V, std::size_t... I>
bool read_alternative_at(Reader& r, V& out, std::size_t index, std::string_view text,
                         std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = read_alternative<V, I>(r, out, text), true) : false) || ...);
  return ok;
}

template <class V>
bool read_tag(Reader& r, int& variant) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(syntax::eof_value);
  if (c != '"') return r.invalid_type("variant identifier");
  r.eat();
  std::string text;
  if (!r.string(&text)) return false;
  const auto& tokens = Tagged<V>::tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == text) {
      variant = static_cast<int>(i);
      return true;
    }
  return r.data_here(unknown_variant_text(text, tokens));
}

}  // namespace detail

template <class V>
struct Kind<V, std::enable_if_t<IsTagged<V>>> {
  static constexpr std::size_t n = std::variant_size_v<V>;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Tagged<V>::tokens)>> == n,
                "one token per alternative");

  static bool read(Reader& r, V& out) {
    int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(syntax::eof_value);
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.invalid_type(Tagged<V>::expecting);
  }

 private:
  static bool read_object(Reader& r, V& out) {
    if (!r.enter()) return false;
    std::vector<detail::Member> members;
    int variant = -1;
    std::string key;
    bool first = true, more = false;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      if (key == Tagged<V>::tag) {
        if (variant >= 0) {
          r.data_pending(duplicate_field_text(Tagged<V>::tag));
          r.close_map_after_fault();
          return false;
        }
        if (!r.colon() || !detail::read_tag<V>(r, variant)) {
          r.in_key(key);
          return false;
        }
        continue;
      }
      detail::Member m{key, {}};
      if (!r.colon() || !r.any_value(m.value)) {
        r.in_key(key);
        return false;
      }
      members.push_back(std::move(m));
    }
    if (variant < 0) {
      r.data_pending(missing_field_text(Tagged<V>::tag));
      r.close_map_after_fault();
      return false;
    }
    r.eat();
    r.leave();
    return detail::read_alternative_at(r, out, static_cast<std::size_t>(variant),
                                       detail::members_text(members, false), std::make_index_sequence<n>{});
  }

  // [tag, fields of the variant by position...]
  static bool read_array(Reader& r, V& out) {
    if (!r.enter()) return false;
    bool first = true, more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) {
      r.data_pending(missing_field_text(Tagged<V>::tag));
      r.close_seq_after_fault();
      return false;
    }
    int variant = -1;
    if (!detail::read_tag<V>(r, variant)) {
      r.in_index(0);
      return false;
    }
    std::vector<detail::Member> members;
    for (std::size_t i = 1;; ++i) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      detail::Member m;
      if (!r.any_value(m.value)) {
        r.in_index(i);
        return false;
      }
      members.push_back(std::move(m));
    }
    r.eat();
    r.leave();
    return detail::read_alternative_at(r, out, static_cast<std::size_t>(variant),
                                       detail::members_text(members, true), std::make_index_sequence<n>{});
  }
};

}  // namespace korvelith_core::decode
