/*
 * Reads JSON text from a byte buffer with a single forward cursor and turns the first fault into
 * an error with path, line and column. Methods return false on a fault, and callers pass that
 * straight up, adding the key or index they were at while the calls unwind; take_error() then
 * assembles the path. value() handles whole values, building them or just checking them, and
 * relies on next_element(), next_key() and colon() for the punctuation. The text helpers at the
 * end write members back out as JSON.
 */
#include "korvelith_core/decode.hpp"

#include "korvelith_core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvelith_core::decode {

// ---- Errors ----------------------------------------------------------------------------

std::string Error::text_without_path() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::text() const {
  if (path.empty()) return text_without_path();
  return path + ": " + text_without_path();
}

std::string Number::found() const {
  switch (kind) {
    case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Kind::Signed: return "integer `" + std::to_string(i) + "`";
    case Kind::Float: break;
  }
  return "floating point `" + float_text(f) + "`";
}

Json Number::to_json() const {
  switch (kind) {
    case Kind::Unsigned: return Json(u);
    case Kind::Signed: return Json(i);
    case Kind::Float: break;
  }
  return Json(f);
}

// ---- Reader ----------------------------------------------------------------------------

bool Reader::fail(Fault fault, std::string message, std::optional<std::size_t> at) {
  // The first fault is the one reported.
  if (failed_) return false;
  // at_ stays empty for a data fault whose position is settled later, by close_map_after_fault()
  // or close_seq_after_fault().
  failed_ = true;
  fault_ = fault;
  message_ = std::move(message);
  at_ = at;
  return false;
}

// Reports the cursor as it stands, for callers that have already consumed the offending byte.
bool Reader::syntax_here(std::string_view message) { return fail(Fault::Syntax, std::string(message), pos_); }

bool Reader::syntax_peek(std::string_view message) {
  // The offending byte is still unread, so it is counted in: in "[1 2]" the cursor is at offset 3
  // and the reported column is 4. At the end of the input the position is clamped to the length.
  return fail(Fault::Syntax, std::string(message), std::min(n_, pos_ + 1));
}

bool Reader::data_here(std::string message) { return fail(Fault::Data, std::move(message), pos_); }

bool Reader::data_pending(std::string message) { return fail(Fault::Data, std::move(message), std::nullopt); }

void Reader::close_map_after_fault() {
  if (!pending()) return;
  // A fault about the whole object is placed just after its closing brace, or at the next unread
  // token if the object goes on.
  if (peek_ws() == '}') eat();
  at_ = pos_;
}

void Reader::close_seq_after_fault() {
  if (!pending()) return;
  int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    // After a comma the position moves on to the start of the next element, past the whitespace.
    peek_ws();
  }
  at_ = pos_;
}

// The buffer is chosen by nesting depth, so an outer object's key survives while a nested object
// reads its own keys.
std::string& Reader::key_buffer() { return keys_[static_cast<std::size_t>(depth_)]; }

Error Reader::take_error() {
  Error e;
  e.fault = fault_;
  e.message = std::move(message_);
  // A path made up of unknown segments says nothing useful and is left out; an empty segment list
  // counts as such too.
  bool only_unknown = std::all_of(segments_.begin(), segments_.end(),
                                  [](const Segment& s) { return s.kind == Segment::Unknown; });
  if (!only_unknown) {
    const char* separator = "";
    // Segments were added from the innermost outwards, so they are read backwards: index 1
    // followed by key "a" gives "a[1]".
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
      switch (it->kind) {
        case Segment::Index:
          e.path += "[" + std::to_string(it->index) + "]";
          break;
        case Segment::Key:
          e.path += separator;
          e.path += it->key;
          break;
        case Segment::Unknown:
          e.path += separator;
          e.path += '?';
          break;
      }
      separator = ".";
    }
  }
  if (at_) {
    std::string_view before(p_, *at_);
    auto nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    e.column = *at_ - line_start;
  }
  segments_.clear();
  // Clearing the flag lets fail() record a new fault; until then later ones are ignored.
  failed_ = false;
  return e;
}

