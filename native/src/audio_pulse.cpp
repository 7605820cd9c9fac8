/*
 * Records from a PulseAudio source on a threaded main loop and hands whole frames of float samples
 * to the request's on_data. RecordStream::open builds the stream in blocking steps: the caller
 * starts each request with the loop's lock held, then sleeps in wait_until while callbacks on the
 * event thread signal progress. Once running_ is set, the same callbacks report failures through
 * on_error instead of open's result. The request's handlers run on the event thread with the lock
 * held, so they must not call set_corked or set_on_data, nor destroy the stream.
 */
#include "korvelith_native/audio.hpp"

#include <pulse/pulseaudio.h>

#include <deque>
#include <utility>

namespace korvelith_native::audio {

// Codes leave here as plain PulseAudio numbers, in OpenError and as set_corked's result, so a
// mismatch with the header's constants must stop the build.
static_assert(kErrorBadState == PA_ERR_BADSTATE);
static_assert(kErrorNoEntity == PA_ERR_NOENTITY);

namespace {

// Applies to each wait on its own, not to open() as a whole: connecting, starting the stream and
// the monitor check may take 15 seconds each.
constexpr pa_usec_t kConnectTimeout = 15 * PA_USEC_PER_SEC;

class PulseRecordStream final : public RecordStream {
 public:
  explicit PulseRecordStream(RecordRequest request) : request_(std::move(request)) {}

