#pragma once

// The push channel to the owner's devices: its settings, as `daemon.toml` gives them in
// `[assistant.apns]`, and the notifications it sends.

#include <korvelith_core/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/channels/devices.hpp"
#include "korvelith_agent/state/approvals.hpp"

namespace korvelith_agent::channels::apns {

// Push is on only when key_id, team_id and topic are all set and a signing key is found
// (from key_file, else from the assistant's secret store).
struct ApnsConfig {
  std::optional<std::string> key_file;  // path of the push service's signing key
  std::optional<std::string> key_id;
  std::optional<std::string> team_id;
  std::optional<std::string> topic;
  std::optional<std::string> api_base;  // the push service's base address, when not the default
  bool operator==(const ApnsConfig&) const = default;
};

// ---- push payloads ----

// What a push is about: which device preference admits it, its push type and priority.
enum class PushKind { Approval, Notice, Reply, Resolved };
bool admits(const devices::DevicePrefs& prefs, PushKind kind);
std::string_view push_type(PushKind kind);  // "alert", or "background" for Resolved
std::string_view priority(PushKind kind);   // "10", or "5" for Resolved

// One prepared notification.
struct Push {
  std::optional<std::string> collapse_id;  // the approval's id on an approval request
  korvelith_core::json::Json payload;      // "aps" and "korvelith"
  PushKind kind = PushKind::Notice;
};

// The notification of a message to the owner: an approval request when it carries one,
// else a reply when it has no title, else a notice.
Push payload_for(std::string_view daemon_id, const Outbound& message);
// The silent update that an approval was decided or expired.
Push resolved_payload(std::string_view daemon_id, std::string_view approval_id, approvals::Outcome outcome);
// At most 1000 characters; a longer text is cut to 1000 and "…" added.
std::string clip(std::string_view text);

}  // namespace korvelith_agent::channels::apns
