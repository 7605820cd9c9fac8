// One page fetched hop by hop: every hop checked before it connects, no redirect left to
// the client, the body capped, the whole under one time limit.

#include <algorithm>
#include <memory>
#include <set>

#include "korvelith_agent/tools/web.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools::web {

namespace http = korvelith_core::http;
namespace url = korvelith_core::url;
using korvelith_core::rt::Task;
using Outcome = std::expected<WebFetchResult, Error>;

namespace {

// Other 3xx codes, 304 among them, are not followed and come back as the result.
constexpr long kRedirects[] = {301, 302, 303, 307, 308};

// Visible ASCII and tab: what a header value may hold to be read as text.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::uint64_t body_limit(std::optional<std::uint64_t> asked) {
  // A caller can lower the limit but not raise it, and 0 becomes 1.
  return std::clamp<std::uint64_t>(asked.value_or(kDefaultBodyLimit), 1, kDefaultBodyLimit);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[end] is the first byte to be dropped; while it continues a character, the cut moves left.
  // For "aé", three bytes long, a limit of 2 gives 1.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// One hop's client: no proxy, no redirects, no compression, the three limits, and a
// connection only to the addresses this hop was allowed.
http::Options hop_options(const url::Url& target, const std::vector<Endpoint>& allowed, const AddressPolicy& policy) {
  http::Options options;
  // A proxy would receive the connection in place of the pinned addresses, and redirects have to
  // return to fetch, which checks each target anew.
  options.use_proxy = false;
  options.follow_redirects = false;
  options.decompress = false;
  options.connect_timeout = std::chrono::seconds(5);
  options.low_speed_time = std::chrono::seconds(5);
  options.timeout = std::chrono::seconds(20);
  options.user_agent = std::string(kUserAgent);
  // read_body keeps its own cap and stops the transfer there.
  options.max_body_bytes = std::nullopt;
  http::Options::Pin pin;
  pin.host = *target.host;
  // allowed must not be empty and the URL must have a host, since both are read without a test.
  pin.port = allowed.front().port();
  for (const auto& endpoint : allowed) pin.addresses.push_back(endpoint.address());
  // An IPv6 literal is never looked up; the socket check below holds it to its address.
  if (!pin.host.starts_with('[')) options.resolve_to = std::move(pin);
  // Shared, because the callback outlives this function and may be copied along with the options.
  // The policy's hook is copied into it as well and hears of an endpoint before the verdict,
  // refused ones included.
  auto admitted = std::make_shared<const std::set<Endpoint>>(allowed.begin(), allowed.end());
  options.admit_socket = [admitted, connecting = policy.connecting](const Endpoint& endpoint) {
    if (connecting) connecting(endpoint);
    return admitted->contains(endpoint);
  };
  return options;
}

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "invalid url: " + detail_;
    case Kind::SchemeNotAllowed:
      return "scheme " + detail_ + " not allowed (only http/https)";
    case Kind::RequestFailed:
      return "request failed: " + detail_;
    case Kind::NotUtf8:
      return "response body not utf-8";
    case Kind::Forbidden:
      return "refusing to fetch a private or loopback address: " + detail_;
  }
  // The switch has no default, so this is reached only by a kind it does not list.
  return detail_;
}

void to_json(korvelith_core::json::OrderedJson& j, const Error& error) { j = error.message(); }

void to_json(korvelith_core::json::OrderedJson& j, const WebFetchResult& r) {
  j = korvelith_core::json::OrderedJson::object();
  j["url"] = r.url;
  j["final_url"] = r.final_url;
  j["status"] = r.status;
  j["content_type"] = r.content_type;
  j["kind"] = std::string(name(r.kind));
  j["content"] = r.content;
  j["truncated"] = r.truncated;
  j["extracted"] = r.extracted;
}

Task<std::expected<Body, Error>> read_body(http::BodyStream response, std::uint64_t limit) {
  Body body;
  while (body.bytes.size() <= limit) {
    // The outer value fails on a transfer error; an empty inner one means the stream has ended.
    auto piece = co_await response.next();
    if (!piece) co_return std::unexpected(Error::request_failed(piece.error().message));
    if (!*piece) break;
    // One byte past the limit is let in to tell a full body from a longer one: with a limit of 10,
    // a body of 10 ends untruncated, while one of 11 or more is cut back to 10 and marked. The
    // loop condition keeps the subtraction from wrapping.
    const std::size_t room = limit - body.bytes.size() + 1;
    body.bytes.append(**piece, 0, std::min((*piece)->size(), room));
  }
  response.cancel();  // whatever the server still sends stays unread
  if (body.bytes.size() > limit) {
    body.bytes.resize(limit);
    body.truncated = true;
  }
  co_return body;
}

