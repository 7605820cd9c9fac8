#pragma once

// Web addresses as the WHATWG URL Standard parses and serialises them: absolute and
// relative references, special schemes (http, https, ws, wss, ftp, file) and
// hierarchical or opaque paths of other schemes. Hosts outside ASCII are taken and
// turned to ASCII by UTS #46 (non-transitional), as browsers do.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_core::url {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // serialised host; absent for "scheme:/path" and opaque paths
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;      // percent-encoded segments of a hierarchical path
  std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:x" and the like
  std::optional<std::string> query;        // percent-encoded, without '?'
  std::optional<std::string> fragment;     // percent-encoded, without '#'

  bool special() const;
  // False for an opaque path, which cannot take path segments.
  bool can_take_segments() const { return !opaque_path.has_value(); }
  // Removes the last path segment when it is empty (a trailing '/').
  void pop_if_empty();
  // Appends one segment, percent-encoding it with the path set plus '/' and '%' (and '\'
  // for special schemes), so the text stays one segment whatever it holds.
  void push_segment(std::string_view segment);
  std::string href() const;
};

// The application/x-www-form-urlencoded serialisation of name-value pairs, in order:
// every byte but ASCII letters, digits and "*-._" percent-encoded, a space as '+'.
std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);
// One name or value in that encoding.
std::string form_urlencode(std::string_view text);
// The same, appended to `out`: no other copy of a secret value is made, and none at all
// when `out` already has room for three bytes per byte of `text`.
void form_urlencode_into(std::string& out, std::string_view text);

// Appends pairs to the address's query in form encoding, after any query it has.
void append_query_pairs(Url& url, std::span<const std::pair<std::string, std::string>> pairs);

// The bytes a percent-encoded text stands for ("%" followed by two hex digits is one
// byte; any other '%' stays as it is). The result need not be UTF-8.
std::string percent_decode(std::string_view text);

// Parses an absolute address; the error is a short English text such as
// "relative URL without a base", "empty host", "invalid port number".
std::expected<Url, std::string> parse(std::string_view input);

// Parses `input` as a reference relative to `base` (an absolute address itself wins).
std::expected<Url, std::string> parse(std::string_view input, const Url& base);

// The name-value pairs of an application/x-www-form-urlencoded text, in order: split at
// "&", "+" read as a space, percent-decoded (ill-formed UTF-8 replaced); a pair without
// "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

// Replaces the whole query by the pairs in form encoding; no pairs remove the query.
void set_query_pairs(Url& url, std::span<const std::pair<std::string, std::string>> pairs);

// Replaces the host (a host name or address without port) through the host parser, so
// the address stays well-formed; refused for an opaque path.
std::expected<void, std::string> set_host(Url& url, std::string_view host);

}  // namespace korvelith_core::url
