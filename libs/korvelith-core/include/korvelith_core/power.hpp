#pragma once

// The inference pause: a process-wide flag, and the registry of language-model server
// managers whose processes are stopped (SIGSTOP) while it is set and continued (SIGCONT)
// when it clears. The desktop shell sets it by its battery-and-lid rule.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::power {

// The refusal of model work while paused.
inline constexpr std::string_view PAUSED_TEXT =
    "inference is paused while this computer is on battery with the lid closed";

// What the pause needs of a server manager; implemented by the language-model server
// manager.
class PausableServer {
 public:
  virtual ~PausableServer() = default;
  // Under the manager's state lock, calls `visit` with the running (published) process,
  // then with the starting one, each only when present.
  virtual void for_each_server_process(const std::function<void(const sidecar::ChildHandle&)>& visit) = 0;
};

// Adds a manager (held weakly) after dropping the entries of managers that are gone.
void register_server(const std::shared_ptr<PausableServer>& server);
// Entries in the registry, live or not; for tests and diagnostics.
std::size_t registered_servers();

// Sets or clears the pause and signals every registered manager's processes; false (and
// nothing signalled) when the flag already had that value.
bool set_inference_paused(bool paused);
bool inference_paused();

}  // namespace korvelith_core::power
