/*
 * Turns a llama-server executable into a running server or a reason for failure, and describes the
 * running one as a chat endpoint whose context size matches the one it was started with.
 */
#include "tiny_server.hpp"

namespace agent_probe {

namespace fs = std::filesystem;

std::optional<TinyServer> TinyServer::start(const fs::path& llama_server, std::string* why) {
  if (!fs::exists(llama_server)) {
    if (why) *why = "no llama-server at " + llama_server.string();
    return std::nullopt;
  }
  korvelith_testing::TinyLlamaServer::Options options;
  options.executable = llama_server;
  options.context = kContext;
  // With end-of-sequence ignored, a reply runs on to the default cap of 24 tokens instead of
  // ending wherever the random weights pick an end token.
  options.extra = {"-n", "24", "--ignore-eos",
                   // The model says 512; the assistant's system prompt alone is longer in bytes.
                   "--override-kv", "llama.context_length=int:" + std::to_string(kContext)};
  auto server = std::make_unique<korvelith_testing::TinyLlamaServer>(std::move(options));
  if (!server->healthy()) {
    // The log is copied out before the return, which destroys `server`.
    if (why) *why = "llama-server did not turn healthy; its log:\n" + server->log();
    return std::nullopt;
  }
  return TinyServer(std::move(server));
}

korvelith_agent::host::LlmEndpoint TinyServer::endpoint() const {
  korvelith_agent::host::LlmEndpoint e;
  e.base_url = server_->base() + "/v1";
  e.model = "tiny";
  e.context_size = kContext;
  e.supports_tools = false;
  return e;
}

}  // namespace agent_probe