bool Reader::ident(std::string_view rest) {
  // The caller has eaten the first letter. A wrong byte is consumed before the fault is raised, so
  // the position includes it.
  for (char expected : rest) {
    if (pos_ >= n_) return syntax_here(syntax::eof_value);
    if (p_[pos_++] != expected) return syntax_here(syntax::expected_ident);
  }
  return true;
}

bool Reader::hex4(std::uint16_t& out) {
  if (n_ - pos_ < 4) {
    // A cut-off group counts as an unterminated string, placed at the end of the input.
    pos_ = n_;
    return syntax_here(syntax::eof_string);
  }
  unsigned value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    char c = p_[pos_ + static_cast<std::size_t>(i)];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else {
      ok = false;
      d = 0;
    }
    value = value * 16 + d;
  }
  // All four bytes are consumed even when one is not a hex digit, so the fault is placed after the
  // group. "00e9" gives 14 * 16 + 9 = 233.
  pos_ += 4;
  if (!ok) return syntax_here(syntax::invalid_escape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Reader::escape(std::string* out) {
  if (pos_ >= n_) return syntax_here(syntax::eof_string);
  char c = p_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint16_t unit;
      if (!hex4(unit)) return false;
      std::uint32_t cp = unit;
      // The second half of a surrogate pair cannot stand first.
      if (unit >= 0xdc00 && unit <= 0xdfff) return syntax_here(syntax::lone_leading_surrogate);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        for (char want : {'\\', 'u'}) {
          if (pos_ >= n_) return syntax_here(syntax::eof_string);
          if (p_[pos_++] != want) return syntax_here(syntax::unexpected_end_of_hex_escape);
        }
        std::uint16_t low;
        if (!hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return syntax_here(syntax::lone_leading_surrogate);
        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xd800) << 10) + (low - 0xdc00u);
      }
      if (out) utf8::append(*out, cp);
      return true;
    }
    default:
      return syntax_here(syntax::invalid_escape);
  }
  if (out) *out += plain;
  return true;
}

// Starts just after the opening quote and ends just after the closing one. With a null out the
// text is checked but not kept.
bool Reader::string(std::string* out) {
  if (out) out->clear();
  bool bad_utf8 = false;
  std::size_t start = pos_;
  for (;;) {
    // OR-ing the bytes together shows whether a piece has a non-ASCII byte, so plain ASCII pieces
    // skip the UTF-8 check.
    unsigned char seen = 0;
    while (pos_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      seen |= c;
      ++pos_;
    }
    if (pos_ >= n_) return syntax_here(syntax::eof_string);
    std::string_view piece(p_ + start, pos_ - start);
    // Escapes always yield whole characters, so checking the raw pieces between them
    // checks the whole string.
    if ((seen & 0x80) && !utf8::valid(piece)) bad_utf8 = true;
    if (out) out->append(piece);
    char c = p_[pos_];
    if (c == '"') {
      ++pos_;
      // Bad UTF-8 is reported only at the closing quote, so a bad escape, a control character or a
      // missing quote further on takes precedence.
      if (bad_utf8) return syntax_here(syntax::invalid_unicode);
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!escape(out)) return false;
      // The next raw piece begins after the escape, whose decoded form escape() has already
      // appended.
      start = pos_;
      continue;
    }
    ++pos_;
    return syntax_here(syntax::control_character);
  }
}

