#include <algorithm>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/capture/capture.hpp"

namespace korvelith_lib::capture {

namespace {

// How far one source may run ahead of the other before the other's missing samples are
// written as silence. Both are live sources, so more than this is a stall (a suspended
// output, a lost device, a source that delivers in bursts), and waiting for it would keep
// the track that does arrive in memory, where a crash loses it.
constexpr std::size_t kMaxLag = 4000;  // 0.25 s
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kHeaderEvery = std::chrono::milliseconds(500);

// Up to n samples from the front of `queue`, padded with silence to `frame`.
std::vector<float> take(std::deque<float>& queue, std::size_t n, std::size_t frame) {
  std::vector<float> out(frame, 0.0f);
  const std::size_t k = std::min(n, queue.size());
  std::copy_n(queue.begin(), k, out.begin());
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

}  // namespace

std::expected<void, std::string> Pipeline::push(std::span<const float> mic, std::span<const float> system) {
  // What arrives for a stretch already written as silence has no place left. Only what a
  // late source sends beyond the other's pace is its backlog: a source that delivers at the
  // same pace (one that started late or woke from a suspend) sends audio of now, and what it
  // owes is never coming.
  auto pay = [](std::span<const float>& samples, std::size_t other, std::uint64_t& debt) {
    if (debt == 0 || samples.empty()) return;
    const std::size_t backlog = samples.size() > other ? samples.size() - other : 0;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(debt, backlog));
    debt = backlog == 0 ? 0 : debt - k;
    samples = samples.subspan(k);
  };
  mic_total += mic.size();
  system_total += has_system ? system.size() : 0;
  if (has_system) {
    const std::size_t mic_arrived = mic.size(), system_arrived = system.size();
    pay(mic, system_arrived, mic_debt);
    pay(system, mic_arrived, system_debt);
  }
  mic_queue.insert(mic_queue.end(), mic.begin(), mic.end());
  if (has_system) {
    system_queue.insert(system_queue.end(), system.begin(), system.end());
    if (mic_queue.size() > system_queue.size() + kMaxLag) {
      const std::size_t missing = mic_queue.size() - kMaxLag - system_queue.size();
      system_queue.insert(system_queue.end(), missing, 0.0f);
      system_debt += missing;
    } else if (system_queue.size() > mic_queue.size() + kMaxLag) {
      const std::size_t missing = system_queue.size() - kMaxLag - mic_queue.size();
      const std::uint64_t begin = mic_taken + mic_queue.size();
      mic_filled.emplace_back(begin, begin + missing);
      mic_queue.insert(mic_queue.end(), missing, 0.0f);
      mic_debt += missing;
    }
  }
  while (mic_queue.size() >= frame && (!has_system || system_queue.size() >= frame)) {
    if (auto written = write_frame(frame); !written) return written;
  }
  const auto now = std::chrono::steady_clock::now();
  // Often enough that the header is never a second behind the file, however late in a
  // tick the loop comes round: a kill then costs less than a second of what is on disk.
  if (now - last_flush >= kHeaderEvery) {
    if (auto f = audio_file.flush(); !f) return f;
    if (capture_file) {
      if (auto f = capture_file->flush(); !f) return f;
    }
    last_flush = now;
  }
  return {};
}

std::expected<void, std::string> Pipeline::write_frame(std::size_t n) {
  const std::size_t m = mic_queue.size();
  const std::uint64_t first = mic_taken;
  auto mic = take(mic_queue, n, frame);
  mic_taken += std::min(n, m);
  // Whether sample i of this frame is the microphone's own (not padding or fill).
  auto heard = [&](std::size_t i) {
    if (i >= m) return false;
    const std::uint64_t at = first + i;
    for (const auto& [begin, end] : mic_filled)
      if (at >= begin && at < end) return false;
    return true;
  };
  if (!has_system) {
    for (std::size_t i = 0; i < n; ++i)
      if (auto w = audio_file.write(mic[i]); !w) return w;
    return {};
  }
  auto system = take(system_queue, n, frame);
  if (capture_file) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto w = capture_file->write(mic[i]); !w) return w;
      if (auto w = capture_file->write(system[i]); !w) return w;
    }
  }
  if (aec) {
    const auto far = system;
    const auto raw = mic;
    std::string failed;
    if (auto r = aec->render(system); !r)
      failed = "aec render frame: " + r.error();
    else if (auto c = aec->capture(mic); !c)
      failed = "aec capture frame: " + c.error();
    system = far;
    if (!failed.empty()) {
      korvelith_core::log::line("recording", "AEC failed mid-capture, keeping raw mic from here: " + failed);
      aec.reset();
      mic = raw;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto w = audio_file.write(heard(i) ? mic[i] : 0.0f); !w) return w;
    if (auto w = audio_file.write(system[i]); !w) return w;
  }
  while (!mic_filled.empty() && mic_filled.front().second <= mic_taken) mic_filled.pop_front();
  return {};
}

std::expected<CaptureOutcome, std::string> run(Pipeline pipeline, audio::MicWorker mic,
                                               std::optional<audio::system_audio::SystemAudioWorker> system,
                                               StopChannel stop) {
  std::optional<std::string> failed;
  for (;;) {
    auto message = stop.recv_blocking_for(kTick);
    if (message || message.error() == korvelith_core::ChannelError::Closed) break;
    auto mic_samples = mic.drain();
    auto system_samples = system ? system->drain() : std::vector<float>{};
    // After a write error the sources are still drained, so they do not pile up.
    if (failed) continue;
    if (auto pushed = pipeline.push(mic_samples, system_samples); !pushed) {
      korvelith_core::log::line("recording", "capture write failed: " + pushed.error());
      failed = pushed.error();
    }
  }
  auto mic_rest = mic.stop();
  std::vector<float> system_rest;
  if (system) {
    system_rest = std::move(*system).stop();
    system.reset();
  }
  if (failed) return std::unexpected(*failed);
  if (auto pushed = pipeline.push(mic_rest, system_rest); !pushed) return std::unexpected(pushed.error());
  for (;;) {
    const std::size_t n = pipeline.has_system ? std::max(pipeline.mic_queue.size(), pipeline.system_queue.size())
                                              : pipeline.mic_queue.size();
    if (n == 0) break;
    if (auto w = pipeline.write_frame(std::min(n, pipeline.frame)); !w) return std::unexpected(w.error());
  }
  if (auto f = pipeline.audio_file.finish(); !f) return std::unexpected(f.error());
  if (pipeline.capture_file) {
    if (auto f = pipeline.capture_file->finish(); !f) return std::unexpected(f.error());
  }
  return CaptureOutcome{pipeline.mic_total, pipeline.system_total, pipeline.has_system};
}

}  // namespace korvelith_lib::capture
