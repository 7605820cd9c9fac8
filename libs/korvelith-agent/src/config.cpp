#include "korvelith_agent/config.hpp"

#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/tools/workspace.hpp"

namespace korvelith_agent::config {

namespace {

// The one interval rule of the scans: off, or a duration of at least a minute.
std::expected<std::optional<std::chrono::seconds>, std::string> scan_interval(bool enabled, std::string_view every) {
  if (!enabled) return std::nullopt;
  const auto text = tools::workspace::trim_space(every);
  if (text.empty() || text == "0" || korvelith_core::utf8::ascii_lower(text) == "off") return std::nullopt;
  auto secs = scheduler::parse_duration(text);
  if (!secs) return std::unexpected(std::move(secs.error()));
  // A duration beyond what seconds hold is no shorter than the floor either.
  const auto capped = std::min<uint64_t>(*secs, static_cast<uint64_t>(std::chrono::seconds::max().count()));
  return std::max(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(capped)), kMinScanInterval);
}

}  // namespace

std::expected<std::optional<std::chrono::seconds>, std::string> ScanConfig::interval() const {
  return scan_interval(enabled, every);
}

std::expected<std::optional<std::chrono::seconds>, std::string> MailConfig::interval() const {
  auto got = scan_interval(enabled, every);
  if (!got) return std::unexpected("[assistant.mail] every: " + got.error());
  return got;
}

}  // namespace korvelith_agent::config
