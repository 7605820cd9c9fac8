/*
 * Starts and stops the thread that records a capture into WAV files. spawn creates the files and,
 * with system audio, an echo canceller, then moves them and the audio workers into a thread that
 * calls run. The CaptureWriter it returns keeps the stop channel, the thread and the future of its
 * result. stop() or the destructor sends the stop message, joins the thread and reads that result,
 * which can be taken only once; a filled thread_ marks that this is still to be done.
 */
#include <pthread.h>

#include <source_location>
#include <system_error>
#include <utility>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/capture/capture.hpp"

namespace korvelith_lib::capture {

std::expected<CaptureWriter, std::string> CaptureWriter::spawn(
    const std::filesystem::path& folder, audio::MicWorker mic,
    std::optional<audio::system_audio::SystemAudioWorker> system) {
  return spawn(folder, std::move(mic), std::move(system), [] { return aec::StreamingAec::create(); });
}

std::expected<CaptureWriter, std::string> CaptureWriter::spawn(
    const std::filesystem::path& folder, audio::MicWorker mic,
    std::optional<audio::system_audio::SystemAudioWorker> system, const AecFactory& make_aec) {
  // The microphone worker goes with this call when it fails; the system audio is torn
  // down here.
  auto fail = [&](std::string error) -> std::expected<CaptureWriter, std::string> {
    if (system) system->cleanup();
    return std::unexpected(std::move(error));
  };
  const bool has_system = system.has_value();
  std::optional<aec::StreamingAec> canceller;
  // Samples taken from each queue per frame: 160 is 10 ms at 16000 Hz. A canceller replaces it
  // with its own frame size, since write_frame hands it whole frames.
  std::size_t frame = 160;
  if (has_system) {
    if (auto made = make_aec(); made) {
      frame = made->frame_size();
      canceller.emplace(std::move(*made));
    } else {
      // Not fatal: the recording goes on without a canceller.
      korvelith_core::log::line("recording", "AEC unavailable, keeping raw mic: " + made.error());
    }
  }
  // With system audio, each frame holds the microphone sample and then the system one; otherwise
  // the file is mono. Creation is exclusive, so an existing file of this name makes spawn fail.
  auto audio_file = PartialWav::create(folder / "audio.partial.wav", has_system ? 2 : 1);
  if (!audio_file) return fail(audio_file.error());
  std::optional<PartialWav> capture_file;
  // Keeps the microphone as it was before echo cancellation, next to the system audio.
  if (has_system) {
    auto made = PartialWav::create(folder / "capture.partial.wav", 2);
    if (!made) return fail(made.error());
    capture_file.emplace(std::move(*made));
  }
  Pipeline pipeline{.audio_file = std::move(*audio_file),
                    .capture_file = std::move(capture_file),
                    .last_flush = std::chrono::steady_clock::now(),
                    .aec = std::move(canceller),
                    .frame = frame,
                    .has_system = has_system};
  // One slot is enough, as run ends at the first message. The thread gets a copy and the writer
  // keeps this one.
  StopChannel stop(1);
  std::promise<Result> promise;
  auto result = promise.get_future();
  try {
    std::thread thread([pipeline = std::move(pipeline), mic = std::move(mic), system = std::move(system), stop,
                        promise = std::move(promise)]() mutable {
      pthread_setname_np(pthread_self(), "korvelith-capture");
      // Set beforehand so that an exception from run still leaves an error for the promise, and
      // the future gets a value either way.
      Result outcome = std::unexpected(std::string("capture writer panicked"));
      try {
        outcome = run(std::move(pipeline), std::move(mic), std::move(system), stop);
      } catch (...) {
      }
      promise.set_value(std::move(outcome));
    });
    return CaptureWriter(std::move(stop), std::move(thread), std::move(result));
  } catch (const std::system_error& e) {
    // The thread's parts, workers among them, went with the failed start.
    return std::unexpected(std::string("spawn capture writer: ") + e.what());
  }
}

CaptureWriter::CaptureWriter(StopChannel stop, std::thread thread, std::future<Result> result)
    : stop_tx_(std::move(stop)), thread_(std::move(thread)), result_(std::move(result)) {}

// Moving from a std::optional leaves it filled, so the exchange empties both. Otherwise the
// destructor of other would try to stop a thread it no longer owns.
CaptureWriter::CaptureWriter(CaptureWriter&& other) noexcept
    : stop_tx_(std::exchange(other.stop_tx_, std::nullopt)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      result_(std::move(other.result_)) {}

CaptureWriter::~CaptureWriter() {
  // Destroying a std::thread that is still joinable ends the process, so a writer dropped without
  // stop() is stopped here and a failure is only logged.
  if (thread_) {
    if (auto stopped = stop_inner(); !stopped) {
      const auto here = std::source_location::current();
      korvelith_core::log::line(std::filesystem::path(here.file_name()).filename().string() + ":" +
                                    std::to_string(here.line()),
                                "stop capture on drop: " + stopped.error());
    }
  }
  if (stop_tx_) stop_tx_->close();
}

std::expected<CaptureOutcome, std::string> CaptureWriter::stop_inner() {
  if (!thread_) return std::unexpected(std::string("capture already stopped"));
  // Full or closed is fine: either way the thread ends.
  (void)stop_tx_->try_send(std::monostate{});
  // Waits until run has stopped the workers, written what is queued and finished the files.
  thread_->join();
  thread_.reset();
  return result_.get();
}

std::expected<CaptureOutcome, std::string> CaptureWriter::stop() && {
  auto stopped = stop_inner();
  // Done after a failed stop too, so the destructor finds both optionals empty and does nothing.
  stop_tx_->close();
  stop_tx_.reset();
  return stopped;
}

}  // namespace korvelith_lib::capture
