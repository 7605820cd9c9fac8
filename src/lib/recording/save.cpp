#include "korvelith_lib/recording/save.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/audio_processing/aec.hpp"
#include "korvelith_lib/audio/downmix.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/recording/transcribe.hpp"
#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Far beyond four hours of stereo 16 kHz audio, which is the longest a recording gets.
constexpr std::uint64_t kMaxFlacBytes = 2ull << 30;

// The writer's own text after its "{prefix}: ", for a failure reported under another name.
std::string_view reason(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix) && text.substr(prefix.size()).starts_with(": ")) return text.substr(prefix.size() + 2);
  return text;
}

std::expected<void, std::string> write_samples(capture::PartialWav& wav, std::span<const float> mic,
                                               std::span<const float> system) {
  if (system.empty()) {
    for (float s : mic)
      if (auto w = wav.write(s); !w) return std::unexpected(w.error());
    return {};
  }
  const std::size_t frames = std::max(mic.size(), system.size());
  for (std::size_t i = 0; i < frames; ++i) {
    if (auto w = wav.write(i < mic.size() ? mic[i] : 0.0f); !w)
      return std::unexpected(fmt::format("wav write L: {}", reason(w.error(), "wav write")));
    if (auto w = wav.write(i < system.size() ? system[i] : 0.0f); !w)
      return std::unexpected(fmt::format("wav write R: {}", reason(w.error(), "wav write")));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_wav(const fs::path& path, std::span<const float> mic,
                                           std::span<const float> system) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("file has no parent");
  // Gone on every path; after a good link the target is the file's only name.
  const StagingFile held(parent);
  const fs::path& staging = held.path();

  auto wav = capture::PartialWav::create(staging, system.empty() ? 1 : 2);
  if (!wav) {
    if (wav.error().starts_with("wav create")) return std::unexpected(wav.error());
    return std::unexpected("create staging file: " + wav.error());
  }
  if (auto written = write_samples(*wav, mic, system); !written) return written;
  if (auto finished = wav->finish(); !finished) {
    const std::string& text = finished.error();
    if (text.starts_with("sync wav")) return std::unexpected(fmt::format("sync file: {}", reason(text, "sync wav")));
    return std::unexpected(text);
  }
  if (::link(staging.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("commit {}: {}", path.string(), korvelith_core::fsguard::errno_text(errno)));
  return sync_parent(parent);
}

Tracks split_tracks(std::span<const std::int16_t> samples, std::uint16_t channels) {
  Tracks out;
  if (channels < 2) {
    out.mic.reserve(samples.size());
    for (auto s : samples) out.mic.push_back(audio::sample_from_i16(s));
    return out;
  }
  const std::size_t pairs = samples.size() / 2;
  out.mic.reserve(pairs);
  out.system.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    out.mic.push_back(audio::sample_from_i16(samples[2 * i]));
    out.system.push_back(audio::sample_from_i16(samples[2 * i + 1]));
  }
  return out;
}

std::expected<Tracks, std::string> read_wav_tracks(const fs::path& path) {
  auto pcm = korvelith_speech::audio::read_pcm16_wav(path);
  if (!pcm) return std::unexpected(pcm.error());
  std::vector<std::int16_t> samples(pcm->bytes.size() / 2);
  std::memcpy(samples.data(), pcm->bytes.data(), samples.size() * 2);  // little-endian, as is the host
  return split_tracks(samples, pcm->channels);
}

std::expected<Tracks, std::string> read_session_tracks(const fs::path& folder) {
  const fs::path wav = folder / "audio.wav";
  std::error_code ec;
  if (fs::exists(wav, ec)) return read_wav_tracks(wav);
  namespace fsguard = korvelith_core::fsguard;
  auto file = fsguard::open_regular(folder / "audio.flac");
  if (!file) return std::unexpected("read audio.flac: " + fsguard::io_text(file.error()));
  auto read = fsguard::read_bounded(std::move(*file), kMaxFlacBytes);
  if (!read) return std::unexpected("read audio.flac: " + fsguard::io_text(read.error()));
  if (read->truncated) return std::unexpected(fmt::format("read audio.flac: larger than {} bytes", kMaxFlacBytes));
  auto decoded = flac_file::decode(std::vector<std::uint8_t>(read->bytes.begin(), read->bytes.end()));
  if (!decoded) return std::unexpected(decoded.error());
  return split_tracks(decoded->samples, decoded->channels);
}

namespace {

long long ms_since(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}


constexpr const char* kRecoverySources[] = {"audio.partial.wav", "capture.partial.wav", "capture.wav"};

void drop_recovery_sources(const fs::path& folder) {
  std::error_code ec;
  for (const char* name : kRecoverySources) fs::remove(folder / name, ec);
}

// An audio.wav that cannot be read back while the audio it came from is still there: it
// is the partial file under a second name or was made from the capture, so it goes, and
// the next retry makes it again instead of reading the same file once more.
void drop_unreadable_wav(const fs::path& folder) {
  if (std::ranges::none_of(kRecoverySources, [&](const char* name) { return is_file(folder / name); })) return;
  const fs::path wav = folder / "audio.wav";
  if (::unlink(wav.c_str()) == 0)
    korvelith_core::log::info("recording", "{} could not be read back; removed for a retry to make it again", wav.string());
  else if (errno != ENOENT)
    korvelith_core::log::info("recording", "remove unreadable {}: {}", wav.string(), korvelith_core::fsguard::errno_text(errno));
}

// A partial file as the capture left it, its header lowered to the frames on disk when
// it claims more. A header that cannot be mended is left to the reader to refuse.
void fit_header(const fs::path& path) {
  auto fit = capture::fit_partial_header(path);
  if (!fit) {
    // A file that does not open as WAV is the reader's to report.
    if (!fit.error().starts_with("wav open: ")) korvelith_core::log::info("recording", "{}: {}", path.string(), fit.error());
    return;
  }
  if (fit->now == fit->declared) return;
  const auto ms = [&](std::uint64_t bytes) { return bytes / 2 / fit->channels / 16; };
  korvelith_core::log::info("recording", "{} claimed {}ms of audio but holds {}ms; kept what is there", path.string(),
                            ms(fit->declared), ms(fit->now));
}

// The raw two-channel capture as the final file, the microphone's echo of the system
// audio removed offline (left raw when the canceller fails).
std::expected<void, std::string> recover_audio(const fs::path& folder, const fs::path& wav) {
  fs::path source = folder / "capture.partial.wav";
  if (!is_file(source)) source = folder / "capture.wav";
  if (!is_file(source)) return std::unexpected("no captured audio was found for this recording");
  const auto began = Clock::now();
  fit_header(source);
  auto tracks = read_wav_tracks(source);
  if (!tracks) return std::unexpected(tracks.error());
  auto cleaned = aec::aec3_clean(tracks->mic, tracks->system);
  if (cleaned)
    tracks->mic = std::move(*cleaned);
  else
    korvelith_core::log::info("recording", "AEC failed, falling back to raw mic: {}", cleaned.error());
  if (auto written = write_wav(wav, tracks->mic, tracks->system); !written) return written;
  korvelith_core::log::info("recording", "recovered audio.wav from {} in {}ms", source.string(), ms_since(began));
  return {};
}

Outcome mark_saved(RecordingMeta& meta) {
  meta.status = RecordingStatus::transcribing(0.0f);
  return {};
}

// On the blocking pool: the capture ended (with `stop`), `audio.wav` committed and its
// tracks read.
std::expected<Tracks, std::string> blocking_save(AppState& app, RecordingState& state, const std::string& id,
                                                 bool stop) {
  const auto began = Clock::now();
  std::optional<StopResult> stopped;
  // Its files are still being made and its capture has not been handed over: what a save
  // read now would be a file that goes on growing.
  if (stop && state.is_starting(id)) return std::unexpected("The recording is still starting");
  if (stop)
    stopped = state.stop_capture(id);
  else if (state.is_capturing(id))
    return std::unexpected("recording is still capturing");
  if (state.with_active([](const RecordingState::ActiveMap& active) { return active.empty(); }))
    indicator::hide(app, true);
  // What reached the disk is saved all the same.
  if (stopped && !*stopped)
    korvelith_core::log::info("recording", "id={} capture ended with an error: {}", id, stopped->error());

  auto folder = session_dir(id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = commit_session(*folder);
  if (!meta) return std::unexpected(meta.error());
  if (state.test_hooks.save_committed) state.test_hooks.save_committed(*folder);
  auto tracks = read_session_tracks(*folder);
  if (!tracks) {
    drop_unreadable_wav(*folder);
    return tracks;
  }
  // Only audio that has been read back in full replaces the recovery sources.
  if (is_file(*folder / "audio.wav")) drop_recovery_sources(*folder);
  korvelith_core::log::info("recording", "stop id={}: saved in {}ms ({:.1f}s of audio)", id, ms_since(began),
                            static_cast<double>(meta->duration_ms) / 1000.0);
  return tracks;
}

// Runs on the runtime whatever becomes of finish_recording's caller.
rt::Task<std::expected<void, std::string>> save_task(AppState& app, std::shared_ptr<RecordingState> state,
                                                     std::string id, bool stop,
                                                     std::optional<TranscriptionGuard> guard) {
  std::expected<Tracks, std::string> saved;
  try {
    auto job = rt::blocking([&app, state, id, stop] { return blocking_save(app, *state, id, stop); });
    saved = co_await std::move(job);
  } catch (const std::exception& e) {
    saved = std::unexpected(std::string("join stop pipeline: ") + e.what());
  } catch (...) {
    saved = std::unexpected(std::string("join stop pipeline: the job failed"));
  }

  RecordingStatus status = RecordingStatus::transcribing(0.0f);
  if (!saved) {
    status = RecordingStatus::failed(fmt::format("{}. Retry transcription to save retained audio.", saved.error()));
    // A session still capturing or being started (saved again with stop off) keeps its
    // recording status.
    if (!state->is_capturing(id)) {
      try {
        auto job = rt::blocking([id, status] { return set_status(id, status); });
        if (auto written = co_await std::move(job); !written)
          korvelith_core::log::line("recording", "record save failure: " + written.error());
      } catch (const std::exception& e) {
        korvelith_core::log::line("recording", std::string("record save failure: ") + e.what());
      }
    }
  }
  // Under the lock a start takes to show the indicator and announce itself, so the two
  // never interleave.
  state->with_active([&](const RecordingState::ActiveMap& active) {
    if (active.contains(id) || state->is_starting(id)) return;
    if (active.empty()) indicator::hide(app, true);
    app.events().emit(event_names::kRecordingStopped, ProgressPayload{id, status}.to_json());
  });

  if (!saved) {
    guard.reset();  // the session may be saved again as soon as this answers
    co_return std::unexpected(std::move(saved.error()));
  }
  spawn_transcription(app, id, std::move(saved->mic), std::move(saved->system), std::move(guard));
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<RecordingMeta, std::string> commit_session(const fs::path& folder) {
  const fs::path wav = folder / "audio.wav", meta = folder / "meta.json";
  std::error_code ec;
  const auto wav_status = fs::status(wav, ec);
  const bool wav_exists = fs::exists(wav_status);
  // Archived after an earlier transcription: the audio stays as it is.
  if (!wav_exists && is_file(folder / "audio.flac")) return update_meta_at(meta, mark_saved);
  // A folder, a pipe (whose reader would wait for ever) or a device is never read as audio.
  if (wav_exists && !fs::is_regular_file(wav_status))
    return std::unexpected("audio.wav is not a file; recovery audio retained");

  if (!wav_exists) {
    const fs::path partial = folder / "audio.partial.wav";
    if (is_file(partial) && korvelith_speech::audio::open_pcm16_wav(partial)) {
      // No copy: the finished partial file is the final one under a second name.
      if (::link(partial.c_str(), wav.c_str()) != 0)
        return std::unexpected("commit audio.wav: " + korvelith_core::fsguard::errno_text(errno));
    } else if (auto recovered = recover_audio(folder, wav); !recovered) {
      return std::unexpected(recovered.error());
    }
  }
  // Also an audio.wav that an earlier save took over with its header unmended.
  fit_header(wav);
  if (auto synced = sync_parent(folder); !synced) return std::unexpected(synced.error());

  auto layout = korvelith_speech::audio::open_pcm16_wav(wav);
  if (!layout) return std::unexpected(layout.error());
  const auto frames = layout->data_bytes / 2 / layout->channels;
  const auto duration_ms = static_cast<std::int64_t>(frames / 16);
  auto updated = update_meta_at(meta, [&](RecordingMeta& record) {
    record.duration_ms = duration_ms;
    return mark_saved(record);
  });
  return updated;
}

rt::Task<std::expected<void, std::string>> finish_recording(AppState& app, std::shared_ptr<RecordingState> state,
                                                            std::string id, bool stop) {
  if (!valid_session_id(id)) co_return std::unexpected("invalid recording id: " + id);
  if (!state->begin_transcription(id)) co_return std::unexpected(std::string("recording is already saving or transcribing"));
  std::optional<TranscriptionGuard> guard;
  guard.emplace(state, id);
  try {
    auto task = save_task(app, state, id, stop, std::move(guard));
    auto spawned = boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_awaitable);
    co_return co_await std::move(spawned);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join recording save: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("join recording save: the task failed"));
  }
}

}  // namespace korvelith_lib::recording
