#pragma once

// Microphone capture: a `MicWorker` is the handle of one thread, "korvelith-mic", that
// owns at most one record stream on the server's default input and keeps what it
// delivers as one growing buffer of mono 16 kHz floats. Consumers talk to the thread by
// commands (start, drain, stop, shut down), each answered on a reply channel of its own.

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvelith_core/channel.hpp"
#include "korvelith_lib/audio/downmix.hpp"
#include "korvelith_lib/core/events.hpp"
#include "korvelith_native/audio.hpp"

namespace korvelith_lib::audio {

struct AudioError {
  enum class Kind { NoInputDevice, Config, Stream, WorkerDied };
  Kind kind;
  std::string text;  // what Config, Stream and WorkerDied carry

  static AudioError no_input_device() { return {Kind::NoInputDevice, {}}; }
  static AudioError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static AudioError stream(std::string t) { return {Kind::Stream, std::move(t)}; }
  static AudioError worker_died(std::string t) { return {Kind::WorkerDied, std::move(t)}; }

  // "no input device", "config: …", "stream: …", "worker died: …".
  std::string message() const;
  // What the owner is shown: kNoMicrophone when there is no input to record (the worker's
  // start answer carries that as a stream text), else `message()`.
  std::string owner_text() const;
};

inline constexpr std::string_view kNoMicrophone = "No microphone found";

// Shared by the worker thread and the stream's data callback under `mutex`.
struct CaptureBuf {
  std::mutex mutex;
  std::vector<float> samples;  // mono 16 kHz, since the last drain
  StreamingDownmix downmix;
  // Why the stream ended (the device or the server went away); no more data comes.
  std::optional<std::string> ended;

  // The data callback's work for one device buffer of float samples.
  void append(std::span<const float> interleaved);
};

// The worker thread's running capture.
struct ActiveCapture {
  std::unique_ptr<korvelith_native::audio::RecordStream> stream;
  std::shared_ptr<CaptureBuf> buffer;
};

using StartReply = korvelith_core::Channel<std::expected<void, std::string>>;
using SamplesReply = korvelith_core::Channel<std::vector<float>>;

// What a drain takes: the samples, and why the stream ended if it has.
struct Drained {
  std::vector<float> samples;
  std::optional<std::string> ended;
};
using DrainReply = korvelith_core::Channel<Drained>;

struct MicCmd {
  struct Start {
    Events* events;  // the stream's error callback emits through it
    StartReply reply;
  };
  struct Stop {
    SamplesReply reply;
  };
  struct Drain {
    DrainReply reply;
  };
  struct Shutdown {};
  std::variant<Start, Stop, Drain, Shutdown> value;
};

using MicChannel = korvelith_core::Channel<MicCmd>;

// The thread body: serves commands in arrival order until Shutdown or until every
// sender is gone.
void worker_loop(MicChannel commands);

// What the stream's error callback does: the line on standard error and, for every kind
// but an overflow and a move, `recording:warn` through `events`. Returns the description
// of an error that ended the stream.
std::optional<std::string> on_stream_error(Events* events, const korvelith_native::audio::StreamError& error);

// The error's own text, or the description of its kind.
std::string describe(const korvelith_native::audio::StreamError& error);

class MicWorker {
 public:
  // Starts the worker thread (detached). A thread that cannot be made is fatal.
  static MicWorker spawn();

  MicWorker(MicWorker&& other) noexcept : commands_(std::exchange(other.commands_, std::nullopt)) {}
  MicWorker& operator=(MicWorker&&) = delete;
  // Sends Shutdown: the thread drops a running capture (its samples too) and ends.
  ~MicWorker();

  // Opens the stream, or keeps the running one; a stream that has ended is dropped (with
  // what it held) and a new one opened. Waits for the worker without a limit.
  std::expected<void, AudioError> start(Events& events);
  // The samples since the previous drain; capture goes on. Empty when idle.
  std::vector<float> drain();
  // The same, with why the stream ended if it has.
  Drained drain_checked();
  // Every sample not drained yet; the worker goes idle. Empty when idle.
  std::vector<float> stop();

 private:
  explicit MicWorker(MicChannel commands) : commands_(std::move(commands)) {}

  std::optional<MicChannel> commands_;
};

}  // namespace korvelith_lib::audio
