/*
 * Parses, edits and prints URLs by the rules of the URL Standard, and reads and writes
 * form-encoded pairs. Both parse functions run one state machine over the input, which fills a Url
 * piece by piece and sends the host through parse_host, where it becomes an IPv4 address, a
 * bracketed IPv6 address, an ASCII domain or an opaque host. Components are stored already
 * percent-encoded, so href() only joins them. Code that changes a Url must therefore encode what
 * it adds, as the editing functions at the end do.
 */
#include "korvelith_core/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <unicode/uidna.h>

#include "korvelith_core/utf8.hpp"

namespace korvelith_core::url {

namespace {

// Names which characters encode() must escape; the sets are built up step by step in in_set.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Segment, SpecialSegment };

// Each early return closes one set, so the order of the tests matters. Query adds '#' to the
// common characters but not the backtick, which Fragment and Path do escape.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::Query) return false;
  if (set == Set::SpecialQuery) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  // Only the segment sets escape '%' and '/', so text pushed as a segment can neither form an
  // escape nor split into two segments.
  if (set == Set::Segment || set == Set::SpecialSegment)
    return c == '/' || c == '%' || (set == Set::SpecialSegment && c == '\\');
  // userinfo
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Works byte by byte, so "é" becomes "%C3%A9". Outside the segment sets '%' passes through, which
// leaves escapes already in the input as they are.
std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied literally, so "%4" and "%zz" stay unchanged.
    // The decoded bytes need not be valid UTF-8; parse_host and parse_form repair them with
    // utf8::lossy.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Touches ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact whatever the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
// The path state does not decode escapes, so a dot written as "%2e" must be recognised here in
// each combination.
bool double_dot(std::string_view s) {
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// IPv4 parts may be decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Stops long before 64 bits could wrap. The value returned is far above 2^32, the largest
    // limit parse_ipv4 allows, so it is rejected there.
    if (v > 0xFFFFFFFFull * 256) return v;  // already too large; keep it so
  }
  return v;
}

// Decides whether a host must be an IPv4 address. Any all-digit last part qualifies, even one that
// is no valid number: "09" is taken as an address and then refused by parse_ipv4, because 9 is not
// an octal digit.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4".
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    nums.push_back(*n);
  }
  // Every part except the last stands for a single byte.
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::unexpected("invalid IPv4 address");
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(addr >> 24 & 255), unsigned(addr >> 16 & 255),
                unsigned(addr >> 8 & 255), unsigned(addr & 255));
  return std::string(buf);
}

// Parses the text between the brackets into eight 16-bit pieces and returns the shortest form, in
// brackets.
std::expected<std::string, std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none has been seen. The "::" itself takes up
  // one piece.
  int compress = -1;
  std::size_t i = 0;
  const auto bad = std::unexpected(std::string("invalid IPv6 address"));
  // Returns -1 past the end, which lets the code look ahead without separate length checks.
  auto at = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return bad;
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return bad;
    if (at(i) == ':') {
      // A second "::" would make the number of zero pieces ambiguous.
      if (compress >= 0) return bad;
      ++i;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(i) != -1 && hex_value(static_cast<char>(at(i))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // The last 32 bits written as an IPv4 address.
      if (length == 0) return bad;
      // The digits just read as hexadecimal belong to the first decimal part, so they are read
      // again.
      i -= static_cast<std::size_t>(length);
      // The IPv4 tail needs two free pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return bad;
      int seen = 0;
      while (at(i) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4)
            ++i;
          else
            return bad;
        }
        if (!digit(at(i))) return bad;
        while (digit(at(i))) {
          const int n = at(i) - '0';
          // A part that is already 0 may not take another digit, which refuses leading zeros such
          // as "01".
          if (part == -1)
            part = n;
          else if (part == 0)
            return bad;
          else
            part = part * 10 + n;
          if (part > 255) return bad;
          ++i;
        }
        // Two decimal parts make up one piece: "1.2" becomes 0x0102, and piece moves on after the
        // second and the fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single ':' at the end is an error; a second ':' is handled as "::" at the top of the
      // loop.
      if (at(i) == -1) return bad;
    } else if (at(i) != -1) {
      return bad;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after "::" to the end and leaves zeros in the gap. For "::1" compress is 1
  // and piece is 2, so one swap carries the 1 from index 1 to index 7.
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int a = 0; a < 8;) {
    int b = a;
    while (b < 8 && address[b] == 0) ++b;
    // best_len starts at 1, so a lone zero piece is never compressed, and the strict comparison
    // keeps the first of equally long runs.
    if (b - a > best_len) {
      best = a;
      best_len = b - a;
    }
    a = b == a ? a + 1 : b;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // Away from the start, the piece before has already written one ':', so a single one
      // completes the pair: 1, six zeros and 1 print as "[1::1]".
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Stricter than forbidden_host: a '%' may stay in an opaque host but not in a domain, which has
// been decoded already.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// UTS #46 processing as the URL Standard asks for it: non-transitional, joiners and
// bidirectional text checked, but neither hyphen positions nor DNS lengths.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // Plain ASCII names need only lower case. Names with an "xn--" label still go through ICU, which
  // checks that the encoded label is valid.
  if (ascii) {
    std::string low = lower(domain);
    bool ace = low.starts_with("xn--") || low.find(".xn--") != std::string::npos;
    if (!ace) return low;
  }
  // Opened once, on first use, and kept for the life of the process. If opening fails, each name
  // that needs ICU is refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  }();
  const auto bad = std::unexpected(std::string("invalid international domain name"));
  if (!idna) return bad;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call has an exact fit. Status and
  // info are reset because ICU does nothing when handed a failed status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return bad;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The length and hyphen findings are tolerated; any other error bit rejects the name.
  if (info.errors & ~kIgnored) return bad;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return bad;
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // Also catches a lone "[", whose last character is not ']', so the subtraction below cannot
    // wrap.
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: they are checked and escaped, but not lowercased, decoded
  // or read as IPv4.
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return std::unexpected("invalid domain character");
    return encode(input, Set::C0);
  }
  std::string domain = utf8::lossy(decode(input));
  if (domain.starts_with("\xEF\xBB\xBF")) domain.erase(0, 3);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked after decoding and mapping, since either can bring in a forbidden character: "a%2Fb"
  // looks harmless until it is decoded.
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::unexpected("invalid domain character");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(int c) { return c >= '0' && c <= '9'; }

