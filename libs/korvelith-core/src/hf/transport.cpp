// One GET to the hub through the shared HTTP client.

#include "korvelith_core/hf.hpp"

#include <algorithm>

#include "korvelith_core/url.hpp"

#include "korvelith_core/http_client.hpp"
#include "hf/hub_redirect.hpp"

namespace korvelith_core::hf {

namespace detail {

// Reading against `from` lets a relative Location work: it keeps the scheme and host of the
// address that answered.
std::optional<url::Url> resolve_location(const url::Url& from, std::string_view location) {
  auto u = url::parse(location, from);
  return u ? std::optional(std::move(*u)) : std::nullopt;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace detail

// Sends the request and follows redirects up to the limit. The flag in TransportError is true only
// when the hub's own address cannot be parsed, which callers word differently. `config` is held by
// reference and must outlive the task.
rt::Task<std::expected<HubResponse, TransportError>> hub_get(const HubConfig& config, HubRequest request) {
  auto hub = url::parse(config.api);
  if (!hub) co_return std::unexpected(TransportError{true, hub.error()});
  auto target = url::parse(request.url);
  if (!target) co_return std::unexpected(TransportError{false, "invalid address: " + target.error()});

  http::Options options;
  options.user_agent = std::string(kUserAgent);
  if (config.ca_file) options.ca_file = *config.ca_file;
  // Redirects are followed here, one at a time, so the token goes only to the hub's own
  // https origin and is dropped for any other place.
  options.follow_redirects = false;
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
  options.max_body_bytes = 256u << 20;

  using detail::kMaxRedirects;
  for (int hop = 0;; ++hop) {
    // Headers are rebuilt for each hop, so a token sent to the hub is not carried along to the
    // next address.
    http::Headers headers;
    if (request.bearer && detail::token_may_go_to(*target, *hub))
      headers.emplace_back("Authorization", http::bearer_value(request.bearer->view()));
    http::Request req("GET", target->href(), std::move(headers));
    auto fetching = http::fetch(std::move(req), options);
    auto res = co_await std::move(fetching);
    if (!res) co_return std::unexpected(TransportError{false, res.error().message});
    bool redirect = detail::is_redirect(res->status);
    auto location = res->header("location");
    // Hops 0 to 9 may be followed, so at most ten redirects and eleven requests; another redirect
    // at hop 10 is the error below. A redirect status without a Location is returned as an
    // ordinary answer.
    if (redirect && location && hop < kMaxRedirects) {
      auto next = detail::resolve_location(*target, *location);
      // Plain http is allowed as a destination, but token_may_go_to then refuses the token.
      if (!next || (next->scheme != "https" && next->scheme != "http"))
        co_return std::unexpected(TransportError{false, "redirect to an unusable address"});
      target = std::move(*next);
      continue;
    }
    if (redirect && location) co_return std::unexpected(TransportError{false, "too many redirects"});
    HubResponse out;
    out.status = static_cast<int>(res->status);
    out.body = std::move(res->body);
    // HubResponse::header compares names exactly, so they are stored in lower case here.
    for (auto& [k, v] : res->headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      out.headers.emplace_back(std::move(name), std::move(v));
    }
    co_return out;
  }
}


}  // namespace korvelith_core::hf