// Each turn of the loop is one hop with its own checks, address lookup and request. policy is held
// by reference and must live until the task is done.
Task<Outcome> fetch(std::string url_text, std::optional<std::uint64_t> max_bytes, const AddressPolicy& policy,
                    korvelith_core::CancelToken token) {
  auto parsed = url::parse(url_text);
  if (!parsed) co_return std::unexpected(Error::invalid_url(parsed.error()));
  url::Url current = std::move(*parsed);
  int redirects = 0;
  std::optional<http::BodyStream> response;
  for (;;) {
    // Inside the loop because a redirect may name another scheme or carry credentials.
    if (current.scheme != "http" && current.scheme != "https")
      co_return std::unexpected(Error::scheme_not_allowed(current.scheme));
    if (!current.username.empty() || !current.password.empty())
      co_return std::unexpected(Error::invalid_url("URL credentials are not allowed"));
    auto allowed = co_await public_addresses(current, policy);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));

    http::Request request(current.href());
    auto options = hop_options(current, *allowed, policy);
    auto opened = co_await http::open_stream(std::move(request), std::move(options), token);
    if (!opened) co_return std::unexpected(Error::request_failed(opened.error().message));
    const long status = opened->status();
    // Error statuses such as 404 also leave the loop here and are returned as ordinary results
    // with their body.
    if (std::find(std::begin(kRedirects), std::end(kRedirects), status) == std::end(kRedirects)) {
      response.emplace(std::move(*opened));
      break;
    }
    auto location = opened->head().header("location");
    if (!location) co_return std::unexpected(Error::request_failed("redirect has no Location"));
    if (!visible_ascii(*location)) co_return std::unexpected(Error::invalid_url("failed to convert header to a str"));
    // Tested before following, so kMaxRedirects redirects are followed and the next one fails.
    if (redirects == kMaxRedirects) co_return std::unexpected(Error::request_failed("too many redirects"));
    // A relative Location such as "/next" is resolved against the hop that sent it, not against
    // the first URL.
    auto next = url::parse(*location, current);
    if (!next) co_return std::unexpected(Error::invalid_url(next.error()));
    current = std::move(*next);
    ++redirects;
    // `opened` goes here, its body unread and its transfer stopped.
  }

  WebFetchResult result;
  result.url = std::move(url_text);
  result.final_url = current.href();
  result.status = static_cast<std::uint16_t>(response->status());
  auto type = response->head().header("content-type");
  if (type && visible_ascii(*type)) result.content_type = std::string(*type);

  const std::uint64_t limit = body_limit(max_bytes);
  auto body = co_await read_body(std::move(*response), limit);
  response.reset();
  if (!body) co_return std::unexpected(std::move(body.error()));
  result.truncated = body->truncated;
  // A capped body may end in the middle of a character, so the flag goes along with the bytes.
  auto text = util::utf8_prefix(std::string_view(body->bytes), body->truncated);
  if (!text) co_return std::unexpected(Error::not_utf8());

  auto rendered = render_body(result.content_type, *text, result.final_url);
  result.kind = rendered.kind;
  result.extracted = rendered.extracted;
  result.content = std::move(rendered.content);
  // The limit held for the raw bytes; the rendered text may be longer, so it is applied again.
  if (result.content.size() > limit) {
    result.content.resize(boundary_at_most(result.content, static_cast<std::size_t>(limit)));
    result.truncated = true;
  }
  co_return result;
}

Task<Outcome> within_fetch_limit(Task<Outcome> fetch) {
  auto raced = korvelith_core::within(kFetchLimit, std::move(fetch));
  auto outcome = co_await std::move(raced);
  // The outer layer says whether time ran out; the inner one is the fetch's own outcome, error or
  // page.
  if (!outcome) co_return std::unexpected(Error::request_failed("fetch timed out"));
  co_return std::move(*outcome);
}

Task<Outcome> web_fetch(std::string url, std::optional<std::uint64_t> max_bytes) {
  auto task = fetch(std::move(url), max_bytes, system_policy());
  auto limited = within_fetch_limit(std::move(task));
  co_return co_await std::move(limited);
}

}  // namespace korvelith_agent::tools::web
