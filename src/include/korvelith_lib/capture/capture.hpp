#pragma once

// A meeting's capture to disk: the thread "korvelith-capture" drains the recording's
// microphone and system audio every 100 ms, cuts both into aligned 10 ms frames, cancels
// the system audio's echo in the microphone and writes the partial WAV files of the
// session folder, flushed about once a second so a crash loses little:
//   "audio.partial.wav"    mono microphone, or stereo: echo-cancelled microphone | system
//   "capture.partial.wav"  with system audio only: raw microphone | system

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "korvelith_core/channel.hpp"
#include "korvelith_lib/audio_processing/aec.hpp"
#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/audio/system_audio.hpp"

namespace korvelith_lib::capture {

// One 16 kHz 16-bit PCM WAV file written as it grows: the header is on disk from the
// start and brought up to date at every flush, so the file is valid up to its last flush.
class PartialWav {
 public:
  // A new file (an existing one is refused): "create {path}: …", "clone handle: …",
  // "wav create: …". `channels` is 1 or 2.
  static std::expected<PartialWav, std::string> create(const std::filesystem::path& path, std::uint16_t channels);

  PartialWav(PartialWav&& other) noexcept;
  PartialWav& operator=(PartialWav&& other) noexcept;
  PartialWav(const PartialWav&) = delete;
  PartialWav& operator=(const PartialWav&) = delete;
  // An unfinished file is closed with its header brought up to date where possible,
  // without a sync.
  ~PartialWav();

  // One sample, clamped to ±1 and scaled by 32,767 toward zero (NaN as 0): "wav write: …".
  std::expected<void, std::string> write(float sample);
  // Buffered samples out, header up to date: "wav flush: …".
  std::expected<void, std::string> flush();
  // Header final, data out and synced to disk, closed: "wav finalize: …", "sync wav: …".
  std::expected<void, std::string> finish();

 private:
  PartialWav(int fd, int sync_fd, std::uint16_t channels);
  std::expected<void, std::string> write_out();
  std::expected<void, std::string> write_header();
  void close();

  int fd_ = -1;
  int sync_fd_ = -1;  // a second handle of the file, for the final sync
  std::uint16_t channels_ = 1;
  std::vector<char> buffer_;  // up to 8 KiB not yet written
  std::uint64_t data_bytes_ = 0;  // written, buffered or not
  std::uint64_t disk_bytes_ = 0;  // of those, in the file
};

// What a look at a partial file's header after an unclean end found: the data bytes it
// declared and those it declares now (the same when nothing needed changing).
struct HeaderFit {
  std::uint64_t declared = 0;
  std::uint64_t now = 0;
  std::uint16_t channels = 1;
};

// Brings the header of a partial file that a capture may not have finished cleanly into
// line with the whole frames on disk (as many as a WAV header can declare), synced. While
// recording the header is rewritten every half second and the data is never synced: a
// kill leaves frames written after the last rewrite, which the readers would drop, and
// a power loss can leave a header claiming more than reached the disk, which they would
// refuse.
// "fit header: open: …" for a path that cannot be opened for writing or is no regular
// file (a symbolic link or a pipe is refused, not followed or waited on), "wav open: …"
// for a file that is no 16-bit PCM WAV file, "fit header: …" when the header cannot be
// rewritten.
std::expected<HeaderFit, std::string> fit_partial_header(const std::filesystem::path& path);

struct CaptureOutcome {
  std::uint64_t mic_samples = 0;     // pushed, padding not counted
  std::uint64_t system_samples = 0;
  bool system_audio = false;         // whether the capture included system audio
};

// The frames on their way to the files; touched by the capture thread only.
struct Pipeline {
  std::deque<float> mic_queue, system_queue;
  PartialWav audio_file;
  std::optional<PartialWav> capture_file;
  std::chrono::steady_clock::time_point last_flush;
  std::optional<aec::StreamingAec> aec;
  std::size_t frame = 160;
  std::uint64_t mic_total = 0, system_total = 0;
  // Samples of a source already written as silence because they came too late: dropped
  // as they arrive, so what follows stays in step with the other source.
  std::uint64_t mic_debt = 0, system_debt = 0;
  // Where the microphone's stream was filled with silence ([begin, end) in samples taken
  // from its queue): written as silence, not as what the canceller makes of it.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> mic_filled;
  std::uint64_t mic_taken = 0;
  bool has_system = false;

  // Queues both sources (the system's empty without system audio), lets neither run more
  // than 4,000 samples (a quarter second) ahead of the other before the late one is taken
  // as silence, writes every whole frame and flushes the headers twice a second: so a
  // crash loses about a second of either track at most.
  std::expected<void, std::string> push(std::span<const float> mic, std::span<const float> system);
  // Writes the next n (at most `frame`) samples of each queue, padding a short queue.
  std::expected<void, std::string> write_frame(std::size_t n);
};

using StopChannel = korvelith_core::Channel<std::monostate>;

// The thread body: ticks every 100 ms until a stop message or a closed channel, then
// stops both sources, writes what is left and finishes the files.
std::expected<CaptureOutcome, std::string> run(Pipeline pipeline, audio::MicWorker mic,
                                               std::optional<audio::system_audio::SystemAudioWorker> system,
                                               StopChannel stop);

class CaptureWriter {
 public:
  using AecFactory = std::function<std::expected<aec::StreamingAec, std::string>()>;

  // Creates the partial files in `folder` and starts the capture thread with the started
  // microphone worker and the running system-audio worker, if any. On a failure both
  // workers are torn down; files already made stay.
  static std::expected<CaptureWriter, std::string> spawn(
      const std::filesystem::path& folder, audio::MicWorker mic,
      std::optional<audio::system_audio::SystemAudioWorker> system);
  // The same with the echo canceller made by `make_aec`.
  static std::expected<CaptureWriter, std::string> spawn(
      const std::filesystem::path& folder, audio::MicWorker mic,
      std::optional<audio::system_audio::SystemAudioWorker> system, const AecFactory& make_aec);

  CaptureWriter(CaptureWriter&& other) noexcept;
  CaptureWriter& operator=(CaptureWriter&&) = delete;
  // Stops a writer still running, as stop does, and logs a failure.
  ~CaptureWriter();

  // Ends the capture and waits for the files to be finished: its outcome or its failure.
  std::expected<CaptureOutcome, std::string> stop() &&;
  std::expected<CaptureOutcome, std::string> stop_inner();

 private:
  using Result = std::expected<CaptureOutcome, std::string>;
  CaptureWriter(StopChannel stop, std::thread thread, std::future<Result> result);

  std::optional<StopChannel> stop_tx_;
  std::optional<std::thread> thread_;
  std::future<Result> result_;
};

}  // namespace korvelith_lib::capture
