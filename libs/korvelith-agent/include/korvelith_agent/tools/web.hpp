#pragma once

// One web page fetched for the assistant and for the page, and its readable text.
//
// The address comes from a model, or from a page a model read, so every hop is checked
// before a socket opens: http or https only, no credentials, and every address its host
// stands for must lie on the public internet; the connection is then pinned to exactly
// those addresses, with no proxy and no second look-up. At most 5 redirects, each hop
// checked again; the body is capped; the whole fetch is limited to 20 s.
//
// Readable text: the main article as Markdown with absolute links when one is found,
// else the whole page as text; JSON and plain text pass through, other types are
// refused with a marker. Pure computation on the caller's thread; the input is a
// decoded body of at most 1 MiB.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/url.hpp"

namespace korvelith_agent::tools::web {

enum class ContentKind { markdown, text, json, unsupported };

std::string_view name(ContentKind kind);  // the lower-case JSON form
void to_json(korvelith_core::json::Json& j, ContentKind kind);
void to_json(korvelith_core::json::OrderedJson& j, ContentKind kind);

struct Rendered {
  std::string content;
  ContentKind kind = ContentKind::text;
  bool extracted = false;  // content is an extracted article
  bool operator==(const Rendered&) const = default;
};

// Never fails: every problem of extraction or rendering ends in a fallback.
Rendered render_body(std::string_view content_type, std::string_view body, std::optional<std::string_view> base_url);

// The article of an HTML page as cleaned Markdown with its title and byline blocks, or
// nothing when there is none of at least 200 characters.
std::optional<std::string> extract_article(std::string_view html, std::optional<std::string_view> base_url);

// The whole page as plain text in lines of at most `width` columns; scripts and styles
// left out, preformatted text kept. Nothing when the page cannot be parsed.
std::optional<std::string> page_text(std::string_view html, std::size_t width = 100);

// The line clean-up applied to an extracted article's Markdown: backslash escapes that
// need none removed outside code, headings' links to their own anchors unwrapped.
std::string clean_markdown(std::string_view markdown);

// ---- fetching ----

inline constexpr std::chrono::seconds kFetchLimit{20};
inline constexpr std::uint64_t kDefaultBodyLimit = 1'048'576;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "KorvelithBot/0.1 (+https://korvelith.org/)";

struct WebFetchResult {
  std::string url;        // as the caller gave it
  std::string final_url;  // the last request's, normalised
  std::uint16_t status = 0;
  std::string content_type;  // as sent; empty when absent or not visible ASCII
  ContentKind kind = ContentKind::text;
  std::string content;  // at most the body limit in bytes
  bool truncated = false;
  bool extracted = false;
};

// Keys in field order.
void to_json(korvelith_core::json::OrderedJson& j, const WebFetchResult& result);

class Error {
 public:
  enum class Kind { InvalidUrl, SchemeNotAllowed, RequestFailed, NotUtf8, Forbidden };

  static Error invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
  static Error scheme_not_allowed(std::string scheme) { return {Kind::SchemeNotAllowed, std::move(scheme)}; }
  static Error request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
  static Error not_utf8() { return {Kind::NotUtf8, {}}; }
  static Error forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text: "invalid url: …", "request failed: …" and so on.
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The JSON form of an error is its display text.
void to_json(korvelith_core::json::OrderedJson& j, const Error& error);

using Address = boost::asio::ip::address;
using Endpoint = boost::asio::ip::tcp::endpoint;

// How a fetch finds a host's addresses and which it may connect to. The process has one
// policy, system_policy(): the system resolver, and is_forbidden_addr for every address;
// web_fetch always uses it. Only tests build another, to reach a stand-in on loopback.
struct AddressPolicy {
  // Looks a name up (blocking; run on the blocking pool): its addresses in the
  // resolver's order, or the resolver's error text.
  std::function<std::expected<std::vector<Address>, std::string>(const std::string& host, std::uint16_t port)> resolve;
  // True when an address must not be fetched.
  std::function<bool(const Address&)> forbidden;
  // Told of every connection about to be opened (tests watch where sockets go).
  std::function<void(const Endpoint&)> connecting;
};

const AddressPolicy& system_policy();

// True for every address outside the public internet: private, loopback, link-local,
// shared, documentation, benchmarking, multicast and reserved blocks; IPv4-mapped IPv6
// addresses by their IPv4 address; all IPv6 outside 2000::/3.
bool is_forbidden_addr(const Address& address);

// The socket addresses of one hop, every one allowed, in the resolver's order; one
// refused address refuses the host.
korvelith_core::rt::Task<std::expected<std::vector<Endpoint>, Error>> public_addresses(
    korvelith_core::url::Url url, const AddressPolicy& policy = system_policy());

struct Body {
  std::string bytes;  // at most the limit
  bool truncated = false;  // more bytes were sent
};

// Keeps at most `limit` + 1 bytes of the response's body, then drops the response,
// which stops its transfer whatever the server still sends.
korvelith_core::rt::Task<std::expected<Body, Error>> read_body(korvelith_core::http::BodyStream response,
                                                               std::uint64_t limit);

// The fetch itself, without the overall time limit. `max_bytes`: none is 1 MiB, larger
// is lowered to 1 MiB, 0 is 1. Takes the URL as given.
korvelith_core::rt::Task<std::expected<WebFetchResult, Error>> fetch(std::string url,
                                                                     std::optional<std::uint64_t> max_bytes,
                                                                     const AddressPolicy& policy = system_policy(),
                                                                     korvelith_core::CancelToken token = {});

// Runs a fetch under the 20 s limit: when the limit passes first the fetch is abandoned
// (its transfer stopped, a running look-up left to finish unheard) and the result is
// "request failed: fetch timed out".
korvelith_core::rt::Task<std::expected<WebFetchResult, Error>> within_fetch_limit(
    korvelith_core::rt::Task<std::expected<WebFetchResult, Error>> fetch);

// The one entry of both callers: fetch with the system policy, within the limit.
korvelith_core::rt::Task<std::expected<WebFetchResult, Error>> web_fetch(std::string url,
                                                                         std::optional<std::uint64_t> max_bytes);

}  // namespace korvelith_agent::tools::web