  // Also cleans up after an open() that failed halfway, hence the check on each pointer. The
  // callbacks come off first, so that disconnecting does not report an end to a handler whose
  // owner is letting the stream go.
  ~PulseRecordStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // Stopping joins the event thread, which needs the lock to finish; keeping it here would
    // deadlock.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Call once. On failure it leaves what it has made so far to the destructor.
  std::expected<void, OpenError> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_INTERNAL, "cannot create the event loop"});
    pa_threaded_mainloop_set_name(loop_, "korvelith-pulse");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Korvelith");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "korvelith");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Korvelith", props);
    pa_proplist_free(props);
    if (!context_) return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_INTERNAL, "cannot create the client"});
    pa_context_set_state_callback(context_, &PulseRecordStream::context_changed, this);
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_INTERNAL, "cannot start the event thread"});

    // Taken only now because no other thread touches these objects before the loop starts. It is
    // held until open() returns, except while wait_until sleeps, which is when the callbacks get
    // to run.
    Locked lock(loop_);
    // A desktop without a sound server must not get one started behind its back.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return no_server();
    // Waits for either outcome, ready or failed, so that a refused connection returns at once and
    // not after the time-out.
    const bool settled = wait_until([&] {
      const auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(OpenError{OpenFailure::NoServer, PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)});
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return no_server();

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    // A rate or channel count of 0 means the source's own. PulseAudio still wants a valid spec as
    // a hint, so 48000 and 2 fill in, and the FIX flags below let the server replace them. A
    // request of rate 0 and 1 channel may come back as 44100 Hz mono.
    spec.rate = request_.rate ? request_.rate : 48000;
    spec.channels = static_cast<std::uint8_t>(request_.channels ? request_.channels : 2);
    if (!pa_sample_spec_valid(&spec))
      return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_INVALID, pa_strerror(PA_ERR_INVALID)});
    stream_ = pa_stream_new(context_, request_.stream_name.c_str(), &spec, nullptr);
    if (!stream_) return failed();
    pa_stream_set_state_callback(stream_, &PulseRecordStream::stream_changed, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::readable, this);
    pa_stream_set_overflow_callback(stream_, &PulseRecordStream::overflowed, this);
    pa_stream_set_moved_callback(stream_, &PulseRecordStream::moved, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three concern playback only; -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Size in bytes of the pieces the server delivers: 20 ms of 48000 Hz stereo floats is 48000 *
    // 2 * 4 * 0.02 = 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{request_.fragment_ms} * PA_USEC_PER_MSEC, &spec));
    int flags = PA_STREAM_ADJUST_LATENCY;
    if (request_.corked) flags |= PA_STREAM_START_CORKED;
    if (!request_.rate) flags |= PA_STREAM_FIX_RATE;
    if (!request_.channels) flags |= PA_STREAM_FIX_CHANNELS;
    if (pa_stream_connect_record(stream_, request_.source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
      return failed();
    const bool connected = wait_until([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!connected) return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)});
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failed();

    // Read back from the stream, since the FIX flags allow it to differ from the spec asked for.
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
    rate_ = actual->rate;
    channels_ = actual->channels;
    index_ = pa_stream_get_index(stream_);
    device_index_ = pa_stream_get_device_index(stream_);
    // Which source the server picked is known only once the stream is connected, so a monitor can
    // be turned down no earlier.
    if (request_.input_only) {
      auto monitor = is_monitor(device_index_);
      if (!monitor) return std::unexpected(monitor.error());
      if (*monitor)
        return std::unexpected(OpenError{OpenFailure::NoSource, PA_ERR_NOENTITY, "the only input is the monitor of an output"});
    }
    running_ = true;
    return {};
  }

  // Read without the lock: these values are written only in open(), before the caller gets the
  // stream.
  std::uint32_t rate() const override { return rate_; }
  std::uint32_t channels() const override { return channels_; }
  std::uint32_t index() const override { return index_; }

  // Returns 0 or a PulseAudio error code, after the server has answered. It sleeps on the loop, so
  // it must not run on the event thread.
  int set_corked(bool corked) override {
    Locked lock(loop_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return PA_ERR_BADSTATE;
    // Lives on this stack frame, which is sound because the operation has finished or been
    // cancelled before the function returns.
    struct Outcome {
      pa_threaded_mainloop* loop;
      int success = -1;
    } outcome{loop_};
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int success, void* data) {
          auto* o = static_cast<Outcome*>(data);
          o->success = success;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &outcome);
    if (!op) return pa_context_errno(context_);
    const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return PA_ERR_TIMEOUT;
    // Still -1 when the operation was cancelled by a lost connection, as the callback does not run
    // then. The context may hold no error code, and 0 would read as success, hence the fallback.
    if (outcome.success != 1) {
      const int code = pa_context_errno(context_);
      return code ? code : PA_ERR_UNKNOWN;
    }
    return 0;
  }

  // The lock keeps callbacks out during the swap: once this returns, the previous function is not
  // called again.
  void set_on_data(std::function<void(std::span<const float>)> on_data) override {
    Locked lock(loop_);
    request_.on_data = std::move(on_data);
  }

 private:
  // The event thread runs callbacks with this lock held; every other thread takes it.
  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // With the lock held: waits for `done`, which the callbacks make true, for at most the
  // connection time-out (a stuck server must not hang the caller).
  template <typename F>
  bool wait_until(F done) {
    // pa_threaded_mainloop_wait has no time-out of its own, so a timer event signals the loop when
    // time is up. Any signal wakes the wait, hence the loop around `done`; a condition that
    // already holds returns without sleeping.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kConnectTimeout);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    // Must go before `timer` leaves the stack, because the event holds a pointer to it.
    api->time_free(event);
    return done();
  }

  // With the lock held: whether the source is the monitor of a sink.
  std::expected<bool, OpenError> is_monitor(std::uint32_t source) {
    struct Look {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool monitor = false;
    } look{loop_};
    pa_operation* op = pa_context_get_source_info_by_index(
        context_, source,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<Look*>(data);
          // The server calls once with the source (eol 0) and once more to end the list; only the
          // closing call wakes the waiter.
          if (eol == 0 && info) {
            l->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            return;
          }
          l->done = true;
          pa_threaded_mainloop_signal(l->loop, 0);
        },
        &look);
    if (!op) return std::unexpected(failed().error());
    const bool answered = wait_until([&] { return look.done; });
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return std::unexpected(OpenError{OpenFailure::Failed, PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)});
    return look.monitor;
  }

  std::unexpected<OpenError> no_server() const {
    const int code = pa_context_errno(context_);
    return std::unexpected(OpenError{OpenFailure::NoServer, code, pa_strerror(code)});
  }

  // Reads the context's last error, so call it straight after the failing step. An unknown source
  // name gives PA_ERR_NOENTITY and so NoSource.
  std::unexpected<OpenError> failed() const {
    const int code = pa_context_errno(context_);
    if (code == PA_ERR_NOENTITY) return std::unexpected(OpenError{OpenFailure::NoSource, code, pa_strerror(code)});
    if (code == PA_ERR_CONNECTIONTERMINATED)
      return std::unexpected(OpenError{OpenFailure::NoServer, code, pa_strerror(code)});
    return std::unexpected(OpenError{OpenFailure::Failed, code, pa_strerror(code)});
  }

  void report(StreamEvent kind, std::string message = {}) {
    if (request_.on_error) request_.on_error(StreamError{kind, std::move(message)});
  }

  // The end of the stream is told once, whichever of the stream and the connection
  // notices it first.
  void report_end(StreamEvent kind, std::string message = {}) {
    if (ended_) return;
    ended_ = true;
    report(kind, std::move(message));
  }

  static void context_changed(pa_context* c, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const auto state = pa_context_get_state(c);
    // Before running_ is set, open() sees the state itself and returns the failure.
    if (self->running_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED))
      self->report_end(StreamEvent::HostNotAvailable);
  }

  static void stream_changed(pa_stream* s, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!self->running_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
    const int code = pa_context_errno(self->context_);
    switch (code) {
      case PA_ERR_NOENTITY:
      case PA_ERR_KILLED: self->report_end(StreamEvent::DeviceNotAvailable); break;
      case PA_ERR_ACCESS: self->report_end(StreamEvent::PermissionDenied); break;
      case PA_ERR_CONNECTIONTERMINATED:
      case PA_ERR_CONNECTIONREFUSED: self->report_end(StreamEvent::HostNotAvailable); break;
      default: self->report_end(StreamEvent::Other, pa_strerror(code));
    }
  }

  static void readable(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      size_t size = 0;
      // Size 0 means the buffer is empty, and there is then no fragment to drop.
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      // No bytes with a size is a hole in the stream: nothing to hand over.
      // While a move is being looked into, the data may already be the new source's,
      // which is not ours if the old one was removed.
      if (bytes && !self->gone_ && self->checks_.empty() && self->request_.on_data && self->channels_) {
        std::size_t count = size / sizeof(float);
        // Counts samples, not frames, and keeps whole frames only: 20 bytes of stereo are 5
        // floats, of which 4 are passed on.
        count -= count % self->channels_;
        if (count) self->request_.on_data(std::span(static_cast<const float*>(bytes), count));
      }
      // Needed for skipped data too, or peek would return the same fragment again. The span given
      // to on_data is invalid from here on.
      pa_stream_drop(s);
    }
  }

  static void overflowed(pa_stream*, void* data) { static_cast<PulseRecordStream*>(data)->report(StreamEvent::Overflow); }

  // The server moves a stream whose source is removed to another one (a monitor, when no
  // other input exists): that is the loss of the device, and recording on from elsewhere
  // would mix a different signal into the capture. Only a stream whose old source still
  // exists was moved on purpose.
  static void moved(pa_stream* s, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    const std::uint32_t old = self->device_index_;
    self->device_index_ = pa_stream_get_device_index(s);
    // One entry per lookup, oldest first, matching the order in which the replies arrive: moves
    // from A to B to C queue A, then B.
    self->checks_.push_back(false);
    if (pa_operation* op = pa_context_get_source_info_by_index(self->context_, old, &PulseRecordStream::old_source, self))
      pa_operation_unref(op);
    else
      self->checks_.pop_back();
  }

  // For a source that still exists this runs twice: eol 0 marks the entry, then the closing call
  // removes it and reports Moved. For a removed one it runs once, with a negative eol and
  // PA_ERR_NOENTITY. Any other error does not prove a removal, so it counts as a move.
  static void old_source(pa_context* c, const pa_source_info*, int eol, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    if (self->checks_.empty()) return;
    if (eol == 0) {
      self->checks_.front() = true;
      return;
    }
    const bool found = self->checks_.front();
    self->checks_.pop_front();
    if (found || (eol < 0 && pa_context_errno(c) != PA_ERR_NOENTITY)) {
      self->report(StreamEvent::Moved);
      return;
    }
    // Set before corking, which takes effect only later; readable() discards what arrives in
    // between.
    self->gone_ = true;
    if (pa_operation* op = pa_stream_cork(self->stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    self->report_end(StreamEvent::DeviceNotAvailable);
  }

  RecordRequest request_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::uint32_t rate_ = 0, channels_ = 0, index_ = PA_INVALID_INDEX, device_index_ = PA_INVALID_INDEX;
  // The rest is touched on the event thread (or with its lock held) only.
  bool running_ = false;  // opened: failures from here on are reported to on_error
  bool ended_ = false;    // the end of the stream was reported
  bool gone_ = false;     // the source was removed: data that still arrives is not ours
  std::deque<bool> checks_;  // moves whose old source is being looked up; found yet
};

}  // namespace

// On failure the half-built stream is destroyed here, after open() has released the loop's lock,
// which the destructor takes again.
std::expected<std::unique_ptr<RecordStream>, OpenError> RecordStream::open(RecordRequest request) {
  auto stream = std::make_unique<PulseRecordStream>(std::move(request));
  if (auto opened = stream->open(); !opened) return std::unexpected(opened.error());
  return stream;
}

std::string error_text(int code) {
  const char* text = pa_strerror(code);
  // pa_strerror gives null for a code it does not know, and a std::string cannot be made from
  // null; 999 would become "error 999".
  return text ? text : "error " + std::to_string(code);
}

}  // namespace korvelith_native::audio
