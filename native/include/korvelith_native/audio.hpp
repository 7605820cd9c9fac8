#pragma once

// Audio capture from the sound server: record streams of 32-bit float samples on a named
// source, through the PulseAudio client library, which PipeWire's pulse server answers
// as well. Each stream has a client connection and an event thread of its own, so one
// stream's server trouble never reaches another.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace korvelith_native::audio {

// The server's default input, and the monitor of its default output (everything the
// machine plays).
inline constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
inline constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// What can happen to a stream once it runs.
enum class StreamEvent {
  DeviceNotAvailable,  // the stream failed or its source went away; no more data comes
  HostNotAvailable,    // the connection to the server was lost; no more data comes
  PermissionDenied,    // the server refused access
  Overflow,            // samples were lost because they were not read in time
  Moved,               // the stream was moved to another source and goes on there
  Other,               // anything else; `message` says what
};

struct StreamError {
  StreamEvent kind;
  std::string message;  // the server's text; empty where the kind says it all
};

// Why a stream could not be opened.
enum class OpenFailure {
  NoServer,  // no sound server answered
  NoSource,  // the server has no such source (or, for `input_only`, only a monitor)
  Failed,    // anything else; `message` says what
};

struct OpenError {
  OpenFailure kind;
  int code = 0;  // the client library's error code
  std::string message;
};

struct RecordRequest {
  std::string source = kDefaultSource;
  // 0: the source's own sample rate / channel count.
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::string stream_name = "capture";
  // Opened corked: no data flows until set_corked(false).
  bool corked = false;
  // How much audio the server gathers before handing it over.
  std::uint32_t fragment_ms = 20;
  // A microphone is asked for: a source that is the monitor of an output (what the server
  // falls back to as its default input when there is no real one) is refused as NoSource.
  bool input_only = false;
  // Both run on the stream's event thread and must not call back into the stream.
  // Interleaved samples, whole frames only.
  std::function<void(std::span<const float>)> on_data = {};
  std::function<void(const StreamError&)> on_error = {};
};

class RecordStream {
 public:
  // Connects to the server (never starting one) and opens the stream; waits at most 15 s.
  static std::expected<std::unique_ptr<RecordStream>, OpenError> open(RecordRequest request);

  // Disconnects; no callback runs once this returns. Not from one of the callbacks.
  virtual ~RecordStream() = default;

  virtual std::uint32_t rate() const = 0;
  virtual std::uint32_t channels() const = 0;
  // The server's index of the stream (its "source output").
  virtual std::uint32_t index() const = 0;
  // Pauses or resumes the flow of data: 0, or the library's error code.
  virtual int set_corked(bool corked) = 0;
  // Replaces the data callback; the old one is not called after this returns.
  virtual void set_on_data(std::function<void(std::span<const float>)> on_data) = 0;
};

// The client library's code for an operation on something not (or no longer) there.
inline constexpr int kErrorBadState = 15;
// Its code for a device (or a default one) that does not exist.
inline constexpr int kErrorNoEntity = 5;

// The client library's text for an error code.
std::string error_text(int code);

}  // namespace korvelith_native::audio
