/*
 * Records what the machine plays, by reading the default output's monitor source. build opens a
 * corked stream and attaches the data callback, start uncorks it, and drain or stop takes the raw
 * samples from a shared TapBuffer and downmixes them to 16 kHz mono on the caller's side. The
 * platform calls go through a table of functions, so build can be given another one. Teardown can
 * be repeated: an id is cleared when its release succeeds, and a later cleanup retries what is
 * left.
 */
#include "korvelith_lib/audio/system_audio.hpp"

#include <utility>

#include "korvelith_core/log.hpp"

namespace korvelith_lib::audio::system_audio {

namespace {

namespace na = korvelith_native::audio;

// 2 seconds × 48000 frames × 2 channels = 192000 samples.
constexpr std::size_t kReadReserve = 192000;  // 2 s of 48 kHz stereo

void say(std::string_view message) { korvelith_core::log::line("system-audio", message); }

int open_monitor(TapPlatform& platform, std::uint32_t& tap_id) {
  na::RecordRequest request;
  request.source = na::kDefaultMonitor;
  request.rate = 48000;
  request.channels = 2;
  request.stream_name = "system audio";
  request.corked = true;
  // Copied at opening time, so platform.on_error must be set before the tap is created, as build
  // does.
  request.on_error = platform.on_error;
  auto stream = na::RecordStream::open(std::move(request));
  // An open failure may carry code 0, which callers would read as success, so it is replaced by a
  // real error code.
  if (!stream) return stream.error().code ? stream.error().code : na::kErrorBadState;
  tap_id = (*stream)->index();
  platform.stream = std::move(*stream);
  return 0;
}

int attach(TapPlatform& platform, const std::shared_ptr<TapBuffer>& client, std::uint32_t& io_proc_id) {
  if (!platform.stream) return na::kErrorBadState;
  // The worker keeps the buffer alive for as long as the callback may run.
  platform.stream->set_on_data([buffer = client.get()](std::span<const float> input) { io_proc(input, buffer); });
  // There is one callback per stream, so a fixed id will do; cleanup looks at whether an id is
  // set.
  io_proc_id = 1;
  return 0;
}

int set_corked(TapPlatform& platform, bool corked) {
  return platform.stream ? platform.stream->set_corked(corked) : na::kErrorBadState;
}

// Runs for both the I/O procedure and the tap during one cleanup; the second reset finds no stream
// and does nothing.
int release(TapPlatform& platform) {
  platform.stream.reset();
  return 0;
}

// Buffers whose detach failed: the callback may still write into them, so they are
// never freed (and stay reachable, which a leak checker accepts).
std::mutex retained_mutex;
std::vector<std::shared_ptr<TapBuffer>>& retained() {
  // Allocated with new and not deleted, so the list is not destroyed at exit while a callback may
  // still be writing.
  static auto* kept = new std::vector<std::shared_ptr<TapBuffer>>;
  return *kept;
}

}  // namespace

// Every entry returns 0 for success and an error code otherwise.
const CoreAudioApi CORE_AUDIO{
    .create_tap = open_monitor,
    .create_io_proc = attach,
    .device_start = [](TapPlatform& p, std::uint32_t, std::uint32_t) { return set_corked(p, false); },
    .device_stop = [](TapPlatform& p, std::uint32_t, std::uint32_t) { return set_corked(p, true); },
    .destroy_io_proc = [](TapPlatform& p, std::uint32_t, std::uint32_t) { return release(p); },
    .destroy_aggregate = [](TapPlatform&, std::uint32_t) { return 0; },
    .destroy_tap = [](TapPlatform& p, std::uint32_t) { return release(p); },
};

// Stores the samples as they come, interleaved stereo; the downmix is left to the reader, which
// keeps the callback short.
int io_proc(std::span<const float> input, TapBuffer* client) {
  if (!client || input.empty()) return 0;
  std::lock_guard lock(client->mutex);
  client->samples.insert(client->samples.end(), input.begin(), input.end());
  return 0;
}

struct SystemAudioWorker::State {
  // Must match the rate and channels that open_monitor requests, since the stream's actual format
  // is not asked for here.
  StreamingDownmix downmix = StreamingDownmix::for_device(48000, 2);
  std::shared_ptr<TapBuffer> buffer = std::make_shared<TapBuffer>();
  CoreAudioApi api;
  TapPlatform platform;
  std::optional<std::uint32_t> io_proc_id;
  std::shared_ptr<TapBuffer> callback_ref;  // lent to the data callback
  std::optional<std::uint32_t> tap_id;
  std::optional<std::uint32_t> aggregate_id;
  bool running = false;

  ~State() { cleanup(); }

  // Order matters: stop the device, detach the callback, then release what it ran on. Whether the
  // detach worked decides if the callback's buffer may be let go.
  void cleanup() {
    if (running) {
      (void)api.device_stop(platform, aggregate_id.value_or(0), io_proc_id.value_or(0));
      running = false;
    }
    // Starts true because with no procedure registered there is no callback that could still
    // write.
    bool detached = true;
    if (io_proc_id) {
      if (api.destroy_io_proc(platform, aggregate_id.value_or(0), *io_proc_id) == 0)
        io_proc_id.reset();
      else
        detached = false;
    }
    if (aggregate_id && api.destroy_aggregate(platform, *aggregate_id) == 0) {
      // Destroying the device takes its I/O procedure with it.
      aggregate_id.reset();
      io_proc_id.reset();
      detached = true;
    }
    if (tap_id && api.destroy_tap(platform, *tap_id) == 0) tap_id.reset();
    if (detached) {
      callback_ref.reset();
    } else if (callback_ref) {
      std::lock_guard lock(retained_mutex);
      // Moving the pointer out leaves callback_ref empty, so a repeated cleanup does not retain
      // the buffer twice. `buffer` still refers to the same samples, which stop can read.
      retained().push_back(std::move(callback_ref));
      say("cleanup: HAL detach failed; retaining callback ownership for safety");
    }
  }

