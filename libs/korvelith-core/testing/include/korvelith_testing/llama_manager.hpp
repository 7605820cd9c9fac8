#pragma once

// What tests of the language-model server manager reach that the system never does: its
// state, the sending side of its progress broadcast, the locked part of a start, and the
// start's time limits.

#include "korvelith_core/llama.hpp"

namespace korvelith_core::llama {

struct LlamaServerTestAccess {
  static const std::shared_ptr<SharedState>& state(const LlamaServer& server) { return server.state_; }
  // The one stream's sending side; the start sequence is its only sender otherwise.
  static Broadcast<LoadProgress> progress(const LlamaServer& server) { return server.progress_; }
  static auto begin_start(LlamaServer& server, std::string model, std::uint64_t epoch, process::Command command,
                          std::shared_ptr<sidecar::SidecarLife> life) {
    return server.begin_start(std::move(model), epoch, std::move(command), std::move(life));
  }
  // For slow servers; set before the first start.
  static void set_start_limits(LlamaServer& server, StartLimits limits) { server.start_limits_ = limits; }
};

}  // namespace korvelith_core::llama
