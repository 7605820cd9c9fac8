#pragma once

#include <korvelith_core/secret.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::host {

// How an endpoint is told to think.
enum class ThinkingDialect { None, EnableThinking, ReasoningEffort, ReasoningStrength };

std::string_view to_string(ThinkingDialect dialect);
std::expected<ThinkingDialect, std::string> parse_thinking_dialect(std::string_view text);

// A chat, embedding or decision endpoint as the host hands it out.
struct LlmEndpoint {
  std::string base_url;                          // e.g. http://127.0.0.1:8080/v1
  std::optional<korvelith_core::SecretString> key;  // sent as a bearer token when present, even empty
  std::string model;
  std::optional<uint32_t> context_size;          // tokens; absent when the host does not know
  bool supports_tools = false;
  ThinkingDialect thinking = ThinkingDialect::None;
};

}  // namespace korvelith_agent::host
