/*
 * Stops and continues the processes of registered servers with SIGSTOP and SIGCONT, and keeps the
 * current state in a flag that can be read without a lock. Servers are held weakly, so registering
 * does not keep them alive.
 */
#include "korvelith_core/power.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "korvelith_core/log.hpp"

namespace korvelith_core::power {

namespace {

std::atomic<bool> GATE{false};
// Allocated once and never freed, so it stays usable during static destruction.
std::mutex& SERVERS_MUTEX = *new std::mutex;
std::vector<std::weak_ptr<PausableServer>>& SERVERS = *new std::vector<std::weak_ptr<PausableServer>>;
std::mutex& PAUSE_LOCK = *new std::mutex;

void send(const sidecar::ChildHandle& child, bool pause) {
  if (auto ec = child.signal(pause ? SIGSTOP : SIGCONT))
    log::info("llama-server", "could not {} pid {}: {}", pause ? "stop" : "continue", child.pid(), ec.message());
}

}  // namespace

void register_server(const std::shared_ptr<PausableServer>& server) {
  std::lock_guard l(SERVERS_MUTEX);
  std::erase_if(SERVERS, [](const auto& w) { return w.expired(); });
  SERVERS.push_back(server);
}

std::size_t registered_servers() {
  std::lock_guard l(SERVERS_MUTEX);
  return SERVERS.size();
}

bool set_inference_paused(bool paused) {
  std::lock_guard pause(PAUSE_LOCK);
  // Asking for the state already in force sends no signals and returns false.
  if (GATE.exchange(paused) == paused) return false;
  // Strong references are collected first, so signals go out without SERVERS_MUTEX held.
  // PAUSE_LOCK stays held, so a pause and a resume cannot interleave.
  std::vector<std::shared_ptr<PausableServer>> live;
  {
    std::lock_guard l(SERVERS_MUTEX);
    for (const auto& w : SERVERS)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& server : live)
    server->for_each_server_process([&](const sidecar::ChildHandle& child) { send(child, paused); });
  return true;
}

bool inference_paused() { return GATE.load(); }

}  // namespace korvelith_core::power
