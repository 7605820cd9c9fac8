#pragma once

// The plugins' shared inner state: the command table, the window host and the table of
// resources (HTTP requests and bodies, file watches) the pages hold by id.

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/plugins/plugins.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

namespace korvelith_lib::plugins {

struct Plugins::State {
  State(AppState& a, Services& s) : app(a), services(s) {}

  // Runs on the blocking pool.
  using SyncHandler = std::function<Reply(State&, PluginCall&)>;
  // Runs on the runtime.
  using AsyncHandler = std::function<korvelith_core::rt::Task<Reply>(std::shared_ptr<State>, std::shared_ptr<PluginCall>)>;
  struct Handler {
    SyncHandler sync;
    AsyncHandler async;
  };

  // A resource a page holds by id; only the window that made it may use or close it.
  struct Resource {
    std::string window;
    std::string_view kind;  // what the object is; a page cannot pass one kind for another
    std::shared_ptr<void> object;
    std::function<void()> close;  // may be empty
  };

  AppState& app;
  Services& services;
  std::unordered_map<std::string, Handler> handlers;

  std::mutex mutex;
  std::shared_ptr<WindowHost> windows;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Resource> resources;

  std::shared_ptr<WindowHost> window_host() {
    std::lock_guard lock(mutex);
    return windows;
  }

  std::uint64_t add_resource(std::string window, std::string_view kind, std::shared_ptr<void> object,
                             std::function<void()> close = {});
  // The resource's object when `window` holds `rid` and it is of that kind.
  std::shared_ptr<void> resource(std::uint64_t rid, std::string_view window, std::string_view kind);
  // T names its kind as T::kKind.
  template <typename T>
  std::uint64_t add(std::string window, std::shared_ptr<T> object, std::function<void()> close = {}) {
    return add_resource(std::move(window), T::kKind, std::move(object), std::move(close));
  }
  template <typename T>
  std::shared_ptr<T> resource_as(std::uint64_t rid, std::string_view window) {
    return std::static_pointer_cast<T>(resource(rid, window, T::kKind));
  }
  // Removes it (running its close) when `window` holds it; false otherwise.
  bool close_resource(std::uint64_t rid, std::string_view window);
  // Closes every resource of one window.
  void close_window(std::string_view window);
  // Closes every resource of every window (at shut-down).
  void close_all();
};

// Reading a plugin command's arguments; errors read as the dispatcher's do.
std::string short_name(std::string_view command);
std::expected<std::string, std::string> string_arg(const PluginCall& call, std::string_view key);
std::optional<std::string> optional_string(const Json& object, std::string_view key);
bool bool_option(const Json& object, std::string_view key, bool fallback = false);
std::expected<std::uint64_t, std::string> rid_arg(const PluginCall& call, std::string_view key = "rid");
const Json& options_of(const PluginCall& call);

void register_fs_and_path(Plugins::State& state);
void register_fs_watch(Plugins::State& state);
void register_http(Plugins::State& state);
void register_desktop(Plugins::State& state);
void register_updater(Plugins::State& state);

}  // namespace korvelith_lib::plugins
