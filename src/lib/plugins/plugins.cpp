/*
 * Runs plugin commands for the pages and keeps the table of resources they hold by id. A call
 * enters through invoke, which checks the window's grant, looks up the handler and runs it on the
 * blocking pool or the runtime; the reply comes back through the Done callback, or as
 * call_blocking's return value. Handlers share one State, whose mutex guards the window host and
 * the resource table. Close callbacks run after that mutex is released, since some of them wait
 * for a thread.
 */
#include "korvelith_lib/plugins/plugins.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/capabilities.hpp"
#include "impl.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace korvelith_lib::plugins {

namespace rt = korvelith_core::rt;

bool is_plugin_command(std::string_view name) { return name.starts_with(kPrefix); }

// "plugin:updater|check" gives "check", the name the error texts use; a command without a bar
// comes back whole.
std::string short_name(std::string_view command) {
  auto bar = command.find('|');
  return std::string(bar == std::string_view::npos ? command : command.substr(bar + 1));
}

std::expected<std::string, std::string> string_arg(const PluginCall& call, std::string_view key) {
  std::string name = short_name(call.command);
  auto it = call.args.find(key);
  if (it == call.args.end()) return std::unexpected(ipc::invalid_args_text(key, name, ipc::missing_key_text(name, key)));
  if (!it->is_string()) return std::unexpected(ipc::invalid_args_text(key, name, ipc::invalid_type(*it, "a string")));
  return it->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_option(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Takes just a number held as unsigned: 7 parsed from JSON text passes, while -1, 7.0 and "7" are
// refused. 0 passes here but finds no resource, as ids start at 1.
std::expected<std::uint64_t, std::string> rid_arg(const PluginCall& call, std::string_view key) {
  std::string name = short_name(call.command);
  auto it = call.args.find(key);
  if (it == call.args.end()) return std::unexpected(ipc::invalid_args_text(key, name, ipc::missing_key_text(name, key)));
  if (!it->is_number_unsigned())
    return std::unexpected(ipc::invalid_args_text(key, name, ipc::invalid_type(*it, "a resource id")));
  return it->get<std::uint64_t>();
}

// The reference points into `call` or at one shared empty object, so it must not be kept longer
// than the call.
const Json& options_of(const PluginCall& call) {
  static const Json empty = Json::object();
  auto it = call.args.find("options");
  return it != call.args.end() && it->is_object() ? *it : empty;
}

std::uint64_t Plugins::State::add_resource(std::string window, std::string_view kind, std::shared_ptr<void> object,
                                           std::function<void()> close) {
  std::lock_guard lock(mutex);
  // Ids count up and are not reused after a close, so a stale id cannot reach a newer resource.
  auto rid = next_rid++;
  resources.emplace(rid, Resource{std::move(window), kind, std::move(object), std::move(close)});
  return rid;
}

// An unknown id, another window's id and a wrong kind all give null, so the caller cannot tell
// them apart. resource_as relies on the kind check for its cast. The returned pointer keeps the
// object alive even if the resource is closed meanwhile.
std::shared_ptr<void> Plugins::State::resource(std::uint64_t rid, std::string_view window, std::string_view kind) {
  std::lock_guard lock(mutex);
  auto it = resources.find(rid);
  if (it == resources.end() || it->second.window != window || it->second.kind != kind) return nullptr;
  return it->second.object;
}

bool Plugins::State::close_resource(std::uint64_t rid, std::string_view window) {
  Resource gone;
  {
    std::lock_guard lock(mutex);
    auto it = resources.find(rid);
    if (it == resources.end() || it->second.window != window) return false;
    // Taken out under the lock, so when two closes race for one id, one runs the callback and the
    // other returns false.
    gone = std::move(it->second);
    resources.erase(it);
  }
  if (gone.close) gone.close();
  return true;
}

void Plugins::State::close_window(std::string_view window) {
  std::vector<Resource> gone;
  {
    std::lock_guard lock(mutex);
    for (auto it = resources.begin(); it != resources.end();) {
      if (it->second.window == window) {
        gone.push_back(std::move(it->second));
        it = resources.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  // Out of the table at once, so nothing reaches them any more; ended on the pool, as
  // ending a watch waits for its thread and this runs on the main thread.
  boost::asio::post(rt::blocking_pool(), [gone = std::move(gone)]() mutable {
    for (auto& r : gone)
      if (r.close) r.close();
  });
}

// Runs the callbacks on the calling thread, so ~Plugins goes on only once they have returned.
void Plugins::State::close_all() {
  std::map<std::uint64_t, Resource> all;
  {
    std::lock_guard lock(mutex);
    all.swap(resources);
  }
  for (auto& [rid, r] : all)
    if (r.close) r.close();
}

Plugins::Plugins(AppState& app, Services services)
    : app_(app), services_(std::move(services)), state_(std::make_shared<State>(app_, services_)) {
  register_fs_and_path(*state_);
  register_fs_watch(*state_);
  register_http(*state_);
  register_desktop(*state_);
  register_updater(*state_);
  state_->handlers["plugin:resources|close"].sync = [](State& s, PluginCall& call) -> Reply {
    auto rid = rid_arg(call);
    if (!rid) return std::unexpected(rid.error());
    // The result is dropped: closing an unknown or already closed id still replies null.
    s.close_resource(*rid, call.window);
    return Json(nullptr);
  };
}

Plugins::~Plugins() { state_->close_all(); }

void Plugins::close_window(std::string_view window) { state_->close_window(window); }

void Plugins::set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(state_->mutex);
  state_->windows = std::move(host);
}

void Plugins::invoke(PluginCall call, Done done) {
  // The grant comes before the lookup, so a window without it gets the refusal even for a command
  // that has no handler. These early errors call `done` on the caller's thread, before invoke
  // returns.
  if (!capabilities::plugin_granted(call.window, call.command)) {
    done(std::unexpected(capabilities::refused_text(call.command)));
    return;
  }
  auto it = state_->handlers.find(call.command);
  if (it == state_->handlers.end()) {
    done(std::unexpected(ipc::not_built_text(call.command)));
    return;
  }
  if (call.args.is_null()) call.args = Json::object();
  if (!call.args.is_object()) {
    done(std::unexpected(fmt::format("invalid args for command `{}`: expected an object", short_name(call.command))));
    return;
  }
  auto held = std::make_shared<PluginCall>(std::move(call));
  auto reply = std::make_shared<Done>(std::move(done));
  const State::Handler& handler = it->second;
  if (handler.sync) {
    boost::asio::post(rt::blocking_pool(), [state = state_, sync = handler.sync, held, reply] {
      Reply r;
      try {
        r = sync(*state, *held);
      } catch (const std::exception& e) {
        korvelith_core::log::info("plugins", "{} failed: {}", held->command, e.what());
        r = std::unexpected(fmt::format("command `{}` failed: {}", held->command, e.what()));
      }
      (*reply)(std::move(r));
    });
    return;
  }
  // Captures nothing on purpose: a coroutine lambda's captures live in the lambda object, which is
  // gone once invoke returns, while its parameters are kept in the coroutine's own frame.
  auto task = [](State::AsyncHandler body, std::shared_ptr<State> state, std::shared_ptr<PluginCall> call,
                 std::shared_ptr<Done> reply) -> rt::Task<void> {
    std::optional<Reply> r;
    std::string failure;
    try {
      r = co_await body(state, call);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Still empty means the body threw; a handler's own error is already a Reply in `r` and passes
    // through unchanged.
    if (!r) r = std::unexpected(fmt::format("command `{}` failed: {}", call->command, failure));
    (*reply)(std::move(*r));
  };
  rt::spawn(held->command, task(handler.async, state_, held, reply));
}

Reply Plugins::call_blocking(PluginCall call) {
  // Shared because the callback is stored as a copyable function and a promise can only be moved.
  // The calling thread is held until the handler replies, so it must not be one the handler needs
  // in order to run.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke(std::move(call), [promise](Reply r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace korvelith_lib::plugins
