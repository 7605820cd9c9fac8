#pragma once

#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/clock.hpp"
#include "korvelith_search/search.hpp"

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

// What the agent needs of the application that hosts it.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // The chat endpoint of the agent's model, or why no model can be served.
  virtual korvelith_core::rt::Task<std::expected<LlmEndpoint, std::string>> llm_endpoint() = 0;
  // The machine's current time with its local offset.
  virtual clock::LocalTime now() const { return clock::LocalTime::now(); }
  // Shows a notification to the owner; never fails.
  virtual korvelith_core::rt::Task<void> notify(std::string title, std::string body) = 0;
  // The endpoint of the owner's embedding model, made sure to be served, or why it cannot
  // be; none when the owner chose no embedding model.
  virtual korvelith_core::rt::Task<std::optional<std::expected<LlmEndpoint, std::string>>> embedding_endpoint() {
    co_return std::nullopt;
  }
  // A copy of the owner's web search settings, or nothing when the owner has set none.
  virtual std::optional<korvelith_search::SearchConfig> search_config() const { return std::nullopt; }
};

}  // namespace korvelith_agent::host
