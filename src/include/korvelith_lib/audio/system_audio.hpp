#pragma once

// What the machine plays (the other side of a call), recorded while a meeting is: a record
// stream on the monitor of the server's default output, opened as 48 kHz stereo float, so
// the worker's fixed downmix is exact. The stream's data callback only appends to a shared
// buffer; the reader takes it from there and downmixes on its own thread.
//
// The worker keeps the shape of a tap with an I/O procedure: the monitor stream stands for
// the tap, its data callback for the I/O procedure, and there is no aggregate device.
// After building, it reaches the platform only through an operation table, so teardown
// order, retries of failed steps and a failed detach can be tried with a table of fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvelith_lib/audio/downmix.hpp"
#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_native/audio.hpp"

namespace korvelith_lib::audio::system_audio {

// The samples exactly as the stream delivered them: interleaved stereo at 48 kHz.
// What a build says when the sound server has no output whose monitor could be recorded.
inline constexpr std::string_view kNoOutput = "there is no sound output to record";

struct TapBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// What the real operations act on.
struct TapPlatform {
  std::unique_ptr<korvelith_native::audio::RecordStream> stream;
  // Given to the stream it opens: runs on the stream's event thread.
  std::function<void(const korvelith_native::audio::StreamError&)> on_error;
};

// Each operation returns 0 or the client library's error code.
struct CoreAudioApi {
  // Building.
  std::function<int(TapPlatform&, std::uint32_t& tap_id)> create_tap;
  std::function<int(TapPlatform&, const std::shared_ptr<TapBuffer>& client, std::uint32_t& io_proc_id)>
      create_io_proc;
  // After building, in the order of the worker's use.
  std::function<int(TapPlatform&, std::uint32_t aggregate_id, std::uint32_t io_proc_id)> device_start;
  std::function<int(TapPlatform&, std::uint32_t aggregate_id, std::uint32_t io_proc_id)> device_stop;
  std::function<int(TapPlatform&, std::uint32_t aggregate_id, std::uint32_t io_proc_id)> destroy_io_proc;
  std::function<int(TapPlatform&, std::uint32_t aggregate_id)> destroy_aggregate;
  std::function<int(TapPlatform&, std::uint32_t tap_id)> destroy_tap;
};

// Over the sound server: start and stop cork and uncork the monitor stream, destroying
// the I/O procedure or the tap disconnects and releases it, and an aggregate is nothing.
extern const CoreAudioApi CORE_AUDIO;

// The data callback: appends the delivered samples to the lent buffer. Always 0.
int io_proc(std::span<const float> input, TapBuffer* client);

class SystemAudioWorker {
 public:
  // Told once, with the description, when the stream ends for good (its device or the
  // server went away); on the stream's event thread, which it must not call back into.
  using OnEnd = std::function<void(const std::string& description)>;

  // A built, not yet running worker; failures are AudioError::Config.
  static std::expected<SystemAudioWorker, AudioError> build(OnEnd on_end = {});
  static std::expected<SystemAudioWorker, AudioError> build(const CoreAudioApi& api, OnEnd on_end = {});

  SystemAudioWorker(SystemAudioWorker&&) noexcept;
  SystemAudioWorker& operator=(SystemAudioWorker&&) noexcept;
  ~SystemAudioWorker();  // cleanup

  // Starts the stream unless it runs; failures are AudioError::Stream.
  std::expected<void, AudioError> start();
  // Tears everything down and returns what was left in the buffer as 16 kHz mono.
  std::vector<float> stop() &&;
  // Idempotent teardown; a step that failed is tried again next time.
  void cleanup();
  // Takes what arrived since the last read, as 16 kHz mono; the grid carries over.
  std::vector<float> drain();

  // For the capture writer and the tests.
  const std::shared_ptr<TapBuffer>& buffer() const;
  bool running() const;

 private:
  struct State;
  explicit SystemAudioWorker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvelith_lib::audio::system_audio
