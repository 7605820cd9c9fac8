// One start of a manager's llama-server: port, command line, supervised spawn, the two
// readiness waits with load progress, the server's properties and publication.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::llama {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Gives log lines a short name; the whole string is used when the path ends in a slash or its file
// name is not valid UTF-8.
std::string label_of(std::string_view model) {
  const fs::path path{std::string(model)};
  const std::string name = path.filename().string();
  if (!name.empty() && utf8::valid(name)) return name;
  return std::string(model);
}

std::string_view describe_flash_attn(const std::optional<bool>& flash_attn) {
  if (!flash_attn) return "auto(llama.cpp default)";
  return *flash_attn ? "on" : "off";
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::string describe_n_ctx(std::optional<std::uint32_t> n_ctx) {
  return n_ctx ? std::to_string(*n_ctx) : std::string("from-model");
}

// The bytes that count as a complete load, the denominator of the progress fraction. A model of
// unknown size gives 0 even with a projector, which turns fractions off in LoadReporter; a
// projector of unknown size just adds nothing, so 4000 and 500 bytes give 4500, and 4000 with an
// unreadable projector gives 4000.
std::uint64_t resident_bytes_for(const fs::path& model, const std::optional<fs::path>& mmproj) {
  const std::uint64_t model_bytes = file_size_or_zero(model);
  if (model_bytes == 0) return 0;
  return model_bytes + (mmproj ? file_size_or_zero(*mmproj) : 0);
}

// ---------------------------------------------------------------------------------------
// Load progress

LoadReporter::LoadReporter(std::string model_path, std::string requested_path, std::optional<std::uint32_t> pid,
                           std::uint64_t generation, std::uint64_t expected, Broadcast<LoadProgress> sender)
    : model_path_(std::move(model_path)),
      requested_path_(std::move(requested_path)),
      pid_(pid),
      generation_(generation),
      expected_(expected),
      sender_(std::move(sender)) {}

void LoadReporter::emit(std::optional<float> progress, bool done, std::optional<std::string> error) {
  LoadProgress event;
  event.model_path = model_path_;
  event.requested_path = requested_path_;
  event.generation = generation_;
  event.progress = progress;
  event.done = done;
  event.error = std::move(error);
  // Kept in the broadcast's ring even with nobody listening; a later subscriber never
  // sees it, so that is the same as dropping it.
  sender_.send(std::move(event));
}

void LoadReporter::sample() {
  // Without a pid or an expected size the load runs on without fractions. A failed sample is
  // skipped as well, and the next poll tries again.
  if (!pid_ || expected_ == 0) return;
  auto loaded = sampler_.sample(*pid_);
  if (!loaded) return;
  offer(*loaded);
}

// Turns bytes into a fraction that never goes backwards and stops at 0.99, since the final 1.0 is
// sent by spawn after publication. With 1000 bytes expected, 500 emits 0.5, 503 is held back as a
// step below 0.005, 400 is raised to 0.5 and held back too, and 510 emits 0.51.
void LoadReporter::offer(std::uint64_t loaded_bytes) {
  if (expected_ == 0) return;
  float fraction = static_cast<float>(static_cast<double>(loaded_bytes) / static_cast<double>(expected_));
  if (std::isnan(fraction)) fraction = 0.0f;
  fraction = std::min(fraction, 0.99f);
  fraction = std::max(fraction, last_.value_or(0.0f));
  // last_ moves only when an event goes out, so small steps add up until they reach the threshold.
  // The first offer is sent even at 0, because last_ is still empty.
  if (last_ && fraction - *last_ < 0.005f) return;
  last_ = fraction;
  emit(fraction, false, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Start guard

StartupGuard::~StartupGuard() {
  if (!state_) return;
  std::optional<sidecar::ChildHandle> doomed;
  {
    std::lock_guard lock(state_->mutex);
    // Another generation means that the handle in starting is not this start's, so it is left
    // alone.
    if (state_->inner.generation != generation_) return;
    doomed = std::move(state_->inner.starting);
    // A moved-from optional still holds a value; the reset makes starting read as empty to code
    // that checks it under this lock.
    state_->inner.starting.reset();
  }
  // Killed outside the lock: the kill waits for nothing, but the supervising task's exit
  // handling takes the same lock.
  doomed.reset();
}

// ---------------------------------------------------------------------------------------
// Model readiness

rt::Task<std::expected<void, std::string>> wait_for_model_ready(std::uint16_t port,
                                                                std::shared_ptr<sidecar::SidecarLife> life,
                                                                LoadReporter& reporter,
                                                                std::chrono::milliseconds limit) {
  http::Options options;
  options.max_body_bytes = kMaxServerReplyBytes;
  options.timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(5);
  const http::Request request("GET", fmt::format("http://127.0.0.1:{}/health", port));
  const auto deadline = Clock::now() + limit;
  auto delay = std::chrono::milliseconds(50);
  // Each round asks first and judges after: a 2xx reply wins even past the deadline, then a dead
  // process ends the wait with its own report, then the limit applies. llama-server answers
  // /health with 503 while it loads, so another status or a failed request just means another
  // round. A slow request can carry the wait somewhat past the limit.
  for (;;) {
    auto fetch = http::fetch(request, options);
    auto response = co_await std::move(fetch);
    if (response && response->status >= 200 && response->status <= 299) co_return std::expected<void, std::string>{};
    if (!life->is_alive()) co_return std::unexpected(life->death_report("llama-server", "while loading the model"));
    if (Clock::now() > deadline)
      co_return std::unexpected(
          fmt::format("llama-server did not finish loading the model within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    reporter.sample();
    co_await rt::sleep_for(delay);
    // Pauses of 50, 100 and then 200 ms: a quick load is noticed soon, a long one is not polled
    // hard.
    delay = std::min(delay * 2, std::chrono::milliseconds(200));
  }
}

// ---------------------------------------------------------------------------------------
// The start

void LlamaServer::stop_starting_if_paused(std::uint64_t generation) {
  if (!power::inference_paused()) return;
  // Under the state lock, so the pause's own walk over the processes (which takes that
  // lock) comes wholly before or after: a pause cleared meanwhile is seen by the re-check
  // and undone here, a pause cleared later continues the process itself.
  std::lock_guard lock(state_->mutex);
  Inner& s = state_->inner;
  // The start may have been replaced, or its handle taken out of starting, since the caller got
  // its generation; there is then nothing here to signal.
  if (s.generation != generation || !s.starting) return;
  s.starting->signal(SIGSTOP);
  if (!power::inference_paused()) s.starting->signal(SIGCONT);
}

rt::Task<std::expected<std::uint16_t, std::string>> LlamaServer::spawn(std::string model, std::string requested,
                                                                      LaunchParams params, std::uint64_t epoch) {
  // Keeps the server object alive across the suspensions below, whatever the caller does with its
  // own reference.
  auto self = shared_from_this();
  auto port = sidecar::bind_ephemeral_port();
  if (!port) co_return std::unexpected(std::move(port.error()));
  // The plan reads the model's header and lists its folders: off the runtime's threads.
  struct Prepared {
    ArgPlan plan;
    std::uint64_t expected = 0;
  };
  auto prepare = rt::blocking([config = config_, model, port = *port, params] {
    Prepared out{ArgPlan::build(config, model, port, params), 0};
    std::optional<fs::path> projector;
    if (out.plan.mmproj) projector = fs::path(*out.plan.mmproj);
    out.expected = resident_bytes_for(fs::path(model), projector);
    return out;
  });
  const Prepared prepared = co_await std::move(prepare);
  const ArgPlan& plan = prepared.plan;
  log::line("llama-server", fmt::format("starting on {}:{} model={} n_ctx={} flash_attn={} kv={} mmproj={}",
                                        "127.0.0.1", *port, label_of(model), describe_n_ctx(params.n_ctx),
                                        describe_flash_attn(params.flash_attn), plan.kv,
                                        plan.mmproj ? "true" : "false"));
  const auto started_at = Clock::now();
  auto life = sidecar::SidecarLife::create();

  process::Command command(config_.executable.string());
  command.args(plan.args).env("GGML_NO_BACKTRACE", "1");
  auto started = begin_start(model, epoch, std::move(command), life);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // From here on each early return destroys the child handle if it is still in starting under this
  // generation. Declared before reporter and finish, the guard runs after the failure event has
  // been sent.
  StartupGuard guard(state_, started->generation);

  sidecar::apply_yield_policy("llama-server", started->pid);
  // A pause may have set in before this process existed, and its walk over the processes would
  // then have missed it.
  stop_starting_if_paused(started->generation);

  LoadReporter reporter(model, requested, started->pid, started->generation, prepared.expected, progress_);
  reporter.emit(std::nullopt, false, std::nullopt);

  const StartLimits limits = start_limits_;
  // The shared way out for failures after the process has started: it sends the closing event with
  // the last known fraction, then hands the same error to the caller. It captures by reference, so
  // it must not outlive this frame.
  auto finish = [&](std::string error) -> std::expected<std::uint16_t, std::string> {
    // Only a shutdown ends this start's process on the app's behalf (a newer start waits
    // for the gate this one holds): the owner hears of the cancel, not of a dead server.
    if (life->stop_requested()) error = std::string(kCancelledByShutdown);
    reporter.emit(reporter.last(), true, error);
    return std::unexpected(std::move(error));
  };

  auto ready = sidecar::wait_for_ready("llama-server", *port, life, limits.ready);
  auto listening = co_await std::move(ready);
  if (!listening) co_return finish(std::move(listening.error()));

  auto loading = wait_for_model_ready(*port, life, reporter, limits.load);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return finish(std::move(loaded.error()));

  std::optional<std::uint32_t> n_ctx;
  std::optional<std::vector<std::string>> levels;
  auto props_task = fetch_props(*port);
  auto props = co_await std::move(props_task);
  // The properties are optional: if the fetch fails, n_ctx and levels stay empty and the start can
  // still succeed. Effort levels are probed just when this is no embedding server and its chat
  // template handles reasoning effort.
  if (props) {
    if (props->default_generation_settings) n_ctx = props->default_generation_settings->n_ctx;
    if (!is_embedding() && template_abilities(props->chat_template).reasoning_effort) {
      auto probe = effort_levels_of(*port, *props);
      levels = co_await std::move(probe);
    }
  }

  auto published = publish_ready(started->generation, *life, *port, model, params, n_ctx, std::move(levels));
  if (!published) co_return finish(std::move(published.error()));

  // Sent after publication, so a listener that acts on this event finds the server already
  // published.
  reporter.emit(1.0f, true, std::nullopt);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at);
  log::line("llama-server", fmt::format("ready after {}ms", elapsed.count()));
  co_return *port;
}

}  // namespace korvelith_core::llama
