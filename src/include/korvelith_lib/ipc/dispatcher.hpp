#pragma once

// The single entry point for the app's own commands. A transport (the web views, the
// loopback bridge, korvelithctl, a test) hands it an invocation: a name, a JSON object of
// camelCase arguments, the calling window's label and a one-shot reply handle. The
// dispatcher recognises the name, reads the declared arguments and runs the body on the
// thread the command table names; exactly one reply goes back through the handle.
//
// Every listed command starts with a body that answers "command `name` is not built yet".
// An area installs its real bodies with handle(), before the dispatcher serves its first
// call:
//
//   d.handle("llama_load",
//            [](ipc::Call& call, std::shared_ptr<LlamaServer> server, std::string path,
//               std::optional<std::uint32_t> n_ctx) -> rt::Task<std::expected<LoadResult, Error>> {
//              ...
//            },
//            ipc::state<LlamaServer>("server"), ipc::arg<std::string>("path"),
//            ipc::opt<std::uint32_t>("nCtx"));
//
// A body whose result is an rt::Task runs on the runtime; any other body runs at once on
// the calling thread. The table's split must agree, or handle() throws.

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/args.hpp"
#include "korvelith_lib/ipc/command_table.hpp"
#include "korvelith_lib/ipc/reply.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace korvelith_lib::ipc {

// The one reply of one invocation. Move-only; the first send() is delivered and later
// ones are ignored. A handle dropped without a reply answers with an error, so a page's
// call never hangs on a lost reply.
class ReplyHandle {
 public:
  using Sender = std::function<void(Reply)>;

  ReplyHandle() = default;
  explicit ReplyHandle(Sender sender, std::string command = {})
      : sender_(std::move(sender)), command_(std::move(command)) {}
  ReplyHandle(ReplyHandle&& other) noexcept { *this = std::move(other); }
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  void send(Reply reply);
  bool sent() const { return !sender_; }

 private:
  Sender sender_;
  std::string command_;
};

struct Invocation {
  std::string command;
  // The page's arguments: an object (null is read as no arguments).
  Json args = Json::object();
  // The label of the calling window ("main", "indicator", "meeting-prompt").
  std::string window = "main";
  // How this transport turns a channel argument into a channel; empty when it has none.
  ChannelOpener open_channel;
  ReplyHandle reply;
};

// What a running command sees of its invocation.
struct Call {
  std::string command;
  Json args;
  std::string window;
  AppState& app;
  ChannelOpener open_channel;

  Events& events() { return app.events(); }
};

// Zeroes the string argument `key` in the call's own arguments once a command has taken
// its secret from them; the transport's copies are out of reach.
void wipe_argument(Call& call, std::string_view key);

namespace detail {

template <typename T>
struct is_task : std::false_type {};
template <typename T>
struct is_task<korvelith_core::rt::Task<T>> : std::true_type {
  using result = T;
};

const Json* find_key(const Json& args, std::string_view key);

template <typename T>
std::optional<std::string> read(Call& call, const RequiredArg<T>& p, std::optional<T>& out) {
  const Json* v = find_key(call.args, p.key);
  if (!v) return invalid_args_text(p.key, call.command, missing_key_text(call.command, p.key));
  if constexpr (std::is_same_v<T, Json>) {
    out = *v;
    return std::nullopt;
  } else {
    // Null for a required argument is a value of the wrong type.
    auto decoded = Decode<T>::from(*v);
    if (!decoded) return invalid_args_text(p.key, call.command, decoded.error());
    out = std::move(*decoded);
    return std::nullopt;
  }
}

template <typename T>
std::optional<std::string> read(Call& call, const OptionalArg<T>& p,
                                std::optional<std::optional<T>>& out) {
  const Json* v = find_key(call.args, p.key);
  if (!v || v->is_null()) {
    out.emplace(std::nullopt);
    return std::nullopt;
  }
  auto decoded = Decode<T>::from(*v);
  if (!decoded) return invalid_args_text(p.key, call.command, decoded.error());
  out.emplace(std::move(*decoded));
  return std::nullopt;
}

template <typename T>
std::optional<std::string> read(Call& call, const StateArg<T>& p,
                                std::optional<std::shared_ptr<T>>& out) {
  auto s = call.app.template state<T>();
  if (!s) return state_not_managed_text(p.field, call.command);
  out = std::move(s);
  return std::nullopt;
}

std::optional<std::string> read(Call& call, const ChannelArg& p, std::optional<Channel>& out);

template <typename... P, std::size_t... I>
std::optional<std::string> read_all(Call& call, const std::tuple<P...>& params,
                                    std::tuple<std::optional<typename P::type>...>& values,
                                    std::index_sequence<I...>) {
  std::optional<std::string> error;
  // In declaration order; the first failure stops the rest.
  ((error ? void() : void(error = read(call, std::get<I>(params), std::get<I>(values)))), ...);
  return error;
}

template <typename F, typename... P>
auto invoke_body(F& body, Call& call, std::tuple<std::optional<typename P::type>...>& values) {
  return std::apply([&](auto&... v) { return body(call, std::move(*v)...); }, values);
}

template <typename F, typename... P>
Reply run_main(F& body, const std::tuple<P...>& params, Call& call) {
  std::tuple<std::optional<typename P::type>...> values;
  if (auto error = read_all(call, params, values, std::index_sequence_for<P...>{}))
    return std::unexpected(std::move(*error));
  using R = decltype(invoke_body<F, P...>(body, call, values));
  if constexpr (std::is_void_v<R>) {
    invoke_body<F, P...>(body, call, values);
    return Json(nullptr);
  } else {
    return to_reply(invoke_body<F, P...>(body, call, values));
  }
}

// Everything the task needs is held in its own frame: the body, the parameter list and
// the call, so nothing depends on the dispatcher's entry staying put.
template <typename F, typename... P>
korvelith_core::rt::Task<Reply> run_async(F body, std::tuple<P...> params, std::shared_ptr<Call> call) {
  std::tuple<std::optional<typename P::type>...> values;
  if (auto error = read_all(*call, params, values, std::index_sequence_for<P...>{}))
    co_return std::unexpected(std::move(*error));
  auto task = invoke_body<F, P...>(body, *call, values);
  using V = typename is_task<decltype(task)>::result;
  if constexpr (std::is_void_v<V>) {
    co_await std::move(task);
    co_return Json(nullptr);
  } else {
    co_return to_reply(co_await std::move(task));
  }
}

}  // namespace detail

