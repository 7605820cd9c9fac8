/*
 * Builds the wording used in decode errors: numbers, quoted text, lists of names and the sentences
 * around them. float_text() prints shortest round-trip digits in plain or exponent form, and
 * quote_with() escapes text for both quoting functions. The unknown-field and unknown-variant
 * texts rely on one_of() and handle an empty list themselves.
 */
#include "korvelith_core/decode.hpp"

#include <charconv>
#include <cmath>

namespace korvelith_core::decode {

// ---- Wording ---------------------------------------------------------------------------

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = std::signbit(value) ? "-" : "";
  // Zero is handled apart from the digit layout below, with the sign kept: -0.0 prints as "-0.0".
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // Shortest digits d1.d2d3…e±X: the digits without the point and the exponent of d1.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not accept a leading plus, so that sign is skipped while a minus is left for
  // it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the value is 0.digits × 10^kk
  const int k = kk - n;      // the value is digits × 10^k
  if (k >= 0 && kk <= 16) {
    // Whole numbers below 10^16 are filled up with zeros: 1500 has the digits "15" and k = 2,
    // giving "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has the digits "125" and kk = 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get zeros after the point: 0.00125 has kk = -2, so two zeros precede "125".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else takes exponent form: 1e16 has kk = 17 and prints as "1e16", 0.000001 has kk
    // = -5 and prints as "1e-6".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// The escaped form of `text` between the given quotes; the other quote stays as it is.
std::string quote_with(std::string_view text, char quote_mark) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape_code = [&](std::string& out, unsigned code) {
    out += "\\u{";
    if (code >= 16) out += hex[code >> 4];
    out += hex[code & 15];
    out += '}';
  };
  std::string out(1, quote_mark);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(quote_mark)) {
      out += '\\';
      out += quote_mark;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Control characters without a short escape are written as codes. Other bytes are copied
        // one by one, which keeps multi-byte characters intact.
        if (c < 0x20 || c == 0x7f) {
          escape_code(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the second block of control characters.
          escape_code(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote_mark;
  return out;
}

}  // namespace

std::string quote(std::string_view text) { return quote_with(text, '"'); }

// Takes a string because one character may span several bytes.
std::string quote_char(std::string_view character) { return quote_with(character, '\''); }

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // An empty list would yield a bare "one of ", so callers check for that first.
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field_text(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  // With the names a and b this ends in "expected `a` or `b`"; from three names on it reads
  // "expected one of" and a comma-separated list.
  return out + (expected.empty() ? "there are no fields" : "expected " + one_of(expected));
}
std::string unknown_variant_text(std::string_view token, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(token) + "`, ";
  return out + (expected.empty() ? "there are no variants" : "expected " + one_of(expected));
}
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace korvelith_core::decode
