/*
 * Decides from a request's head whether it may go on. With a key configured the bearer token
 * decides; without one, Host and Origin must name this machine, so that a web page from elsewhere
 * cannot use a local server through the browser. require ties the two together and is what the
 * router calls. In check, check_loopback_request and require an empty result means the request
 * passes, and a value is the refusal.
 */
#include "korvelithd/auth.hpp"

#include <boost/beast/http/field.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelithd/config.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::auth {

namespace {

using beast_field = boost::beast::http::field;

constexpr std::string_view kEmptyKey = "this server has an empty API key configured; refusing every request";
constexpr std::string_view kBadBearer = "missing or invalid Authorization: Bearer <key>";

// Visible ASCII and tabs: what a header value must be made of to be read as text.
bool visible(std::string_view text) {
  for (unsigned char c : text)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// The view points into `request` and lasts only as long as that field does. Of repeated fields the
// first one counts.
std::optional<std::string_view> first_header(const http::Message& request, beast_field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

bool same_bytes(std::string_view a, std::string_view b) {
  // The lengths are already equal; the time does not depend on where the bytes differ.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return korvelith_core::utf8::ascii_lower(a) == korvelith_core::utf8::ascii_lower(b);
}

// The authority of an absolute-form target ("http://host:port/path"), else empty.
std::string_view target_authority(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with("/")) return {};
  auto rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::optional<Refusal> check(const http::Message& request, const std::optional<std::string_view>& key) {
  if (!key) return std::nullopt;
  // Needs its own case: with an empty key the comparison below would have no key bytes left that
  // could differ.
  if (key->empty()) return Refusal{http::Status::unauthorized, std::string(kEmptyKey)};
  // The scheme's name is matched in any case (RFC 7235); the key itself is exact.
  constexpr std::string_view prefix = "Bearer ";
  auto value = first_header(request, beast_field::authorization);
  // The order of the tests matters: the length test gives same_bytes the equal lengths it relies
  // on. For the key "abc" the value must be exactly 7 + 3 = 10 bytes, as in "Bearer abc".
  if (value && visible(*value) && value->size() == key->size() + prefix.size() && korvelith_core::utf8::ascii_lower(value->substr(0, prefix.size())) == "bearer " &&
      same_bytes(value->substr(prefix.size()), *key))
    return std::nullopt;
  return Refusal{http::Status::unauthorized, std::string(kBadBearer)};
}

// Cuts a trailing port: "localhost:8080" gives "localhost" and "[::1]:8080" gives "[::1]",
// brackets kept. If what follows the last colon is not all digits, or a bracket is never closed,
// the text comes back unchanged.
std::string_view strip_port(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  for (char c : host.substr(colon + 1))
    if (c < '0' || c > '9') return host;
  return host.substr(0, colon);
}

std::optional<std::string> check_loopback_request(const http::Message& request) {
  std::optional<std::string_view> host;
  if (auto header = first_header(request, beast_field::host); header && visible(*header)) {
    host = *header;
  } else {
    auto target = request.target();
    auto authority = target_authority(std::string_view(target.data(), target.size()));
    if (!authority.empty()) host = authority;
  }
  if (host && !config::is_loopback_host(strip_port(*host)))
    return "refusing Host " + korvelith_core::decode::quote(*host) +
           ": this server has no API key and answers only to loopback names";

  auto origin_header = first_header(request, beast_field::origin);
  // Browsers add Origin to cross-site requests that could change something; command-line clients
  // usually send none, so its absence is no ground for refusal.
  if (!origin_header) return std::nullopt;
  // An unreadable value becomes empty, then fails the "://" search below and is refused, as the
  // literal origin "null" is.
  std::string_view origin = visible(*origin_header) ? *origin_header : std::string_view{};
  auto refused = [&] {
    return "refusing cross-site request from origin " + korvelith_core::decode::quote(origin) +
           ": this server has no API key";
  };
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return refused();
  std::string_view scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  std::string_view origin_host = strip_port(rest.substr(0, rest.find('/')));
  // A page with the custom scheme can show up in two forms: under http or https with the scheme's
  // name as a subdomain of localhost, or under the scheme itself with the host "localhost".
  const std::string reserved = std::string(kPageScheme) + ".localhost";
  if ((scheme == "http" || scheme == "https") &&
      (config::is_loopback_host(origin_host) || iequals(origin_host, reserved)))
    return std::nullopt;
  if (scheme == kPageScheme && iequals(origin_host, "localhost")) return std::nullopt;
  return refused();
}

std::optional<http::Response> require(const state::AppState& state, const http::Message& request) {
  std::optional<std::string_view> key;
  if (state.api_key) key = state.api_key->view();
  if (auto refusal = check(request, key)) return routes::api_error(refusal->status, refusal->message, "unauthorized");
  // A key that is set has already been matched by check at this point, so the loopback rules apply
  // only to a server with neither a key nor allow_unauthenticated.
  if (key || state.cli.allow_unauthenticated) return std::nullopt;
  if (auto message = check_loopback_request(request))
    return routes::api_error(http::Status::forbidden, *message, "forbidden_host");
  return std::nullopt;
}

}  // namespace korvelithd::auth
