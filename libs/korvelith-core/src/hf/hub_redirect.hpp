#pragma once

// Following a hub answer's redirect by hand, so the owner's token goes only to the hub's
// own https origin and never to a host (or port) the hub sends the client on to.

#include <optional>
#include <string_view>

#include "korvelith_core/url.hpp"

namespace korvelith_core::hf::detail {

// The address a Location header points to, read against the address it answered.
std::optional<url::Url> resolve_location(const url::Url& from, std::string_view location);

bool same_origin(const url::Url& a, const url::Url& b);

// Whether a request to `target` may carry the token of the hub at `hub`.
inline bool token_may_go_to(const url::Url& target, const url::Url& hub) {
  return target.scheme == "https" && same_origin(target, hub);
}

inline bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

inline constexpr int kMaxRedirects = 10;

}  // namespace korvelith_core::hf::detail
