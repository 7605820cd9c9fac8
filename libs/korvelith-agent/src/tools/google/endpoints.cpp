/*
 * Decides which addresses the Google tools call: the public hosts, or one replacement base that
 * all six endpoints are built from. from_environment chooses by an environment variable and hands
 * a non-empty value to under, which checks it before appending the paths. A refused value comes
 * back as an error and does not fall back to the public hosts.
 */
#include "korvelith_agent/tools/google/endpoints.hpp"

#include <korvelith_core/decode.hpp>
#include <korvelith_core/url.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace korvelith_agent::tools::google {

GoogleEndpoints GoogleEndpoints::public_google() {
  return GoogleEndpoints{
      "https://accounts.google.com/o/oauth2/v2/auth",
      "https://oauth2.googleapis.com/token",
      "https://openidconnect.googleapis.com/v1/userinfo",
      "https://gmail.googleapis.com/gmail/v1/users/me",
      "https://www.googleapis.com/calendar/v3",
      "https://mail.google.com",
  };
}

std::expected<GoogleEndpoints, std::string> GoogleEndpoints::under(std::string_view base) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("{} {} is refused: {}", kGoogleBaseSetting, korvelith_core::decode::quote(base), why));
  };
  auto url = korvelith_core::url::parse(base);
  if (!url) return refuse(url.error());
  const bool loopback = url->host == "127.0.0.1" || url->host == "[::1]" || url->host == "localhost";
  if (url->scheme != "https" && !(url->scheme == "http" && loopback))
    return refuse("only https, or http to 127.0.0.1, ::1 or localhost");
  if (!url->username.empty() || !url->password.empty()) return refuse("it holds user info");
  if (url->query || url->fragment) return refuse("it holds a query or fragment");
  // Trailing slashes go first, so a base ending in "/x/" gives "/x/token" and not "/x//token".
  std::string b = url->href();
  while (b.ends_with('/')) b.pop_back();
  return GoogleEndpoints{b + "/o/oauth2/v2/auth", b + "/token", b + "/v1/userinfo", b + "/gmail/v1/users/me",
                         b + "/calendar/v3", b};
}

std::expected<GoogleEndpoints, std::string> GoogleEndpoints::from_environment() {
  const char* base = std::getenv(kGoogleBaseSetting);
  if (base == nullptr || *base == '\0') return public_google();
  return under(base);
}

}  // namespace korvelith_agent::tools::google
