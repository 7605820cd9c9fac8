#pragma once

// A llama-server on a generated tiny random-weight model, on a loopback port of its own,
// stopped with the object. Its answers are noise; the protocol around them is real.

#include <korvelith_core/process.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "korvelith_agent/host.hpp"

namespace agent_probe {

class TinyServer {
 public:
  // Starts `llama_server` and waits (up to two minutes) for it to answer /health.
  static std::optional<TinyServer> start(const std::filesystem::path& llama_server, const std::filesystem::path& dir,
                                         std::string* why = nullptr);

  TinyServer(TinyServer&&) noexcept = default;
  TinyServer& operator=(TinyServer&&) noexcept = default;
  ~TinyServer();

  // The chat endpoint ("http://127.0.0.1:<port>/v1"), without tool support.
  korvelith_agent::host::LlmEndpoint endpoint() const;
  std::string log() const;

  static constexpr uint32_t kContext = 8192;

 private:
  TinyServer(korvelith_core::process::Child child, int port, std::filesystem::path log)
      : child_(std::move(child)), port_(port), log_(std::move(log)) {}
  std::optional<korvelith_core::process::Child> child_;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace agent_probe
