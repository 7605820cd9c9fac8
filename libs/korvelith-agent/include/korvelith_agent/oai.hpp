#pragma once

// The assistant's OpenAI-compatible chat client: the records of a conversation, their
// request-body and stored JSON forms, the streamed answer's events and their parsing,
// and first-token log-probabilities.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelith_agent/host.hpp"

namespace korvelith_agent::oai {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

enum class Role { System, User, Assistant, Tool };
enum class ReasoningEffort { None, Low, Medium, High, XHigh };

std::string_view to_string(Role role);
std::string_view to_string(ReasoningEffort effort);
std::expected<Role, std::string> parse_role(const Json& value);
std::expected<ReasoningEffort, std::string> parse_reasoning_effort(const Json& value);

struct ToolSchema {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema of the arguments object

  Json to_wire() const;
  OrderedJson to_json() const;  // stored form: name, description, parameters
  static std::expected<ToolSchema, std::string> from_json(const Json& value);
  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  // An object for parsed argument text, a JSON string for text that did not parse.
  Json arguments = Json::object();

  // Stored form: id, name, arguments (a JSON value, not text).
  OrderedJson to_json() const;
  static std::expected<ToolCall, std::string> from_json(const Json& value);
  // The "arguments" text of the request body.
  std::string wire_arguments() const;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

OrderedJson tool_calls_to_json(const std::optional<std::vector<ToolCall>>& calls);
std::expected<std::optional<std::vector<ToolCall>>, std::string> tool_calls_from_json(const Json& value);

struct Usage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;

  OrderedJson to_json() const;
  static std::expected<Usage, std::string> from_json(const Json& value);
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatMessage {
  Role role = Role::User;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;  // assistant only; never an empty list
  std::optional<std::string> tool_call_id;           // tool only

  static ChatMessage system(std::string content) { return {Role::System, std::move(content), {}, {}}; }
  static ChatMessage user(std::string content) { return {Role::User, std::move(content), {}, {}}; }
  static ChatMessage assistant(std::string content, std::vector<ToolCall> calls);
  static ChatMessage tool(std::string content, std::optional<std::string> call_id) {
    return {Role::Tool, std::move(content), {}, std::move(call_id)};
  }

  Json to_wire() const;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ToolSchema> tools;
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::string> reasoning_strength;

  // The whole streaming request body; `include_usage` adds stream_options.
  Json to_wire(bool include_usage) const;
  // The one-token, non-streaming body that asks for the first token's alternatives.
  Json to_wire_logprobs(uint32_t top) const;
};

// ---- the streamed answer ----

enum class FinishReason { Stop, ToolCalls, Length, Other };

std::optional<FinishReason> parse_finish_reason(const Json& value);

struct StreamEvent {
  struct Delta {
    std::string text;
  };
  struct Thinking {
    std::string text;
  };
  struct Call {
    ToolCall call;
  };
  struct TokenUsage {
    Usage usage;
  };
  struct Done {
    std::optional<FinishReason> finish;
  };
  using Value = std::variant<Delta, Thinking, Call, TokenUsage, Done>;
  Value value;
};

struct LlmError {
  enum class Kind { Request, Http, Stream, ContextExceeded, Cancelled };
  Kind kind = Kind::Request;
  std::string message;  // the description, the body for Http
  uint16_t status = 0;  // Http only

  static LlmError request(std::string m) { return {Kind::Request, std::move(m), 0}; }
  static LlmError http(uint16_t status, std::string body) { return {Kind::Http, std::move(body), status}; }
  static LlmError stream(std::string m) { return {Kind::Stream, std::move(m), 0}; }
  static LlmError context_exceeded(std::string m) { return {Kind::ContextExceeded, std::move(m), 0}; }
  static LlmError cancelled() { return {Kind::Cancelled, {}, 0}; }

  // The owner-facing text.
  std::string display() const;
};

struct ChunkEvents {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<Usage> usage;
  std::optional<FinishReason> finish;
};

// Tool-call fragments by call index, joined once the stream has ended.
class ToolCallAccumulator {
 public:
  void push(uint64_t index, std::optional<std::string_view> id, std::optional<std::string_view> name,
            std::optional<std::string_view> arguments);
  std::vector<ToolCall> finish() &&;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string id, name, arguments;
  };
  std::map<uint64_t, Entry> entries_;
};

// Reads one parsed chunk of the stream; records its tool-call fragments.
std::expected<ChunkEvents, LlmError> parse_chunk(const Json& chunk, ToolCallAccumulator& calls);

// Whether a server's text says the prompt did not fit the context window.
bool is_context_exceeded(std::string_view text);

// ---- first-token log-probabilities ----

struct TokenLogprob {
  std::string token;
  float logprob = 0;
};

// The first token's alternatives in either reply shape (OpenAI or llama.cpp), or none.
std::optional<std::vector<TokenLogprob>> parse_first_token_logprobs(const Json& reply);
// One element of an alternatives array.
std::optional<TokenLogprob> read_token_logprob(const Json& element);

// ---- the model client ----

// What the agent asks of a model endpoint. Every call is independent; calls may overlap.
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // Streams one completion into `events` (the caller's bounded channel; a closed channel
  // counts as a receiver gone). On success the last event sent is Done; on failure no
  // Done is sent and the error is the result. Cancellation is observed while waiting for
  // the server.
  virtual korvelith_core::rt::Task<std::expected<void, LlmError>> stream(host::LlmEndpoint endpoint,
                                                                         ChatRequest request,
                                                                         korvelith_core::Channel<StreamEvent> events,
                                                                         korvelith_core::CancelToken cancel) = 0;

  // The alternatives of the first generated token, as the server lists them (never empty).
  virtual korvelith_core::rt::Task<std::expected<std::vector<TokenLogprob>, LlmError>> first_token_logprobs(
      host::LlmEndpoint endpoint, ChatRequest request, uint32_t top, korvelith_core::CancelToken cancel) = 0;
};

// The OpenAI-compatible client of the agent: posts `{base}/chat/completions` and reads the
// answer as an event stream.
class OpenAiClient : public LlmClient {
 public:
  // No proxy for loopback, a 180 s limit on any wait for bytes from the server, no limit
  // on the whole request (a stream lasts as long as the server keeps sending).
  static std::shared_ptr<OpenAiClient> make_default();

  // Error bodies are kept up to this many bytes; a success body (log-probabilities) up
  // to kMaxReplyBytes.
  static constexpr size_t kMaxErrorBodyBytes = 64u << 10;
  static constexpr size_t kMaxReplyBytes = 8u << 20;

  // Posts `body`; returns once the response head is in, whatever its status.
  korvelith_core::rt::Task<std::expected<korvelith_core::http::BodyStream, LlmError>> post(
      const host::LlmEndpoint& endpoint, const Json& body, korvelith_core::CancelToken cancel);

  korvelith_core::rt::Task<std::expected<void, LlmError>> stream(host::LlmEndpoint endpoint, ChatRequest request,
                                                                 korvelith_core::Channel<StreamEvent> events,
                                                                 korvelith_core::CancelToken cancel) override;
  korvelith_core::rt::Task<std::expected<std::vector<TokenLogprob>, LlmError>> first_token_logprobs(
      host::LlmEndpoint endpoint, ChatRequest request, uint32_t top, korvelith_core::CancelToken cancel) override;

  const korvelith_core::http::Options& options() const { return options_; }

 private:
  korvelith_core::http::Options options_;
};

// `{base}/chat/completions` with every trailing "/" of the base removed.
std::string completions_url(std::string_view base_url);

}  // namespace korvelith_agent::oai
