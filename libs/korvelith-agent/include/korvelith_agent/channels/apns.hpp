#pragma once

// Settings of the push channel to the owner's devices, as `daemon.toml` gives them in
// `[assistant.apns]`.

#include <optional>
#include <string>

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

}  // namespace korvelith_agent::channels::apns
