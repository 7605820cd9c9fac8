/*
 * Runs the daemon inside the calling process: it creates the shared state, binds the listeners,
 * spawns one serving coroutine for each, and takes it all down again. Both start functions end in
 * launch, which hands a half-built Embedded to bring_up and, if that fails, undoes the work much
 * as stop does. bring_up puts the store, assistant and TLS pin on the state before the first
 * listener is served. A ServerTask links each serving coroutine to stop, which waits on its done
 * channel and, once the grace is used up, fires its abort signal.
 */
#include "korvelithd/embed.hpp"

#include "korvelithd/proxy.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <korvelith_agent/agent.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <array>

#include "korvelithd/assistant/push.hpp"
#include "korvelithd/pull.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/server.hpp"
#include "korvelithd/sync/sync_store.hpp"

namespace korvelithd::embed {

namespace rt = korvelith_core::rt;
using tcp = asio::ip::tcp;
using boost::system::error_code;

config::Command embedded_command() { return config::Command::build().without_env(); }

std::expected<config::Cli, std::string> embedded_cli(const std::filesystem::path& models_dir) {
  // The lossy text is only what the parser sees. launch gives AppState::create the untouched path
  // from the options, so a folder name that is not valid UTF-8 does not depend on this conversion.
  const std::array<std::string, 3> args = {"korvelithd", "--models-dir",
                                           korvelith_core::utf8::lossy(models_dir.native())};
  auto cli = embedded_command().parse(args);
  if (!cli) return std::unexpected(cli.error().text);
  return std::move(*cli);
}

bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

namespace {

std::string where(const asio::ip::address& ip, std::uint16_t port) { return ip.to_string() + ":" + std::to_string(port); }

// Binds and listens; the error of the step that failed.
std::expected<tcp::acceptor, error_code> listen_on(const asio::ip::address& ip, std::uint16_t port) {
  tcp::acceptor acceptor(rt::io());
  tcp::endpoint endpoint(ip, port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  // A port a stopped instance used is bound again at once, despite connections of it in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

// Looks for the first port that no requested address reports as in use, so that the listeners
// share one number. With ports 8000 to 8002 and 8000 taken on the second address, the listener
// already opened on the first is dropped and both are tried again on 8001.
std::expected<Binding, std::string> bind_addresses(const std::vector<asio::ip::address>& addresses, PortRange ports) {
  // Survives to the end only when first is greater than last: the loop runs out only through ports
  // in use, and each of those replaces this text.
  std::string last_error = "no port to try";
  // The counter is wider than a port on purpose. With last at 65535 a 16-bit counter would wrap to
  // 0 and the loop would not end.
  for (std::uint32_t port = ports.first; port <= ports.last; ++port) {
    Binding binding;
    bool in_use = false;
    for (const auto& ip : addresses) {
      auto bound = listen_on(ip, static_cast<std::uint16_t>(port));
      if (bound) {
        binding.listeners.push_back(std::move(*bound));
        continue;
      }
      if (bound.error() == asio::error::address_in_use) {
        last_error = where(ip, static_cast<std::uint16_t>(port)) + " is in use";
        in_use = true;
        break;
      }
      // Another port would not cure this kind of error, so the search stops trying here. On
      // loopback it fails the start; on another address, say one whose interface is gone, it is
      // recorded as skipped and the rest go on.
      if (is_loopback(ip)) return std::unexpected("bind " + where(ip, static_cast<std::uint16_t>(port)) + ": " + bound.error().message());
      binding.skipped.emplace_back(ip, bound.error().message());
    }
    if (in_use) continue;  // the listeners of this port close with `binding`
    // Reached when each address was skipped, and also when the address list was empty to begin
    // with.
    if (binding.listeners.empty()) return std::unexpected(std::string("none of the addresses could be bound"));
    return binding;
  }
  return std::unexpected(last_error);
}

// Held by shared_ptr because three places need it: handles_, the completion handler, and the abort
// that stop posts. The last two may still run after handles_ has been cleared.
struct Embedded::ServerTask {
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt::io());
  asio::cancellation_signal abort;  // emitted on `strand` only
  // Used as a flag: the completion handler closes it instead of sending a value, and that ends the
  // recv in stop.
  korvelith_core::Channel<char> done{1};
};

Embedded::Embedded(Embedded&&) noexcept = default;
Embedded& Embedded::operator=(Embedded&&) noexcept = default;
Embedded::~Embedded() = default;

rt::Task<std::expected<Embedded, std::string>> Embedded::start(EmbedOptions options,
                                                              std::shared_ptr<state::LlamaServer> chat,
                                                              std::shared_ptr<state::EmbedServers> embed,
                                                              std::shared_ptr<korvelith_agent::agent::Agent> agent) {
  auto cli = embedded_cli(options.models_dir);
  if (!cli) co_return std::unexpected(cli.error());
  // An empty api_key still becomes a present optional. That matters because auth::check refuses
  // requests when the key is empty, while an absent key means a server without one.
  std::optional<std::string> key(std::move(options.api_key));
  korvelith_core::secure_zero(options.api_key);
  auto started = launch(std::move(*cli), std::move(options), std::move(key), true, std::move(chat), std::move(embed),
                        std::move(agent));
  co_return co_await std::move(started);
}

rt::Task<std::expected<Embedded, std::string>> Embedded::start_standalone(config::Cli cli, EmbedOptions options,
                                                                         std::optional<std::string> api_key,
                                                                         std::shared_ptr<state::LlamaServer> chat,
                                                                         std::shared_ptr<state::EmbedServers> embed) {
  auto started = launch(std::move(cli), std::move(options), std::move(api_key), false, std::move(chat),
                        std::move(embed), nullptr);
  co_return co_await std::move(started);
}

rt::Task<std::expected<Embedded, std::string>> Embedded::launch(config::Cli cli, EmbedOptions options,
                                                               std::optional<std::string> api_key, bool in_app,
                                                               std::shared_ptr<state::LlamaServer> chat,
                                                               std::shared_ptr<state::EmbedServers> embed,
                                                               std::shared_ptr<korvelith_agent::agent::Agent> agent) {
  // Creating the state reads the stored overrides: a file read, kept off the runtime's threads.
  auto creating = rt::blocking([&] {
    // Capturing by reference works because launch awaits this call before it touches or leaves its
    // own locals. build_client turns the 180 seconds into a limit on how long a connection may
    // stay silent, not on how long an answer may take.
    return state::AppState::create(std::move(chat), std::move(embed), options.models_dir, std::move(cli),
                                   options.file, std::move(api_key), proxy::build_client(std::chrono::seconds(180)));
  });
  auto state = co_await std::move(creating);
  // These are filled in before the refresher is spawned and before any listener exists, so neither
  // can see the state without them.
  state->daemon_id = options.daemon_id;
  state->name = options.name;
  state->in_app = in_app;
  state->speech = options.speech;
  pull::spawn_catalog_refresher(state);

  Embedded out;
  out.state_ = state;
  out.agent_ = agent;
  std::expected<void, std::string> up;
  // co_await is not allowed inside a catch block, and the cleanup below has to await the store.
  // The exception is therefore kept here and rethrown once the cleanup is done.
  std::exception_ptr thrown;
  try {
    auto bringing = bring_up(out, options);
    up = co_await std::move(bringing);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || !up) {
    // A start that fails ends what it began, as a stop would.
    state->begin_shutdown();
    if (auto store = state->sync()) {
      auto closing = store->close();
      co_await std::move(closing);
    }
    // The caller shares ownership of the agent, so it can outlive this failed start; the "apns"
    // owner must not stay registered in its router.
    if (state->apns() && agent) agent->router().unregister_owner("apns");
    if (thrown) std::rethrow_exception(thrown);
    co_return std::unexpected(std::move(up.error()));
  }
  // Started only once the start can no longer fail, so no collector outlives a failed one.
  if (auto store = state->sync()) sync::spawn_gc(store, state->stop_token());
  co_return std::move(out);
}

// Fills `out` step by step, so after a failure launch can still reach what was begun. A sync store
// that does not open is only noted in status_.sync_error and the start goes on; an error from
// push, TLS or binding ends it.
rt::Task<std::expected<void, std::string>> Embedded::bring_up(Embedded& out, EmbedOptions& options) {
  const auto state = out.state_;
  const auto agent = out.agent_;
  // `[sync] enabled = false` means no store at all, like a start without a folder.
  if (!options.sync_dir || !options.file.sync.enabled) {
    out.status_.sync_error = std::string(kSyncOff);
  } else {
    auto opening = rt::blocking([dir = *options.sync_dir, config = options.file.sync] {
      return sync::SyncStore::open(dir, config);
    });
    auto store = co_await std::move(opening);
    if (!store) out.status_.sync_error = store.error();
    else state->set_sync(std::move(*store));
  }

  // The result is dropped, but the call is awaited, so measuring is over before the first request
  // can be served.
  auto measuring = rt::blocking([] { return routes::measure_hardware(); });
  (void)co_await std::move(measuring);

  if (agent) {
    state->set_assistant(agent);
    auto pushing = rt::blocking([state, agent, config = options.file.assistant.apns] {
      return assistant::push::start_with(*state, agent, config);
    });
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return std::unexpected(pushed.error());
    out.status_.assistant = true;
    // start_with can succeed without leaving an apns on the state, so push is reported from the
    // state and not from the success.
    out.status_.push = state->apns() != nullptr;
  }

  std::optional<tls::ServerConfig> tls_config;
  if (options.tls) {
    if (!options.tls->identity) co_return std::unexpected(std::string("tls: no identity"));
    auto made = options.tls->identity->server_config();
    if (!made) co_return std::unexpected(made.error());
    tls_config = std::move(*made);
    state->set_tls_pin(options.tls->identity->pin);
  } else {
    state->set_tls_pin(std::nullopt);
  }
  // Starts empty; the caller supplies the list later through Embedded::set_addresses.
  state->set_addresses({});

  // Comes after the steps above so that a failure in one of them never occupies a port.
  auto binding = bind_addresses(options.addresses, options.ports);
  if (!binding) co_return std::unexpected(binding.error());
  out.status_.skipped = std::move(binding->skipped);

  auto router = router::build(state);
  for (auto& acceptor : binding->listeners) {
    error_code ec;
    // Asked of the socket and not taken from the options, because for port 0 the system picks the
    // number.
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) continue;  // the listener closes here
    bool over_tls = false;
    if (options.tls)
      for (const auto& ip : options.tls->addresses) over_tls = over_tls || ip == local.address();
    out.status_.bound.push_back(Bound{local, over_tls});

    auto task = std::make_shared<ServerTask>();
    rt::Task<std::expected<void, std::string>> serving;
    if (over_tls) {
      auto listener = tls::TlsListener::start(std::move(acceptor), *tls_config);
      if (!listener) co_return std::unexpected("tls listener: " + listener.error().message());
      serving = server::serve(std::move(*listener), router, state);
    } else {
      serving = server::serve(std::move(acceptor), router, state);
    }
    // Runs when serving ends. After an exception `result` is a default value, which counts as
    // success, so `e` is looked at separately; operation_aborted is the normal outcome of stop's
    // abort and is not logged. Closing done spares stop from waiting out the grace for a listener
    // that is already gone.
    auto finished = [task, over_tls](std::exception_ptr e, std::expected<void, std::string> result) {
      std::optional<std::string> failure;
      if (!result) failure = result.error();
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& aborted) {
          if (aborted.code() != asio::error::operation_aborted) failure = aborted.what();
        } catch (const std::exception& other) {
          failure = other.what();
        }
      }
      if (failure) korvelith_core::log::line("serve", std::string(over_tls ? "tls listener" : "listener") + " ended: " + *failure);
      task->done.close();
    };
    asio::co_spawn(task->strand, std::move(serving), asio::bind_cancellation_slot(task->abort.slot(), std::move(finished)));
    out.handles_.push_back(std::move(task));
  }
  co_return std::expected<void, std::string>{};
}