// Accepts "C:" and the older form "C|"; the path state rewrites the second to the first.
bool drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Drops the last segment, except a drive letter standing alone in a file URL, so ".." cannot climb
// above "C:".
void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Each state looks at one character. A state that steps p back passes the same character on to the
// next state.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// The URL Standard's basic URL parser, over the bytes of UTF-8 text (every byte outside
// ASCII is percent-encoded or goes to the host parser whole, so bytes serve as well as
// code points).
std::expected<Url, std::string> run_parser(std::string_view input, const Url* base) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  // Tabs and line breaks are removed everywhere, not just at the ends, so a URL wrapped over two
  // lines still parses.
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  text = utf8::lossy(text);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string query_buffer;
  const std::string_view in = text;
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  // -1 stands for the end of the input.
  auto char_at = [&](std::ptrdiff_t k) -> int {
    return k >= 0 && static_cast<std::size_t>(k) < in.size() ? static_cast<unsigned char>(in[k]) : -1;
  };
  auto remaining = [&](std::ptrdiff_t k) { return static_cast<std::size_t>(k + 1) <= in.size() ? in.substr(k + 1) : std::string_view(); };

  auto take_authority = [&](const Url& from) {
    url.username = from.username;
    url.password = from.password;
    url.host = from.host;
    url.port = from.port;
  };
  // Starts the query or the fragment at '?' or '#'; false for any other character.
  auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = std::string();
      state = State::Query;
    } else if (c == '#') {
      url.fragment = std::string();
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };

  // p runs one past the last byte, where c is -1, so that the current state can finish its
  // component.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = char_at(p);
    const bool special = url.special();
    switch (state) {
      case State::SchemeStart:
        if (alpha(c)) {
          buffer += static_cast<char>(c | 0x20);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(alpha(c) ? (c | 0x20) : c);
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with("/")) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::NoScheme;
          // No scheme after all, as in "foo/bar": p becomes 0 again after the loop's increment,
          // and the whole text is read as relative.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A base with an opaque path, such as a mailto address, can take nothing but a new
        // fragment.
        if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with("/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        // Asks url.special() because the scheme was set just above; the local special was computed
        // before that.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          take_authority(*base);
          url.path = base->path;
          url.query = base->query;
          // Starts from the base's path and query. An empty reference keeps both, while other text
          // drops the query and the last segment: "c" against "/a/b?q" gives "/a/c".
          if (!start_query_or_fragment(c) && c != -1) {
            url.query.reset();
            shorten(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          take_authority(*base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Missing slashes are tolerated: "http:host" without an http base steps back here and
        // reads "host" as the authority.
        if (c == '/' && remaining(p).starts_with("/"))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates user name and password; later ones are escaped as part
            // of the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            (password_token_seen ? url.password : url.username) += encode(std::string_view(&b, 1), Set::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          // The buffered text after the last '@' is the host. Stepping back by its length plus one
          // makes the loop resume at its first byte: for "h/" p moves back by 2, then up by 1.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Inside brackets a ':' belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow the value.
              if (value > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) == value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!start_query_or_fragment(c) && c != -1) {
            url.query.reset();
            // A reference that starts with a drive letter replaces the base path completely
            // instead of being resolved within it.
            if (!starts_with_drive_letter(in.substr(p)))
              shorten(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(in.substr(p)) && !base->path.empty() &&
                normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            // For file URLs "localhost" means the same as no host, and it is stored as an empty
            // one.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!start_query_or_fragment(c) && c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            shorten(url);
            // Without a slash after the dots an empty segment is added to keep the trailing slash:
            // "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file URL can be a drive letter.
            if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          start_query_or_fragment(c);
        } else {
          const char b = static_cast<char>(c);
          buffer += encode(std::string_view(&b, 1), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (!start_query_or_fragment(c) && c != -1) {
          const char b = static_cast<char>(c);
          *url.opaque_path += encode(std::string_view(&b, 1), Set::C0);
        }
        break;
      case State::Query:
        // The query is collected raw and encoded in one go at its end; special schemes also escape
        // the apostrophe.
        if (c == '#' || c == -1) {
          *url.query += encode(query_buffer, special ? Set::SpecialQuery : Set::Query);
          query_buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          query_buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != -1) {
          const char b = static_cast<char>(c);
          *url.fragment += encode(std::string_view(&b, 1), Set::Fragment);
        }
        break;
    }
    // Ends only when the state has left p at the end. A state that stepped back gets another
    // round, so the next state sees the end as well.
    if (c == -1 && p >= static_cast<std::ptrdiff_t>(in.size())) break;
  }
  return url;
}

}  // namespace

// Appends to out. Form encoding has its own narrow set of plain characters and writes a space as
// '+', unlike encode().
void form_urlencode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  form_urlencode_into(out, text);
  return out;
}

std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its '=', so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

void append_query_pairs(Url& url, std::span<const std::pair<std::string, std::string>> pairs) {
  if (pairs.empty()) return;
  std::string added = form_urlencoded(pairs);
  if (url.query && !url.query->empty()) url.query = *url.query + "&" + added;
  else url.query = std::move(added);
}

std::string percent_decode(std::string_view text) { return decode(text); }

bool Url::special() const { return is_special(scheme); }

void Url::pop_if_empty() {
  if (!path.empty() && path.back().empty()) path.pop_back();
}

void Url::push_segment(std::string_view segment) {
  path.push_back(encode(segment, special() ? Set::SpecialSegment : Set::Segment));
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    // Without a host, a path that begins with an empty segment would print as "//x" and be read
    // back as an authority; the "/." prevents that.
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) { return run_parser(input, nullptr); }

std::expected<Url, std::string> parse(std::string_view input, const Url& base) { return run_parser(input, &base); }

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode_part = [](std::string_view part) {
    std::string plus(part);
    // Done before decoding, so that an escaped plus, "%2B", survives as a real '+'.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return utf8::lossy(decode(plus));
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view sequence = body.substr(start, end - start);
    // Empty stretches, as between the two '&' in "a=1&&b=2", produce no pair.
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      // With no '=' found, eq is npos and the whole sequence becomes the name, with an empty
      // value.
      std::string_view name = sequence.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode_part(name), decode_part(value));
    }
    start = end + 1;
  }
  return pairs;
}

// Replaces the whole query. An empty list removes it, so href() prints no bare '?'.
void set_query_pairs(Url& url, std::span<const std::pair<std::string, std::string>> pairs) {
  if (pairs.empty())
    url.query.reset();
  else
    url.query = form_urlencoded(pairs);
}

std::expected<void, std::string> set_host(Url& url, std::string_view host) {
  if (url.opaque_path) return std::unexpected("the address has no host");
  if (host.empty() && url.special()) return std::unexpected("empty host");
  // Parsed before anything is assigned, so a failure leaves url unchanged. A port is not accepted
  // here: "h:80" fails because ':' is forbidden in a host.
  auto parsed = parse_host(host, url.special());
  if (!parsed) return std::unexpected(parsed.error());
  if (url.scheme == "file" && *parsed == "localhost") parsed->clear();
  url.host = std::move(*parsed);
  return {};
}

}  // namespace korvelith_core::url
