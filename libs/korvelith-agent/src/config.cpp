/*
 * Turns raw configuration fields into the values the agent uses: scan intervals and Google
 * settings. In the intervals, an empty optional means that scanning is off and an error means that
 * the text couldn't be read. The Google addresses all come from api_base when it is set and from
 * the public endpoints otherwise.
 */
#include "korvelith_agent/config.hpp"

#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/tools/google/endpoints.hpp"

namespace korvelith_agent::config {

namespace {

// The one interval rule of the scans: off, or a duration of at least a minute.
std::expected<std::optional<std::chrono::seconds>, std::string> scan_interval(bool enabled, std::string_view every) {
  // A disabled scan returns before its text is parsed, so a malformed interval is not reported
  // while it is off.
  if (!enabled) return std::nullopt;
  const auto text = korvelith_core::utf8::trim_space(every);
  if (text.empty() || text == "0" || korvelith_core::utf8::ascii_lower(text) == "off") return std::nullopt;
  auto secs = scheduler::parse_duration(text);
  if (!secs) return std::unexpected(std::move(secs.error()));
  // A duration beyond what seconds hold is no shorter than the floor either.
  const auto capped = std::min<uint64_t>(*secs, static_cast<uint64_t>(std::chrono::seconds::max().count()));
  // A short interval is raised to kMinScanInterval, not refused, so ten seconds becomes that
  // minimum.
  return std::max(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(capped)), kMinScanInterval);
}

}  // namespace

std::expected<std::optional<std::chrono::seconds>, std::string> ScanConfig::interval() const {
  return scan_interval(enabled, every);
}

std::expected<std::optional<std::chrono::seconds>, std::string> MailConfig::interval() const {
  auto got = scan_interval(enabled, every);
  // The prefix tells the user which setting to correct.
  if (!got) return std::unexpected("[assistant.mail] every: " + got.error());
  return got;
}

namespace {

// An empty string counts as unset, so callers need only one test.
std::optional<std::string> present(const std::optional<std::string>& setting) {
  if (setting && !setting->empty()) return setting;
  return std::nullopt;
}

// The base with every trailing "/" removed.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::optional<std::string> GoogleConfig::client_id() const { return present(client_id_setting); }
std::optional<korvelith_core::SecretString> GoogleConfig::client_secret() const {
  if (!client_secret_setting || client_secret_setting->empty()) return std::nullopt;
  return client_secret_setting;
}

std::string GoogleConfig::gmail_base() const {
  // Trailing slashes go first, so a base ending in "/" doesn't produce "//gmail".
  if (api_base) return trimmed_base(*api_base) + "/gmail/v1/users/me";
  return tools::google::GoogleEndpoints::public_google().gmail_base;
}

std::string GoogleConfig::calendar_base() const {
  if (api_base) return trimmed_base(*api_base) + "/calendar/v3";
  return tools::google::GoogleEndpoints::public_google().calendar_base;
}

// With a custom base no path is added here; the caller appends the page path.
std::string GoogleConfig::gmail_web() const {
  if (api_base) return trimmed_base(*api_base);
  return tools::google::GoogleEndpoints::public_google().gmail_web;
}

std::string GoogleConfig::token_url() const {
  if (api_base) return trimmed_base(*api_base) + "/token";
  return tools::google::GoogleEndpoints::public_google().token;
}

}  // namespace korvelith_agent::config
