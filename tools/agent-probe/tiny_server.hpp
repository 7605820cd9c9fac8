#pragma once

// A llama-server on a generated tiny random-weight model, on a loopback port of its own,
// stopped with the object. Its answers are noise; the protocol around them is real. It is
// the tests' one tiny-server starter, sized for the assistant's long system prompt.

#include <korvelith_testing/llama_server.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvelith_agent/host.hpp"

namespace agent_probe {

class TinyServer {
 public:
  // Starts `llama_server` and waits (generously) for it to answer /health.
  static std::optional<TinyServer> start(const std::filesystem::path& llama_server, std::string* why = nullptr);

  // The chat endpoint ("http://127.0.0.1:<port>/v1"), without tool support.
  korvelith_agent::host::LlmEndpoint endpoint() const;
  std::string log() const { return server_->log(); }

  static constexpr uint32_t kContext = 8192;

 private:
  explicit TinyServer(std::unique_ptr<korvelith_testing::TinyLlamaServer> server) : server_(std::move(server)) {}
  std::unique_ptr<korvelith_testing::TinyLlamaServer> server_;
};

}  // namespace agent_probe
