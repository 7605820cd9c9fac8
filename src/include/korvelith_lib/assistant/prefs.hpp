#pragma once

// The owner's assistant settings as the web interface pushes them: held in memory only,
// read whole from one JSON object on every push. Every member may be absent (and, but
// for `keep_running`, null); members the reader does not know are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvelith_agent/host.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_lib/ipc/args.hpp"
#include "korvelith_search/search.hpp"

namespace korvelith_lib::assistant {

// A chat or decision model: a local GGUF file, or a model at an OpenAI-compatible
// provider. JSON: an object tagged by `kind` ("llama_cpp" or "remote").
struct ModelChoice {
  struct LlamaCpp {
    std::string path;
    bool operator==(const LlamaCpp&) const = default;
  };
  struct Remote {
    std::string provider_id;  // the owner's connection; also its key's name in the vault
    std::string base_url;     // with or without "/v1"
    std::string model;
    bool requires_key = false;
    korvelith_agent::host::ThinkingDialect thinking = korvelith_agent::host::ThinkingDialect::None;
    bool operator==(const Remote&) const = default;
  };
  std::variant<LlamaCpp, Remote> value;

  const LlamaCpp* local() const { return std::get_if<LlamaCpp>(&value); }
  const Remote* remote() const { return std::get_if<Remote>(&value); }
  // A remote model's name; a local file's stem (the whole path when it has none).
  std::string label() const;
  bool operator==(const ModelChoice&) const = default;
};

// The model of memory and mail vectors, tagged like ModelChoice.
struct EmbeddingChoice {
  struct LlamaCpp {
    std::string path;
    std::optional<std::string> pooling;  // handed to the embedding server
    std::optional<std::uint32_t> ubatch;  // the server's micro-batch; kDefaultUbatch when unset
    bool operator==(const LlamaCpp&) const = default;
  };
  struct Remote {
    std::string base_url;
    std::string model;
    std::optional<std::string> provider_id;  // its vault key goes along when one is stored
    bool operator==(const Remote&) const = default;
  };
  std::variant<LlamaCpp, Remote> value;

  const LlamaCpp* local() const { return std::get_if<LlamaCpp>(&value); }
  const Remote* remote() const { return std::get_if<Remote>(&value); }
  bool operator==(const EmbeddingChoice&) const = default;
};

inline constexpr std::uint32_t kDefaultUbatch = 2048;

// The file stem of a model path as text (invalid UTF-8 replaced); the whole path when it
// has no stem.
std::string file_stem_label(const std::string& path);

struct AssistantPrefs {
  std::optional<ModelChoice> model;
  std::optional<EmbeddingChoice> embedding;
  std::optional<ModelChoice> decision;
  std::optional<bool> decision_screen;
  std::optional<std::string> heartbeat_every;
  std::optional<std::string> active_hours;
  std::optional<std::uint32_t> max_iterations;
  std::optional<bool> may_request_writes;
  std::optional<korvelith_agent::oai::ReasoningEffort> reasoning_effort;
  std::optional<bool> enable_thinking;
  bool keep_running = false;  // null is refused: it is never left unset
  std::optional<std::vector<std::string>> roots;
  std::optional<korvelith_search::SearchConfig> search;
  std::optional<bool> orders;
  std::optional<bool> follow_ups;
  std::optional<bool> mail;
  std::optional<std::uint64_t> mail_limit;
  std::optional<bool> mac_calendar;
  std::optional<std::vector<std::string>> mcp_servers;

  bool operator==(const AssistantPrefs&) const = default;
};

}  // namespace korvelith_lib::assistant

namespace korvelith_lib::ipc {

template <>
struct Decode<assistant::ModelChoice> {
  static std::expected<assistant::ModelChoice, std::string> from(const Json& value);
};

template <>
struct Decode<assistant::EmbeddingChoice> {
  static std::expected<assistant::EmbeddingChoice, std::string> from(const Json& value);
};

template <>
struct Decode<assistant::AssistantPrefs> {
  static std::expected<assistant::AssistantPrefs, std::string> from(const Json& value);
};

}  // namespace korvelith_lib::ipc
