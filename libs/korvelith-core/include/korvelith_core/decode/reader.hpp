#pragma once

// The byte cursor under korvelith_core::decode: one pass over JSON text that knows where
// it stands, so every fault can name its line, column and path. Record readers in
// decode.hpp drive it; nothing here knows about records.

#include "korvelith_core/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_core::decode {

using json::Json;

// Which answer a fault earns: the bytes are well-formed JSON that breaks a record's rule
// (Data), or they are not well-formed JSON at all, or end early (Syntax).
enum class Fault { Data, Syntax };

struct Error {
  Fault fault = Fault::Data;
  std::string path;      // empty when the fault is at the top level
  std::string message;   // e.g. "missing field `device_id`"
  std::size_t line = 0;  // 0 when no position applies (a value that was never text)
  std::size_t column = 0;

  // "{path}: {message} at line {line} column {column}", each part only when it applies.
  std::string text() const;
  // The same without the path, for texts whose place is known to the caller.
  std::string text_without_path() const;
};

// The JSON reader's syntax faults.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

// A JSON number as the reader classifies it: a non-negative integer, a negative integer
// in the signed 64-bit range, or anything else as a float.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // "integer `5`" or "floating point `1.5`", as a found value.
  std::string found() const;
  Json to_json() const;
};

class Reader {
 public:
  // Objects and arrays may nest this deep; entering one more is a syntax fault.
  static constexpr int max_depth = 128;

  explicit Reader(std::string_view text) : p_(text.data()), n_(text.size()) {}

  // The next byte after white space (which is consumed), or -1 at the end.
  int peek_ws() {
    while (pos_ < n_) {
      char c = p_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // Faults. Each returns false so that a reader can `return r.fault_...(...)`.
  // A syntax fault found after the bytes read so far, or counting the byte looked at.
  bool syntax_here(std::string_view message);
  bool syntax_peek(std::string_view message);
  // A data fault placed where reading stands now, or placed later by the innermost
  // enclosing record or list when it closes (close_map_after_fault and the like).
  bool data_here(std::string message);
  bool data_pending(std::string message);
  bool pending() const { return failed_ && !at_; }
  // A record or list that fails with a pending fault still reads its closing bracket
  // (and white space) and then places the fault there.
  void close_map_after_fault();
  void close_seq_after_fault();

  // Path segments, added innermost first as a fault unwinds.
  void in_key(std::string_view key) { segments_.push_back({Segment::Key, std::string(key), 0}); }
  void in_index(std::size_t index) { segments_.push_back({Segment::Index, {}, index}); }
  void in_unknown() { segments_.push_back({Segment::Unknown, {}, 0}); }

  // Scalars. string() starts after the opening quote; out may be null to discard.
  bool string(std::string* out);
  bool ident(std::string_view rest);
  bool number(Number& out);  // at '-' or a digit

  // Enters the object or array at the current byte ('{' or '['), checking the depth.
  bool enter() {
    if (depth_ == max_depth) return syntax_peek(syntax::recursion_limit);
    ++depth_;
    ++pos_;
    return true;
  }
  void leave() { --depth_; }
  int depth() const { return depth_; }

  // "invalid type: {found}, expected {expected}" for the value at the current byte,
  // which is read to its end first when it is a scalar (its faults win).
  bool invalid_type(std::string_view expected);

  // The ':' after a key.
  bool colon();
  // Any JSON value: built (with the path of a fault inside it) or checked and dropped.
  bool any_value(Json& out);
  bool skip_value();
  // Any JSON value, checked and kept as the bytes it was written as.
  bool raw_value(std::string& out);

  // The element protocol of an array: true with `more` set when an element follows
  // (white space consumed, the current byte is its first), false on a fault.
  bool next_element(bool& first, bool& more);
  // The key protocol of an object: true with `more` set and the key read into `key`.
  bool next_key(bool& first, bool& more, std::string& key);
  // After the declared elements of a positional record: ']' or the trailing faults.
  bool end_seq();
  // Only white space may follow the top-level value.
  bool end();

  // A buffer for the keys of the object at the current depth.
  std::string& key_buffer();

  Error take_error();

 private:
  struct Segment {
    enum Kind { Key, Index, Unknown } kind;
    std::string key;
    std::size_t index;
  };
  bool fail(Fault fault, std::string message, std::optional<std::size_t> at);
  template <bool Build>
  bool value(Json* out);
  bool escape(std::string* out);
  bool hex4(std::uint16_t& out);

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool track_ = true;  // false while a skipped value is read: no places inside it
  Fault fault_ = Fault::Data;
  std::string message_;
  std::optional<std::size_t> at_;
  std::vector<Segment> segments_;
  std::array<std::string, max_depth + 1> keys_;
};

}  // namespace korvelith_core::decode
