#pragma once

// The assistant's whole configuration, filled by the host from the owner's preferences
// and handed to the agent when it opens.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <korvelith_core/json.hpp>
#include <korvelith_core/secret.hpp>

#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/scheduler/heartbeat.hpp"

namespace korvelith_agent::config {

// Scans are never more often than this.
inline constexpr std::chrono::seconds kMinScanInterval{60};

// A background scan's interval and switch.
struct ScanConfig {
  std::string every = "5m";  // a duration, or "off"
  bool enabled = true;

  // None when the scan is off ("off" in any case, "0", blank, or the switch off); else
  // the duration, at least a minute, or the duration reader's message.
  std::expected<std::optional<std::chrono::seconds>, std::string> interval() const;
};

// The mail index's scan: its interval only switches indexing on or off.
struct MailConfig {
  std::string every = "5m";
  uint64_t limit = 3000;  // newest messages kept per account
  bool enabled = true;

  // As `ScanConfig::interval`, a fault reading "[assistant.mail] every: {reason}".
  std::expected<std::optional<std::chrono::seconds>, std::string> interval() const;
};

struct SearchSettings {
  std::vector<std::string> engines;  // empty: the search component's default list
  std::optional<std::string> searxng_url;
  bool enabled = true;
};

struct McpConfig {
  std::vector<korvelith_core::json::Json> servers;  // tool-server entries
};

// Empty fields take the built-in values.
// The assistant's OAuth client and Google endpoints. The library knows no client of its
// own: the host fills one in. `api_base` replaces every Google endpoint (a local server in
// tests); set but empty, the bare paths are used, so a refused base never falls back to
// Google's hosts.
struct GoogleConfig {
  std::optional<std::string> client_id_setting;
  std::optional<korvelith_core::SecretString> client_secret_setting;  // wiped with every copy
  std::optional<std::string> api_base;

  // The setting when it is present and not empty.
  std::optional<std::string> client_id() const;
  std::optional<korvelith_core::SecretString> client_secret() const;
  std::string gmail_base() const;
  std::string calendar_base() const;
  std::string token_url() const;
  // The Gmail web app the mail cards link to, no trailing "/".
  std::string gmail_web() const;
};

struct ApnsConfig {
  std::optional<std::string> key_id;
  std::optional<std::string> team_id;
  std::optional<std::string> topic;
  std::optional<std::string> key_file;
  std::optional<std::string> api_base;
};

struct MemoryConfig {
  std::optional<std::string> embedding_model;
  std::optional<std::string> embedding_base_url;
  std::optional<std::string> embedding_key;
  std::optional<std::string> pooling;
  uint32_t batch_size = 2048;  // texts per embedding request
  bool enabled = true;
};

// `AssistantConfig{}` is the default configuration.
struct AssistantConfig {
  SearchSettings search;
  scheduler::HeartbeatConfig heartbeat;
  McpConfig mcp;
  ScanConfig orders;
  ScanConfig follow_ups;
  MailConfig mail;
  std::optional<std::string> model;  // the chat model's label, for the status
  GoogleConfig google;
  ApnsConfig apns;
  MemoryConfig memory;
  uint32_t max_pending_writes = 3;  // approvals one unattended run may queue
  bool may_request_writes = false;  // heartbeat and job runs may queue approvals
  uint32_t max_iterations = 8;      // iterations with tools per run; 0 counts as 1
  bool decision_screen = false;
  std::optional<bool> enable_thinking;
  std::optional<oai::ReasoningEffort> reasoning_effort;
};

}  // namespace korvelith_agent::config
