/*
 * Runs the daemon as its own process, from command line to exit status. Key, exposure and address
 * are settled before the first child process is spawned, so a refused option leaves nothing to
 * clean up. The chat server object and the lazily made embedding server are shared between the
 * start routine, the running instance and the idle task, which decides from the state's request
 * counts and last-use stamps. After a signal the instance stops first, then the servers it was
 * using, and last the runtime.
 */
#include "korvelithd/standalone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/llama.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/sidecar.hpp>
#include <korvelith_core/utf8.hpp>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "korvelithd/embed.hpp"
#include "korvelithd/identity.hpp"
#include "korvelithd/server.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "text_file.hpp"

namespace korvelithd::standalone {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_core::llama::LlamaServer;

// Text of whitespace alone returns early, so the second search is sure to find a character. For "
// ab\n" b is 1 and the last match is 2, giving a length of 2.
std::string trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(space) - b + 1));
}

// The daemon's own embedding server, made on first use from `[embeddings]`.
class OwnEmbedServers final : public state::EmbedServers {
 public:
  // Settles the whole configuration up front, because `get` may run much later, when the command
  // line and file are no longer at hand. Extra arguments and GPU layers are those the chat server
  // gets.
  OwnEmbedServers(fs::path executable, const config::Cli& cli, const config::FileConfig& file) {
    config_.executable = std::move(executable);
    config_.extra_args = cli.llama_arg;
    config_.n_gpu_layers = cli.ngl;
    config_.embedding = korvelith_core::llama::EmbeddingMode{file.embeddings.pooling};
    config_.ubatch = file.embeddings.ubatch.value_or(0);
  }
  // Creation happens under the lock, so two first callers at once end up with the same server.
  // This version has no failing path; the error type comes from the interface.
  std::expected<std::shared_ptr<LlamaServer>, std::string> get() override {
    std::lock_guard lock(mutex_);
    if (!server_) server_ = LlamaServer::create(config_);
    return server_;
  }
  // Null until the first `get`. Idle checks and shutdown use this one, so that they do not create
  // a server just to stop it.
  std::shared_ptr<LlamaServer> current() override {
    std::lock_guard lock(mutex_);
    return server_;
  }

 private:
  korvelith_core::llama::ServerConfig config_;
  std::mutex mutex_;
  std::shared_ptr<LlamaServer> server_;
};