// Does nothing on a second call, since the first one resets state_. The grace is one deadline
// shared by the listeners: with 5 seconds, if the first takes 4 to end, the second has 1 left.
rt::Task<void> Embedded::stop(std::chrono::steady_clock::duration grace) {
  if (!state_) co_return;
  state_->begin_shutdown();
  if (auto store = state_->sync()) {
    auto closing = store->close();
    co_await std::move(closing);
  }
  if (state_->apns() && agent_) agent_->router().unregister_owner("apns");
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& task : handles_) {
    // Clamped at zero, so once the deadline has passed the remaining listeners get no negative
    // wait.
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                     std::chrono::steady_clock::duration::zero());
    auto waiting = korvelith_core::within(left, task->done.recv());
    auto ended = co_await std::move(waiting);
    if (ended) continue;
    // A cancellation_signal is not thread-safe, so emit is posted to the strand the coroutine runs
    // on. The captured copy of `task` keeps the signal alive after handles_ is cleared below; stop
    // does not wait for the aborted coroutine to finish.
    asio::post(task->strand, [task] { task->abort.emit(asio::cancellation_type::terminal); });
  }
  handles_.clear();
  state_.reset();
  agent_.reset();
  status_ = {};
}

void Embedded::set_addresses(std::vector<routes::AdvertisedAddress> addresses) const {
  // Ignored once stop has reset state_.
  if (state_) state_->set_addresses(std::move(addresses));
}

}  // namespace korvelithd::embed