  std::vector<float> downmix_all(std::vector<float> taken) {
    std::vector<float> out;
    // Two channels and a rate ratio of 3 give one output per 6 inputs, so 192000 become about
    // 32000; the extra one covers the very first frame, which is output at once.
    out.reserve(taken.size() / 6 + 1);
    downmix.push(taken, out);
    return out;
  }
};

SystemAudioWorker::SystemAudioWorker(std::unique_ptr<State> state) : state_(std::move(state)) {}
SystemAudioWorker::SystemAudioWorker(SystemAudioWorker&&) noexcept = default;
SystemAudioWorker& SystemAudioWorker::operator=(SystemAudioWorker&&) noexcept = default;
SystemAudioWorker::~SystemAudioWorker() = default;

std::expected<SystemAudioWorker, AudioError> SystemAudioWorker::build(OnEnd on_end) {
  return build(CORE_AUDIO, std::move(on_end));
}

std::expected<SystemAudioWorker, AudioError> SystemAudioWorker::build(const CoreAudioApi& api, OnEnd on_end) {
  // On every failure the partly built state is dropped, which tears down what exists.
  auto state = std::make_unique<State>();
  state->api = api;
  // Without on_end no error callback is installed, so stream errors are not logged here either.
  if (on_end) {
    state->platform.on_error = [on_end = std::move(on_end)](const na::StreamError& error) {
      const std::string description = describe(error);
      say("stream error: " + description);
      // A lost buffer or a deliberate move goes on recording; anything else is the end.
      if (error.kind == na::StreamEvent::Overflow || error.kind == na::StreamEvent::Moved) return;
      on_end(description);
    };
  }
  say("build: creating tap");
  std::uint32_t tap_id = 0;
  if (const int status = state->api.create_tap(state->platform, tap_id)) {
    say("build: monitor stream → " + na::error_text(status));
    // No output device means no monitor: there is nothing the machine plays to record.
    if (status == na::kErrorNoEntity) return std::unexpected(AudioError::config(std::string(kNoOutput)));
    return std::unexpected(AudioError::config("create process tap: " + na::error_text(status)));
  }
  // Noted as soon as the tap exists, so that a failure further down releases it through the State
  // destructor.
  state->tap_id = tap_id;
  say("build: tap created (id=" + std::to_string(tap_id) + ")");
  // Set before the callback is attached, because the callback holds just a raw pointer to this
  // buffer.
  state->callback_ref = state->buffer;
  std::uint32_t io_proc_id = 0;
  if (const int status = state->api.create_io_proc(state->platform, state->callback_ref, io_proc_id)) {
    say("build: data callback → " + na::error_text(status));
    return std::unexpected(AudioError::config("create IOProc: " + na::error_text(status)));
  }
  state->io_proc_id = io_proc_id;
  say("build: IOProc registered");
  return SystemAudioWorker(std::move(state));
}

// A second start does nothing. With the built-in table, a start after cleanup fails, since the
// stream is gone.
std::expected<void, AudioError> SystemAudioWorker::start() {
  if (state_->running) return {};
  say("start: uncorking the monitor stream");
  if (const int status =
          state_->api.device_start(state_->platform, state_->aggregate_id.value_or(0), state_->io_proc_id.value_or(0))) {
    say("start: uncork → " + na::error_text(status));
    return std::unexpected(AudioError::stream("AudioDeviceStart: " + na::error_text(status)));
  }
  say("start: device running");
  // Set after the device has started, so cleanup does not stop one that never ran.
  state_->running = true;
  return {};
}

std::vector<float> SystemAudioWorker::stop() && {
  // The state goes with this call; its end runs the teardown once more, retrying what
  // failed now.
  auto state = std::move(state_);
  // Tearing down first means that after a successful detach no sample can arrive behind the swap.
  // The lock is still needed, as a failed detach may leave the callback running.
  state->cleanup();
  std::vector<float> taken;
  {
    std::lock_guard lock(state->buffer->mutex);
    taken.swap(state->buffer->samples);
  }
  return state->downmix_all(std::move(taken));
}

void SystemAudioWorker::cleanup() {
  // A worker that was moved from or stopped has no state left. The other methods do not check for
  // this and must not be called on it.
  if (state_) state_->cleanup();
}

// The new storage is allocated before the lock and the downmix runs after it, so the callback is
// held up just for the swaps.
std::vector<float> SystemAudioWorker::drain() {
  std::vector<float> taken;
  {
    std::vector<float> fresh;
    fresh.reserve(kReadReserve);
    std::lock_guard lock(state_->buffer->mutex);
    taken.swap(state_->buffer->samples);
    state_->buffer->samples.swap(fresh);
  }
  return state_->downmix_all(std::move(taken));
}

// Hands out the raw 48 kHz stereo buffer; hold its mutex while touching the samples.
const std::shared_ptr<TapBuffer>& SystemAudioWorker::buffer() const { return state_->buffer; }
bool SystemAudioWorker::running() const { return state_->running; }

}  // namespace korvelith_lib::audio::system_audio