// "version: 6942 (abc123)" as the server prints it; "unknown version" when it will not say
// within a few seconds (a server that hangs must not hold the daemon's start).
std::string server_version(const fs::path& executable) {
  korvelith_core::process::Command cmd(executable.string());
  cmd.arg("--version")
      .std_in(korvelith_core::process::Stdio::Null)
      .std_out(korvelith_core::process::Stdio::Null)
      .std_err(korvelith_core::process::Stdio::Piped)
      .kill_on_drop(true);
  // Held for the spawn alone and released before the reading below, which can take seconds.
  auto guard = korvelith_core::sidecar::spawn_guard();
  auto child = korvelith_core::process::Child::spawn(cmd);
  guard.unlock();
  if (!child) return "unknown version";
  // One deadline covers both the reading and the wait for the exit, so together they take about
  // five seconds, not five each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make `poll` wait without end, so a passed deadline becomes 0, which
    // returns at once. After 1200 ms, 3800 are left.
    return static_cast<int>(std::max<std::int64_t>(0, ms.count()));
  };
  auto err = child->take_stderr();
  std::string text;
  char buf[1024];
  // Bounds what a chatty program can make us keep. The size is tested before each read of at most
  // 1024 bytes, so the text ends at 17407 bytes at the most.
  while (text.size() < 16384) {
    pollfd pfd{err.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left_ms());
    // An interrupted call is retried with the time left computed afresh, so signals do not stretch
    // the deadline.
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time is up, a negative value another error. Either way the text read so far
    // is still searched for a version.
    if (ready <= 0) break;
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // With the read end closed, a child that goes on writing gets a broken pipe instead of blocking
  // on a full one.
  err.reset();
  // It may close its output and go on running: give it the rest of the time; dropping the
  // child ends one still running.
  while (left_ms() > 0) {
    auto done = child->try_wait();
    // Ends the wait both when the child has exited and when asking about it failed.
    if (!done || *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The bytes come from another program and the cap can cut a character in half, while the result
  // is printed and should be valid UTF-8.
  text = korvelith_core::utf8::lossy(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a newline `nl` is npos and the view takes all that remains, so an unterminated last
    // line is examined too before the loop breaks.
    std::string line = trimmed(rest.substr(0, nl));
    if (line.starts_with("version:")) return line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "unknown version";
}

// Does no name lookup: "localhost" is mapped to the IPv4 loopback address, and other host names
// are refused. Brackets around an IPv6 address are removed first, so "[::1]" is parsed as "::1"; a
// bare "[]" is too short for that and fails in the parser.
std::expected<asio::ip::address, std::string> host_address(const std::string& host) {
  if (korvelith_core::utf8::ascii_lower(host) == "localhost") return asio::ip::make_address("127.0.0.1");
  std::string text = host;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::unexpected("--host " + host + " is not an IP address");
  return ip;
}

// A file named by option must load, or the error goes back to the caller. The default file may be
// absent, and a failed existence check counts as absent; once it is there, its errors are reported
// as well.
std::expected<config::FileConfig, std::string> load_config(const config::Cli& cli) {
  if (cli.config) return config::FileConfig::load(*cli.config);
  auto path = config::FileConfig::default_path();
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return config::FileConfig{};
  return config::FileConfig::load(*path);
}

// Unloads a model server nobody used for `timeout`, by the slots' last use.
rt::Task<void> unload_when_idle(std::shared_ptr<state::AppState> state, std::chrono::seconds timeout) {
  // A timeout of 2 s is checked every 2 s, one of 600 s every 5 s, so an unload comes roughly a
  // tick late at worst. The timeout must be above zero, or the loop would not pause; `run` starts
  // the task only then.
  const auto tick = std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::seconds(5));
  for (;;) {
    // The sleep ends early with false when the state is told to stop, which is how this task
    // finishes. Until then its shared pointer keeps the state alive.
    auto slept = korvelith_core::sleep_for(state->stop_token(), tick);
    if (!co_await std::move(slept)) co_return;
    for (auto slot : {state::Slot::Chat, state::Slot::Embeddings}) {
      std::shared_ptr<LlamaServer> server = slot == state::Slot::Chat ? state->chat : state->embed->current();
      // Requests in flight are tested apart from the stamp, since one answer can run longer than
      // the timeout without a new stamp.
      if (!server || !server->model_in_use() || state->in_flight(slot) > 0) continue;
      auto last = state->last_use(slot);
      // A slot with no recorded use is left loaded, as there is no moment to count from.
      if (last && std::chrono::steady_clock::now() - *last >= timeout) server->shutdown();
    }
  }
}

// The speech engines of a daemon started on its own: each sidecar as its option (or the
// option's variable) names it, else beside this executable, else as this build staged it.
// None with --no-speech; an engine whose sidecar is not found is left out and logged.
std::shared_ptr<speech::Speech> own_speech(const config::Cli& cli) {
  if (cli.no_speech) return nullptr;
  // Captures the options by value, so the resolver stays valid if an engine keeps it beyond this
  // call; `named` points into that copy.
  auto resolver = [cli](std::string_view name) -> std::expected<fs::path, std::string> {
    const std::optional<fs::path>* named = nullptr;
    if (name == "whisper-server") named = &cli.whisper_server;
    if (name == "tts-server") named = &cli.tts_server;
    if (name == "mlx-audio-server") named = &cli.mlx_audio_server;
    if (name == "breeze-server") named = &cli.breeze_server;
    // A path given by option is returned as it stands, without a look at the disk and without
    // falling back to the search.
    if (named && *named) return **named;
    return korvelith_core::sidecar::locate(name, korvelith_core::sidecar::current_executable());
  };
  auto whisper = korvelith_speech::whisper::WhisperServer::create(resolver);
  auto tts = korvelith_speech::tts::TtsServers::create(resolver);
  auto granite = korvelith_speech::granite::GraniteMlx::create(resolver);
  if (!whisper->available()) korvelith_core::log::line("korvelithd", "no whisper-server found: transcription is off");
  // Whisper's flash attention follows the model servers' setting; on unless it is off.
  const bool flash_attn = cli.flash_attn != config::FlashAttn::Off;
  return speech::make_speech(std::move(whisper), std::move(tts), std::move(granite), flash_attn);
}

// Wraps the wait in a coroutine so that `run` can block on it. With `use_awaitable` a failed wait
// arrives as an exception, not as a number.
rt::Task<int> wait_for_signal(asio::signal_set& signals) {
  int number = co_await signals.async_wait(asio::use_awaitable);
  co_return number;
}

}  // namespace

// The two layers differ: the outer one carries an error, the inner one says whether a key was
// given. Keys are trimmed because a key file commonly ends in a newline, which would otherwise
// become part of the key.
std::expected<std::optional<std::string>, std::string> api_key(const config::Cli& cli) {
  if (cli.api_key && cli.api_key_file) return std::unexpected(std::string("give --api-key or --api-key-file, not both"));
  if (cli.api_key) return std::optional<std::string>(trimmed(*cli.api_key));
  if (!cli.api_key_file) return std::optional<std::string>();
  auto text = detail::read_text(*cli.api_key_file);
  if (!text)
    return std::unexpected("read api key file " + korvelith_core::utf8::lossy(cli.api_key_file->native()) + ": " +
                           text.error());
  std::string key = trimmed(*text);
  // The trimmed key is a separate copy by now, so the buffer holding the file's text can be wiped.
  korvelith_core::secure_zero(*text);
  return std::optional<std::string>(std::move(key));
}

// Returns the reason for refusing, or nothing when serving may go ahead. A key, the explicit
// option or a loopback host is each enough alone.
std::optional<std::string> check_exposure(const config::Cli& cli, bool has_key) {
  if (has_key || cli.allow_unauthenticated || config::is_loopback_host(cli.host)) return std::nullopt;
  return "refusing to serve on " + cli.host +
         " without an API key: give --api-key or --api-key-file, or --allow-unauthenticated";
}

// The command line wins over the file, and the file over the built-in default. An explicit 0
// counts as given and is passed on, and `run` then starts no unload task.
std::uint64_t idle_timeout(const config::Cli& cli, const config::FileConfig& file) {
  if (cli.idle_timeout) return *cli.idle_timeout;
  if (file.defaults.idle_timeout) return *file.defaults.idle_timeout;
  return DEFAULT_IDLE_TIMEOUT_SECS;
}

int run(const std::vector<std::string>& args) {
  auto parsed = config::Command::build().parse(args);
  if (!parsed) {
    // The parser also ends with status 0, and such text belongs on stdout, where it can be piped.
    std::fputs(parsed.error().text.c_str(), parsed.error().status == 0 ? stdout : stderr);
    return parsed.error().status;
  }
  config::Cli cli = std::move(*parsed);
  auto fail = [](const std::string& message, int status = 1) {
    std::fprintf(stderr, "korvelithd: %s\n", message.c_str());
    return status;
  };

  // Every connection, upstream connection and model file takes a descriptor; the soft
  // limit is often far below what the system allows this process.
  (void)server::raise_descriptor_limit();

  // Taken before anything runs, so a signal during the start is not lost.
  asio::signal_set signals(rt::io(), SIGINT, SIGTERM);

  // Status 2 marks options that cannot be accepted; later failures, such as an unreadable config,
  // use the default of 1.
  auto key = api_key(cli);
  if (!key) return fail(key.error(), 2);
  if (auto refused = check_exposure(cli, key->has_value())) return fail(*refused, 2);
  auto ip = host_address(cli.host);
  if (!ip) return fail(ip.error(), 2);

  auto file = load_config(cli);
  if (!file) return fail(file.error());
  // The config root is required only when no models folder is given; the identity folder below has
  // a fallback of its own.
  auto root = korvelith_core::fsguard::config_root();
  fs::path models_dir;
  if (cli.models_dir) models_dir = *cli.models_dir;
  else if (root) models_dir = *root / "models";
  else return fail("no models folder: give --models-dir");

  fs::path executable;
  if (cli.llama_server) {
    executable = *cli.llama_server;
  } else {
    auto found = korvelith_core::sidecar::locate("llama-server", korvelith_core::sidecar::current_executable());
    if (!found) return fail(found.error());
    executable = *found;
  }
  const std::string version = server_version(executable);

  korvelith_core::llama::ServerConfig chat_config;
  chat_config.executable = executable;
  chat_config.extra_args = cli.llama_arg;
  chat_config.n_gpu_layers = cli.ngl;
  auto chat = LlamaServer::create(chat_config);
  auto embed = std::make_shared<OwnEmbedServers>(executable, cli, *file);

  embed::EmbedOptions options;
  options.file = *file;
  options.models_dir = models_dir;
  options.addresses = {*ip};
  options.ports = {cli.port, cli.port};
  options.name = identity::name(cli.name ? std::optional<std::string_view>(*cli.name) : std::nullopt);
  // The state folder wins, then "serve" under the config root, then the working directory.
  fs::path id_folder = cli.state_dir ? *cli.state_dir : root ? *root / "serve" : fs::path(".");
  (void)korvelith_core::atomic_file::ensure_dir(id_folder);
  options.daemon_id = identity::daemon_id(id_folder);
  if (!cli.no_sync && file->sync.enabled) {
    if (cli.sync_dir) {
      options.sync_dir = *cli.sync_dir;
    } else if (auto dir = sync::default_dir(cli.state_dir)) {
      options.sync_dir = *dir;
    } else {
      korvelith_core::log::line("korvelithd", "sync is off: " + dir.error());
    }
  }
  const auto timeout = idle_timeout(cli, *file);
  // Read now because `options` is moved into the start call below. The speech pointer is copied
  // for the same reason, as shutdown needs it.
  const bool wants_sync = options.sync_dir.has_value();
  options.speech = own_speech(cli);
  const auto speech_record = options.speech;

  auto starting = embed::Embedded::start_standalone(cli, std::move(options), std::move(*key), chat, embed);
  auto started = rt::block_on(std::move(starting));
  if (!started) {
    // No instance exists to stop here, so the engines made above are shut down directly.
    chat->shutdown();
    if (speech_record) speech::shutdown(*speech_record);
    return fail(started.error());
  }
  auto& instance = *started;
  // Logged only if a folder had been chosen; a missing default folder was already reported above.
  if (instance.status().sync_error && wants_sync)
    korvelith_core::log::line("korvelithd", "sync is off: " + *instance.status().sync_error);
  const auto& bound = instance.status().bound.front().addr;
  // IPv6 addresses need brackets in a URL, or their colons would run into the port: "::1" prints
  // as "[::1]".
  std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("korvelithd listening on http://%s:%u with %s (%s)\n", address.c_str(), bound.port(),
              korvelith_core::utf8::lossy(executable.native()).c_str(), version.c_str());
  // Stdout is usually block buffered when it is a pipe, so a parent process waiting for this line
  // would not see it without the flush.
  std::fflush(stdout);

  if (timeout > 0) rt::spawn("idle unload", unload_when_idle(instance.state(), std::chrono::seconds(timeout)));

  int signal_number = rt::block_on(wait_for_signal(signals));
  korvelith_core::log::line("korvelithd", "stopping on signal " + std::to_string(signal_number));
  // The instance goes first, so that it is no longer serving when its model servers are shut down.
  rt::block_on(instance.stop());
  chat->shutdown();
  if (speech_record) speech::shutdown(*speech_record);
  if (auto server = embed->current()) server->shutdown();
  rt::shutdown_within(std::chrono::seconds(5));
  return 0;
}

}  // namespace korvelithd::standalone