// The cursor must be on a '-' or a digit, because the first byte is read without a bounds check.
// The grammar is checked by hand, and the value is an integer where it fits and a double
// otherwise.
bool Reader::number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (p_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n_) return syntax_here(syntax::eof_value);
  char c = p_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // A zero may not be followed by another digit, so "01" is refused.
    if (pos_ < n_ && is_digit(p_[pos_])) return syntax_peek(syntax::invalid_number);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    // The range test comes before the multiplication, so the significand cannot wrap. At the last
    // digit of 18446744073709551616 it is 1844674407370955161, above the bound (max - 6) / 10 =
    // 1844674407370955160, and the number becomes a float.
    while (pos_ < n_ && is_digit(p_[pos_])) {
      auto d = static_cast<std::uint64_t>(p_[pos_] - '0');
      // Past the unsigned range the integer is read as floating point.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return syntax_here(syntax::invalid_number);
  }
  if (pos_ < n_ && p_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    // At least one digit must follow the point: "1." at the end of the input is an early end,
    // "1.x" an invalid number.
    if (pos_ == digits) return syntax_peek(pos_ < n_ ? syntax::invalid_number : syntax::eof_value);
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return syntax_here(syntax::eof_value);
    if (!is_digit(p_[pos_++])) return syntax_here(syntax::invalid_number);
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    // -0 is the integer 0; below the signed range the value is floating point.
    if (significand == 0) {
      out.kind = Number::Kind::Unsigned;
      out.u = 0;
      return true;
    }
    // The signed range reaches one further below zero than above, so a magnitude of exactly 2^63
    // still fits.
    if (significand <= std::uint64_t{1} << 63) {
      out.kind = Number::Kind::Signed;
      // Negating while unsigned avoids signed overflow for 2^63, which becomes the smallest int64.
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(significand);
    return true;
  }
  out.kind = Number::Kind::Float;
  double value = 0;
  // from_chars leaves the value untouched when out of range, for too large and too small alike,
  // hence the separate decision below.
  auto res = std::from_chars(p_ + start, p_ + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is refused; too small to hold is zero. Which of the two: the decimal
    // exponent of the first significant digit decides.
    std::string_view text(p_ + start + (negative ? 1 : 0), pos_ - start - (negative ? 1 : 0));
    auto e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    auto point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    // The number lies below ten to this power and at least a tenth of it: "123.4e400" gives 3 +
    // 400 = 403 and is refused, "0.001e-400" gives -2 - 400 = -402 and becomes zero.
    long long magnitude = 0;
    if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - nz);
    } else if (auto fz = fraction.find_first_not_of('0'); fz != std::string_view::npos) {
      magnitude = -static_cast<long long>(fz);
    }
    if (e != std::string_view::npos) {
      std::string_view exp = text.substr(e + 1);
      bool exp_negative = exp[0] == '-';
      if (exp[0] == '+' || exp[0] == '-') exp.remove_prefix(1);
      long long ev = 0;
      // The cap keeps a very long exponent from overflowing the sum.
      for (char d : exp) ev = std::min<long long>(ev * 10 + (d - '0'), 1'000'000'000LL);
      magnitude += exp_negative ? -ev : ev;
    }
    if (magnitude > 0) return syntax_here(syntax::number_out_of_range);
    value = negative ? -0.0 : 0.0;
  }
  out.f = value;
  return true;
}

// Returns false on every path. A scalar is read to its end so that the message can quote it, and
// if it is malformed the syntax fault is reported instead of the type fault.
bool Reader::invalid_type(std::string_view expected) {
  int c = pos_ < n_ ? static_cast<unsigned char>(p_[pos_]) : -1;
  std::string what;
  switch (c) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (!string(&text)) return false;
      what = "string " + quote(text);
      break;
    }
    case '[':
      // Containers are named without being consumed, so the fault is placed at the opening
      // bracket.
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        what = n.found();
        break;
      }
      return syntax_peek(syntax::expected_value);
  }
  return data_here(invalid_type_text(what, expected));
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return syntax_peek(c < 0 ? syntax::eof_object : syntax::expected_colon);
}

// Start with first set to true. A true result with more set leaves the cursor at an element; with
// more cleared it is at the closing bracket, which the caller must eat.
bool Reader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return syntax_peek(syntax::eof_list);
  } else if (!first) {
    return syntax_peek(syntax::expected_list_comma_or_end);
  }
  first = false;
  // Reached only after a comma, because a bracket right at the start of the call has already
  // returned.
  if (c == ']') return syntax_peek(syntax::trailing_comma);
  if (c < 0) return syntax_peek(syntax::eof_value);
  more = true;
  return true;
}

// Follows the protocol of next_element(), but also reads the key; the caller then calls colon()
// before the value.
bool Reader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  bool ok = true;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    ok = syntax_peek(syntax::eof_object);
  } else if (!first) {
    ok = syntax_peek(syntax::expected_object_comma_or_end);
  }
  if (ok) {
    first = false;
    if (c == '"') {
      eat();
      if (string(&key)) {
        more = true;
        return true;
      }
    } else {
      syntax_peek(c == '}' ? syntax::trailing_comma : c < 0 ? syntax::eof_value : syntax::key_must_be_a_string);
    }
  }
  // No key could be read here.
  if (track_) in_unknown();
  return false;
}

