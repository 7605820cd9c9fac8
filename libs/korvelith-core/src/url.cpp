#include "korvelith_core/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace korvelith_core::url {

namespace {

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Segment, SpecialSegment };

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
  if (set == Set::Segment || set == Set::SpecialSegment)
    return c == '/' || c == '%' || (set == Set::SpecialSegment && c == '\\');
  // userinfo
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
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
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull * 256) return v;  // already too large; keep it so
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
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

std::expected<std::string, std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  size_t i = 0;
  const auto bad = std::unexpected(std::string("invalid IPv6 address"));
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return bad;
    i = 2;
    compress = index = 0;
  }
  while (i < s.size()) {
    if (index == 8) return bad;
    if (s[i] == ':') {
      if (compress >= 0) return bad;
      ++i;
      compress = index;
      continue;
    }
    int value = 0, len = 0;
    while (len < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + hex_value(s[i]);
      ++i;
      ++len;
    }
    if (len == 0) return bad;
    if (i < s.size()) {
      if (s[i] != ':') return bad;  // embedded IPv4 and stray characters are not taken
      ++i;
      if (i == s.size()) return bad;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int a = 0; a < 8;) {
    int b = a;
    while (b < 8 && pieces[b] == 0) ++b;
    if (b - a > best_len) {
      best = a;
      best_len = b - a;
    }
    a = b == a ? a + 1 : b;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
          c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
        return std::unexpected("invalid domain character");
    return encode(input, Set::C0);
  }
  std::string host = decode(input);
  if (host.empty()) return std::unexpected("empty host");
  for (unsigned char c : host)
    if (c >= 0x80) return std::unexpected("invalid international domain name");
  host = lower(host);
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::unexpected("invalid domain character");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

void parse_path(Url& url, std::string_view text) {
  const bool special = url.special();
  auto sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!text.empty() && sep(text.front())) text.remove_prefix(1);
  else if (text.empty()) {
    if (special) url.path.push_back("");
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !sep(text[i])) continue;
    std::string_view seg = text.substr(start, i - start);
    bool last = i == text.size();
    if (double_dot(seg)) {
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.push_back("");
    } else if (single_dot(seg)) {
      if (last) url.path.push_back("");
    } else {
      url.path.push_back(encode(seg, Set::Path));
    }
    start = i + 1;
  }
}

}  // namespace

std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto put = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    put(out, name);
    out += '=';
    put(out, value);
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
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  size_t colon = text.find(':');
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (colon == std::string::npos || colon == 0 || !alpha(text[0]))
    return std::unexpected("relative URL without a base");
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::unexpected("relative URL without a base");
  }
  url.scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  size_t qmark = rest.find('?');
  std::optional<std::string_view> query;
  if (qmark != std::string_view::npos) {
    query = rest.substr(qmark + 1);
    rest = rest.substr(0, qmark);
  }
  const bool special = url.special();
  if (query) url.query = encode(*query, special ? Set::SpecialQuery : Set::Query);

  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      size_t c = info.find(':');
      url.username = encode(info.substr(0, c), Set::Userinfo);
      if (c != std::string_view::npos) url.password = encode(info.substr(c + 1), Set::Userinfo);
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    size_t bracket = authority.rfind(']');
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (url.scheme == "file") {
      auto h = host.empty() ? std::expected<std::string, std::string>(std::string())
                            : parse_host(host, true);
      if (!h) return std::unexpected(h.error());
      url.host = *h == "localhost" ? std::string() : *h;
    } else {
      if (host.empty() && (special || !port.empty() || at != std::string_view::npos))
        return std::unexpected("empty host");
      auto h = parse_host(host, special);
      if (!h) return std::unexpected(h.error());
      url.host = *h;
    }
    if (!port.empty()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
        return std::unexpected("invalid port number");
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    parse_path(url, rest);
  } else if (special) {
    url.host = std::string();  // file: without "//"
    parse_path(url, rest);
  } else if (!rest.empty() && rest.front() == '/') {
    parse_path(url, rest);
  } else {
    url.opaque_path = encode(rest, Set::C0);
  }
  return url;
}

}  // namespace korvelith_core::url