class Dispatcher {
 public:
  using MainBody = std::function<Reply(Call&)>;
  using AsyncBody = std::function<korvelith_core::rt::Task<Reply>(std::shared_ptr<Call>)>;

  explicit Dispatcher(AppState& app);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the body of a listed command (see the top of this file). Throws
  // std::logic_error for a name that is not in the table, a body on the wrong thread, or
  // a second body for one command.
  template <typename F, typename... P>
  void handle(std::string_view name, F body, P... params) {
    const CommandSpec& spec = spec_for(name);
    using R = std::invoke_result_t<F&, Call&, typename P::type...>;
    if constexpr (detail::is_task<R>::value) {
      require_runs(spec, Runs::Async);
      install_async(spec, [body = std::move(body), params = std::make_tuple(params...)](
                              std::shared_ptr<Call> call) {
        return detail::run_async(body, params, std::move(call));
      });
    } else {
      require_runs(spec, Runs::Main);
      install_main(spec, [body = std::move(body), params = std::make_tuple(params...)](Call& call) mutable {
        return detail::run_main(body, params, call);
      });
    }
  }

  // As handle(), but over a body already installed: for tests that need a command to
  // behave in a set way inside a full core.
  template <typename F, typename... P>
  void replace(std::string_view name, F body, P... params) {
    replacing_ = true;
    try {
      handle(name, std::move(body), std::move(params)...);
    } catch (...) {
      replacing_ = false;
      throw;
    }
    replacing_ = false;
  }

  // How main-thread commands reach the main thread from a transport that calls from
  // elsewhere (the loopback bridge). Without it (korvelithctl, tests) they run on the
  // thread that calls dispatch_invoke. Set before the first call.
  struct MainThread {
    std::function<bool()> is_current;                  // true on the main thread
    std::function<void(std::function<void()>)> post;   // runs a job on the main loop, in order
  };
  void set_main_thread(MainThread main_thread) { main_thread_ = std::move(main_thread); }

  // True when the name is a command: the invocation has been consumed, and a main-thread
  // command has run and replied or an asynchronous one has been started on the runtime.
  // False for any other name, with the invocation and its reply handle untouched (the
  // transport answers not_found_text()).
  bool dispatch_invoke(Invocation&& invocation);

  // Runs one invocation to its reply, waiting for an asynchronous command. For callers
  // off the runtime (korvelithctl, tests); an unknown name gives not_found_text().
  Reply call_blocking(std::string_view command, Json args = Json::object(),
                      std::string window = "main", ChannelOpener open_channel = {});

  // True once a real body is installed for the listed command `name`.
  bool is_built(std::string_view name) const;

  AppState& app() { return app_; }

 private:
  struct Entry {
    bool built = false;
    MainBody main;
    AsyncBody async;
  };

  const CommandSpec& spec_for(std::string_view name) const;
  static void require_runs(const CommandSpec& spec, Runs runs);
  void require_unbuilt(const CommandSpec& spec) const;
  void install_main(const CommandSpec& spec, MainBody body);
  void install_async(const CommandSpec& spec, AsyncBody body);

  AppState& app_;
  MainThread main_thread_;
  bool replacing_ = false;
  std::vector<Entry> entries_;  // by position in command_table()
};

}  // namespace korvelith_lib::ipc