// Closes an array after its last expected element, so a further element is a fault.
bool Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    // The comma is eaten first, so the fault points at what follows it.
    eat();
    return syntax_peek(peek_ws() == ']' ? syntax::trailing_comma : syntax::trailing_characters);
  }
  return syntax_peek(c < 0 ? syntax::eof_list : syntax::trailing_characters);
}

bool Reader::end() {
  // Only whitespace may remain after the outermost value.
  if (peek_ws() < 0) return true;
  return syntax_peek(syntax::trailing_characters);
}

// With Build the value is stored in out and faults gain path segments; without it the same grammar
// is checked, out may be null and no index or key is added.
template <bool Build>
bool Reader::value(Json* out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return syntax_peek(syntax::eof_value);
    case 'n':
      eat();
      if (!ident("ull")) return false;
      if constexpr (Build) *out = nullptr;
      return true;
    case 't':
      eat();
      if (!ident("rue")) return false;
      if constexpr (Build) *out = true;
      return true;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      if constexpr (Build) *out = false;
      return true;
    case '"':
      eat();
      if constexpr (Build) {
        std::string text;
        if (!string(&text)) return false;
        *out = std::move(text);
        return true;
      } else {
        return string(nullptr);
      }
    case '[': {
      if (!enter()) return false;
      if constexpr (Build) *out = Json::array();
      bool first = true, more = false;
      for (std::size_t i = 0;; ++i) {
        if (!next_element(first, more)) return false;
        if (!more) break;
        if constexpr (Build) {
          Json item;
          if (!value<true>(&item)) {
            in_index(i);
            return false;
          }
          out->push_back(std::move(item));
        } else if (!value<false>(nullptr)) {
          return false;
        }
      }
      // next_element() left the closing bracket unread.
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      if constexpr (Build) *out = Json::object();
      // Must come after enter(), since the buffer depends on the depth.
      std::string& key = key_buffer();
      bool first = true, more = false;
      for (;;) {
        if (!next_key(first, more, key)) return false;
        if (!more) break;
        if (!colon()) {
          // The key is already known when its colon is missing, so the path can name it.
          if constexpr (Build) in_key(key);
          return false;
        }
        if constexpr (Build) {
          Json item;
          if (!value<true>(&item)) {
            in_key(key);
            return false;
          }
          // Of a key given twice the last value counts, as for any JSON value.
          (*out)[key] = std::move(item);
        } else if (!value<false>(nullptr)) {
          return false;
        }
      }
      eat();
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        if constexpr (Build) *out = n.to_json();
        return true;
      }
      return syntax_peek(syntax::expected_value);
  }
}

bool Reader::any_value(Json& out) { return value<true>(&out); }

bool Reader::skip_value() {
  // A skipped value is checked to its end, but a fault inside it is placed at the
  // member that holds it.
  bool track = track_;
  // Turned off so that next_key() adds no unknown segment for a fault inside the skipped value,
  // then put back for the caller.
  track_ = false;
  bool ok = value<false>(nullptr);
  track_ = track;
  return ok;
}

bool Reader::raw_value(std::string& out) {
  peek_ws();
  // Taken after the leading whitespace, so the copy starts at the value. The bytes are kept as
  // written, so 1.0 stays "1.0".
  const std::size_t start = pos_;
  if (!skip_value()) return false;
  out.assign(p_ + start, pos_ - start);
  return true;
}

namespace detail {

// Keys are escaped here but the member texts are inserted unchanged, so they must already be valid
// JSON. No members give "{}".
std::string raw_members_text(std::span<const RawMember> members) {
  std::string text(1, '{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) text += ',';
    text += json::dump(Json(members[i].key));
    text += ':';
    text += members[i].text;
  }
  text += '}';
  return text;
}

// Positional members are written as an array without their keys, so their order carries the
// meaning.
std::string members_text(std::span<const Member> members, bool positional) {
  std::string text(1, positional ? '[' : '{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) text += ',';
    if (!positional) {
      text += json::dump(Json(members[i].key));
      text += ':';
    }
    text += json::dump(members[i].value);
  }
  text += positional ? ']' : '}';
  return text;
}

}  // namespace detail

}  // namespace korvelith_core::decode
