/*
 * Records the microphone on one worker thread that owns the stream. Each MicWorker method sends a
 * command carrying its own reply channel and blocks until the answer comes or the channel closes.
 * The stream's callback feeds audio into a CaptureBuf, which downmixes it under its mutex, and
 * drain or stop takes the samples out. Commands run one after another, so opening, draining and
 * closing cannot overlap. A fatal stream error marks the buffer as ended but leaves its samples
 * there to be collected.
 */
#include "korvelith_lib/audio/mic_worker.hpp"

#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/recording/records.hpp"

namespace korvelith_lib::audio {

namespace {

namespace na = korvelith_native::audio;

// Counted in 16 kHz mono samples: 60 × 16000 = 960000. The room is reserved up front so that
// appending in the callback need not reallocate until that much has piled up.
constexpr std::size_t kStartReserve = 960000;  // 60 s
constexpr std::size_t kDrainReserve = 32000;   // 2 s

// Uses try_send so that the worker does not wait on a caller; the callers make each reply channel
// for a single answer.
template <typename T>
void answer(korvelith_core::Channel<T>& reply, T value) {
  (void)reply.try_send(std::move(value));  // a caller that has gone is no matter
  reply.close();
}

// The description of a stream error that carries no text of its own.
std::string_view describe(na::StreamEvent kind) {
  switch (kind) {
    case na::StreamEvent::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case na::StreamEvent::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case na::StreamEvent::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case na::StreamEvent::Overflow: return "A buffer underrun or overrun occurred.";
    case na::StreamEvent::Moved:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case na::StreamEvent::Other: break;
  }
  return "An error occurred.";
}

// Returns an empty string on success and the error text otherwise. `active` is filled at the very
// end, so a failed start leaves no capture behind.
std::string start_capture(std::optional<ActiveCapture>& active, Events* events) {
  auto buffer = std::make_shared<CaptureBuf>();
  buffer->samples.reserve(kStartReserve);
  na::RecordRequest request;
  request.source = na::kDefaultSource;
  request.stream_name = "microphone";
  // Recording the machine's own output as the microphone would be wrong and silent about it.
  request.input_only = true;
  // Corked until the downmix knows the source's own rate and channels.
  request.corked = true;
  // Both callbacks share ownership of the buffer, so it exists for as long as the stream can call
  // them.
  request.on_data = [buffer](std::span<const float> samples) { buffer->append(samples); };
  request.on_error = [events, buffer](const na::StreamError& error) {
    if (const auto end = on_stream_error(events, error)) {
      std::lock_guard lock(buffer->mutex);
      // The first fatal error is kept; later ones are often just its consequences.
      if (!buffer->ended) buffer->ended = *end;
    }
  };
  auto stream = na::RecordStream::open(std::move(request));
  if (!stream) {
    // An open failure of any other kind is reported as a missing input device.
    if (stream.error().kind == na::OpenFailure::Failed) return AudioError::stream(stream.error().message).message();
    return AudioError::no_input_device().message();
  }
  {
    std::lock_guard lock(buffer->mutex);
    buffer->downmix = StreamingDownmix::for_device((*stream)->rate(), (*stream)->channels());
  }
  // Samples may arrive from here on, so the downmix has to be set up before this call.
  if (const int failed = (*stream)->set_corked(false)) {
    stream->reset();
    return AudioError::stream("play: " + na::error_text(failed)).message();
  }
  active.emplace(ActiveCapture{std::move(*stream), std::move(buffer)});
  return {};
}

}  // namespace

std::string AudioError::message() const {
  switch (kind) {
    case Kind::NoInputDevice: return "no input device";
    case Kind::Config: return "config: " + text;
    case Kind::Stream: return "stream: " + text;
    case Kind::WorkerDied: return "worker died: " + text;
  }
  return text;
}

std::string AudioError::owner_text() const {
  const AudioError none = no_input_device();
  // start_capture reports its failure as plain text, which MicWorker::start wraps as a Stream
  // error. The original kind is lost on the way, so a missing microphone is recognised by its text
  // as well.
  if (kind == Kind::NoInputDevice || (kind == Kind::Stream && text == none.message())) return std::string(kNoMicrophone);
  return message();
}

// Called from the stream's data callback. The lock covers the downmix state as well as the
// samples, since start_capture sets the downmix under the same mutex.
void CaptureBuf::append(std::span<const float> interleaved) {
  std::lock_guard lock(mutex);
  downmix.push(interleaved, samples);
}

namespace {

// A description that is already a sentence loses its own full stop before the next one.
std::string_view sentence(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string describe(const na::StreamError& error) {
  return error.message.empty() ? std::string(describe(error.kind)) : error.message;
}

// Returns nothing for an event that recording survives, and the description for one that ends it.
// Without `events` the end is still returned, but no warning is emitted.
std::optional<std::string> on_stream_error(Events* events, const na::StreamError& error) {
  const std::string description = describe(error);
  korvelith_core::log::plain("audio: stream error: " + description);
  if (error.kind == na::StreamEvent::Overflow || error.kind == na::StreamEvent::Moved) return std::nullopt;
  if (!events) return description;
  const recording::RecordingWarn warn{
      std::nullopt, "mic_stream_failed",
      "Microphone capture stopped: " + std::string(sentence(description)) + ". Audio recorded up to this point is kept."};
  events->emit(event_names::kRecordingWarn, warn.to_json());
  return description;
}

void worker_loop(MicChannel commands) {
  std::optional<ActiveCapture> active;
  for (;;) {
    auto command = commands.recv_blocking();
    // An empty receive means the channel is closed, which ends the loop just as Shutdown does.
    if (!command || std::holds_alternative<MicCmd::Shutdown>(command->value)) break;
    if (auto* start = std::get_if<MicCmd::Start>(&command->value)) {
      if (active) {
        bool ended = false;
        {
          std::lock_guard lock(active->buffer->mutex);
          ended = active->buffer->ended.has_value();
        }
        if (!ended) {
          // Starting a live capture succeeds without opening anything; the Events pointer of this
          // second start is not used.
          answer(start->reply, std::expected<void, std::string>{});
          continue;
        }
        // A stream that has ended delivers nothing more: what it captured goes with it,
        // and the start opens a new one.
        active.reset();
      }
      std::string failed = start_capture(active, start->events);
      answer(start->reply, failed.empty() ? std::expected<void, std::string>{}
                                          : std::expected<void, std::string>(std::unexpect, std::move(failed)));
    } else if (auto* drain = std::get_if<MicCmd::Drain>(&command->value)) {
      Drained taken;
      if (active) {
        std::vector<float> fresh;
        // Allocated before the lock is taken, so the audio callback waits for two swaps and not
        // for an allocation. The downmix is left as it is, so the next drain continues without a
        // seam.
        fresh.reserve(kDrainReserve);
        std::lock_guard lock(active->buffer->mutex);
        taken.samples.swap(active->buffer->samples);
        active->buffer->samples.swap(fresh);
        // Copied, not cleared: later drains report the end again until a stop or a new start drops
        // the capture.
        taken.ended = active->buffer->ended;
      }
      answer(drain->reply, std::move(taken));
    } else if (auto* stop = std::get_if<MicCmd::Stop>(&command->value)) {
      std::vector<float> taken;
      if (active) {
        ActiveCapture capture = std::move(*active);
        active.reset();
        // No callback runs once the stream is gone, so nothing arrives after the reply.
        capture.stream.reset();
        std::lock_guard lock(capture.buffer->mutex);
        taken.swap(capture.buffer->samples);
      }
      answer(stop->reply, std::move(taken));
    }
  }
  active.reset();
  // Commands still queued behind the end get their reply channels closed, so no caller
  // waits forever on a worker that has gone.
  commands.close();
  while (auto left = commands.try_recv()) {
    // Shutdown carries no reply channel, so the visitor closes one just where the command has it.
    std::visit([](auto& c) {
      if constexpr (requires { c.reply; }) c.reply.close();
    }, left->value);
  }
}

MicWorker MicWorker::spawn() {
  MicChannel commands(4);
  try {
    std::thread thread([commands] {
      // Linux refuses thread names longer than 15 characters; this one has 13.
      pthread_setname_np(pthread_self(), "korvelith-mic");
      worker_loop(commands);
    });
    // Detached, so nothing joins it; the thread works on its own copy of the channel and ends
    // through Shutdown or a closed channel.
    thread.detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn mic worker");
  }
  return MicWorker(std::move(commands));
}

// Does not wait for the thread: Shutdown queues behind earlier commands, and the stream may close
// after this returns.
MicWorker::~MicWorker() {
  if (!commands_) return;
  (void)commands_->send_blocking(MicCmd{MicCmd::Shutdown{}});
  commands_->close();
}

// The stream's error callback keeps a pointer to `events`, so it must outlive the capture and not
// just this call.
std::expected<void, AudioError> MicWorker::start(Events& events) {
  StartReply reply(1);
  if (!commands_ || !commands_->send_blocking(MicCmd{MicCmd::Start{&events, reply}}))
    return std::unexpected(AudioError::worker_died("send"));
  auto answered = reply.recv_blocking();
  // The worker closes a reply channel unanswered when it ends with the command still queued.
  if (!answered) return std::unexpected(AudioError::worker_died("reply dropped"));
  if (!*answered) return std::unexpected(AudioError::stream(std::move(answered->error())));
  return {};
}

// A worker that has gone gives the same empty result as a capture with no new samples.
Drained MicWorker::drain_checked() {
  DrainReply reply(1);
  if (!commands_ || !commands_->send_blocking(MicCmd{MicCmd::Drain{reply}})) return {};
  auto answered = reply.recv_blocking();
  return answered ? std::move(*answered) : Drained{};
}

// Loses the end marker; use drain_checked to learn that the stream has failed.
std::vector<float> MicWorker::drain() { return drain_checked().samples; }

// Returns what was captured since the last drain, after the stream has been closed.
std::vector<float> MicWorker::stop() {
  SamplesReply reply(1);
  if (!commands_ || !commands_->send_blocking(MicCmd{MicCmd::Stop{reply}})) return {};
  auto answered = reply.recv_blocking();
  return answered ? std::move(*answered) : std::vector<float>{};
}

}  // namespace korvelith_lib::audio
