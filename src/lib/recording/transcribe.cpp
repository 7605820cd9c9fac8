/*
 * Turns a session's microphone and system audio into one transcript, in the background.
 * spawn_transcription claims the session and starts run_transcription, which awaits
 * transcribe_session and then archives the audio or records the failure. Each track is cut into
 * windows, and each window is written as a WAV file, transcribed and merged into a line list that
 * both tracks share, with the transcript saved after every window. The tracks run one after the
 * other, since they add to the same list and progress count. Blocking disk work is handed to jobs
 * off the runtime, and each is awaited before the next step.
 */
#include "korvelith_lib/recording/transcribe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/uuid.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/core/held_folder.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/recording/archive.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_speech::transcript::TranscriptSegment;

namespace {

constexpr std::uint64_t kWindowSeconds = 30;
// Keeps at least one second between window starts, since an overlap as long as the window would
// make the step 0 and the planning loops would never advance.
constexpr std::uint64_t kMaxOverlapSeconds = kWindowSeconds - 1;
constexpr std::uint64_t kPadMs = 150;
constexpr std::uint64_t kMergeGapMs = 800;
constexpr std::string_view kNoModel = "no speech-to-text model selected — open Settings → Speech-to-Text";

// Sticks at the largest value on overflow. A wrapped product could be a small, believable sample
// position, while a huge one is cut back to the track's length later.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t ms_to_samples(std::int64_t ms, std::uint64_t rate) {
  // Negative times count as 0, as the cast to unsigned would otherwise make them enormous. At a
  // rate of 16000, 1500 ms gives 24000 samples.
  return saturating_mul(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), rate) / 1000;
}

void emit_progress(AppState& app, const std::string& id, RecordingStatus status) {
  app.events().emit(event_names::kRecordingProgress, ProgressPayload{id, std::move(status)}.to_json());
}

using WindowFolder = std::shared_ptr<held_folder::HeldFolder>;

// A track's window files live in a folder of their own in the shared temporary folder:
// made new by this one call, so nobody could have put it there first, the owner's alone,
// since the windows are the meeting's audio, and held while in use, so that only a crash
// leaves it for the next start-up.
std::expected<WindowFolder, std::string> make_window_folder(std::string_view id, std::string_view source) {
  // The fresh UUID keeps a second run over the same session and track from colliding with a folder
  // left by an earlier one.
  auto made = held_folder::HeldFolder::make(
      fmt::format("{}{}-{}-{}", held_folder::kRecordingPrefix, id, source, korvelith_core::uuid_v4()));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_shared<held_folder::HeldFolder>(std::move(*made));
}

void remove_window_folder(held_folder::HeldFolder& dir) {
  if (auto removed = dir.remove(); !removed) korvelith_core::log::line("recording", "remove chunk dir: " + removed.error());
}

}  // namespace

// Returns windows as sample ranges with the end excluded. No spans at all means the whole track is
// cut evenly, whereas an empty list of spans means no speech was found and gives no windows. Spans
// must come in order of start, because each is merged with the latest stretch only.
std::vector<Window> plan_windows(std::uint64_t length, std::uint64_t rate,
                                 std::optional<std::span<const vad::SpeechSpan>> spans, std::uint64_t overlap) {
  const std::uint64_t ov = std::min(overlap, kMaxOverlapSeconds);
  const std::uint64_t width = saturating_mul(kWindowSeconds, rate);
  const std::uint64_t step = saturating_mul(kWindowSeconds - ov, rate);
  const std::uint64_t shared = saturating_mul(ov, rate);
  std::vector<Window> out;

  if (!spans) {
    if (length < rate) return out;
    // At a rate of 16000 with 1 second of overlap, a track of 960000 samples gives 0–480000,
    // 464000–944000 and 928000–960000.
    for (std::uint64_t start = 0; start < length;) {
      const std::uint64_t reach = saturating_add(start, width);
      const std::uint64_t end = std::min(reach, length);
      // Drops a tail shorter than one second. This happens only without overlap: 488000 samples at
      // 16000 leave 8000 after the first window. With overlap, the last window also holds at least
      // a second of shared audio.
      if (end - start < rate) break;
      out.push_back({start, end});
      // Without this stop, another window would start inside the shared part and hold nothing but
      // audio already covered.
      if (reach >= length) break;
      start = saturating_add(start, step);
    }
    return out;
  }

  const std::uint64_t pad = kPadMs * rate / 1000;
  const std::uint64_t gap = kMergeGapMs * rate / 1000;
  std::vector<Window> stretches;
  for (const auto& span : *spans) {
    if (span.end_ms <= span.start_ms) continue;
    const std::uint64_t s = ms_to_samples(span.start_ms, rate);
    const std::uint64_t e = ms_to_samples(span.end_ms, rate);
    const std::uint64_t padded_start = s > pad ? s - pad : 0;
    const std::uint64_t padded_end = std::min(saturating_add(e, pad), length);
    if (padded_end <= padded_start) continue;
    // At 16000 the padding is 2400 samples and the gap 12800. Speech at 1000–2000 ms and 3000–4000
    // ms pads to 13600–34400 and 45600–66400; since 45600 is within 34400 + 12800, both become one
    // stretch, 13600–66400. With the padding on both sides, pauses of up to 1100 ms are bridged.
    if (!stretches.empty() && padded_start <= saturating_add(stretches.back().end, gap)) {
      // The max matters when a span lies inside the previous one; taking its end would shorten the
      // stretch.
      stretches.back().end = std::max(stretches.back().end, padded_end);
    } else {
      stretches.push_back({padded_start, padded_end});
    }
  }
  for (const auto& [s, e] : stretches) {
    if (e - s <= width) {
      out.push_back({s, e});
      continue;
    }
    // Another window is cut only if the stretch goes on past the shared part, which the previous
    // window already covers. For a stretch 0–944000 at 16000 with 1 second of overlap, windows
    // start at 0 and 464000; 928000 + 16000 is not below 944000, so there is no third.
    for (std::uint64_t start = s; saturating_add(start, shared) < e; start = saturating_add(start, step))
      out.push_back({start, std::min(saturating_add(start, width), e)});
  }
  return out;
}

// Words heard in two windows are told apart by their times in place_segment, so a remote model
// without timestamps gets no overlap.
std::uint64_t overlap_seconds(const stt::SttModel& model) {
  if (std::holds_alternative<stt::SttModel::Whisper>(model.value)) return 1;
  if (const auto* remote = std::get_if<stt::RemoteStt>(&model.value)) return remote->timestamps ? 1 : 0;
  return 0;
}

// Adds one segment, shifting its times from the window to the track. `first` is where the current
// track's lines begin, so a line of the other track is never dropped for covering the same moment.
void place_segment(std::vector<TranscriptLine>& lines, std::size_t first, const TranscriptSegment& segment,
                   std::int64_t offset_ms, std::string_view source) {
  const std::int64_t start = segment.start_ms + offset_ms;
  const std::int64_t end = segment.end_ms + offset_ms;
  // With a last line of 28000–30000 ms and an offset of 29000, a segment of 0–1500 starts at 29000
  // and is shorter, so it is dropped. One of 0–2500 would replace the line. On equal length the
  // earlier line stays, and a segment that starts exactly at the last end is simply added.
  if (lines.size() > first && start < lines.back().end_ms) {
    const TranscriptLine& last = lines.back();
    // Overlapping windows hear the same words twice; the longer hearing is the fuller one.
    if (segment.end_ms - segment.start_ms <= last.end_ms - last.start_ms) return;
    lines.pop_back();
  }
  TranscriptLine line{start, end, segment.text, std::string(source), std::nullopt};
  if (segment.tokens) {
    // Token times count from the window's start as well and need the same shift. It is made on the
    // line's own copy, as the segment is const.
    auto& tokens = line.tokens.emplace(*segment.tokens);
    for (auto& token : tokens) {
      token.start_ms += offset_ms;
      token.end_ms += offset_ms;
    }
  }
  lines.push_back(std::move(line));
}

std::expected<void, std::string> write_transcript(std::string_view id, const std::vector<TranscriptLine>& lines,
                                                  std::string_view file) {
  std::string text;
  try {
    text = TranscriptFile{lines}.to_file_text();
  } catch (const std::exception& e) {
    // Encoding may throw, and callers expect failures as a returned error.
    return std::unexpected(fmt::format("encode transcript: {}", e.what()));
  }
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  // Rewritten after every window: a crash or a full disk mid-write must leave the last
  // whole transcript, never a torn one.
  auto written = write_file_atomic(*dir / file, text, "write transcript");
  // write_file_atomic puts this prefix on failures of the write step only. The errors of its other
  // steps get it here, so the message carries it exactly once.
  if (!written && !written.error().starts_with("write transcript: "))
    return std::unexpected("write transcript: " + written.error());
  return written;
}

// `samples`, `done` and `lines` belong to the caller, which must keep them alive until this task
// has finished; transcribe_into does so by awaiting it from the frame that holds them.
rt::Task<std::expected<void, std::string>> transcribe_track(AppState& app, stt::SttModel model,
                                                            std::optional<std::string> language, std::string id,
                                                            std::span<const float> samples, std::string source,
                                                            std::uint64_t total, std::uint64_t& done,
                                                            std::vector<TranscriptLine>& lines, std::string file) {
  std::function<std::expected<WindowFolder, std::string>()> making = [id, source] {
    return make_window_folder(id, source);
  };
  auto make_job = rt::off_runtime_expected(std::move(making));
  auto made = co_await std::move(make_job);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const WindowFolder held = std::move(*made);
  const fs::path dir = held->path();

  auto state = app.state<RecordingState>();
  std::expected<void, std::string> result = {};
  // Lines already present come from the track before, and place_segment must leave them alone.
  const std::size_t first = lines.size();

  // The detector gets its own copy, on the blocking pool.
  auto vad_state = app.state<vad::VadState>();
  std::function<std::expected<std::vector<vad::SpeechSpan>, std::string>()> detecting =
      [vad_state, copy = vad_state ? std::vector<float>(samples.begin(), samples.end()) : std::vector<float>{}]()
      -> std::expected<std::vector<vad::SpeechSpan>, std::string> {
    if (!vad_state) return std::unexpected(std::string("voice activity detection is not available"));
    return vad::detect_speech(*vad_state, copy);
  };
  auto vad_job = rt::off_runtime(std::move(detecting));
  auto detected = co_await std::move(vad_job);
  std::optional<std::vector<vad::SpeechSpan>> spans;
  // Failed detection does not fail the track: `spans` stays unset and plan_windows covers all of
  // the audio. The outer error means the job itself did not finish, the inner one is the
  // detector's own.
  if (!detected) {
    std::string text = detected.error();
    if (text.starts_with("join: ")) text = "join vad: " + text.substr(6);
    korvelith_core::log::info("recording", "vad off for source={}: {}", source, text);
  } else if (!*detected) {
    korvelith_core::log::info("recording", "vad off for source={}: {}", source, detected->error());
  } else {
    korvelith_core::log::info("recording", "vad source={}: {} speech span(s)", source, (*detected)->size());
    // An empty result still sets `spans`, so a silent track gets no windows and sends nothing to
    // the model.
    spans = std::move(**detected);
  }

  std::optional<std::span<const vad::SpeechSpan>> planned_spans;
  if (spans) planned_spans = std::span<const vad::SpeechSpan>(*spans);
  const auto windows = plan_windows(samples.size(), kTrackRate, planned_spans, overlap_seconds(model));
  const std::size_t n = windows.size();
  std::uint64_t furthest = 0;

  // Failures in the loop set `result` and break instead of returning, so that the window folder is
  // still removed below.
  for (std::size_t i = 0; i < n && result; ++i) {
    const auto [start, end] = windows[i];
    const std::size_t number = i + 1;
    // Where the window starts within the track, in milliseconds: at a rate of 16000, sample 464000
    // is 29000 ms.
    const auto offset_ms = static_cast<std::int64_t>(start * 1000 / kTrackRate);
    const double seconds = static_cast<double>(end - start) / static_cast<double>(kTrackRate);
    const fs::path chunk = dir / fmt::format("chunk-{}.wav", number);

    // The window is a view into the track, not a copy. That holds because the job is awaited here
    // while the caller's samples are alive.
    std::function<std::expected<void, std::string>()> writing = [chunk, window = samples.subspan(start, end - start)] {
      // Mono, and like every WAV file of a session readable by the owner only.
      return write_wav(chunk, window, {});
    };
    auto write_job = rt::off_runtime_expected(std::move(writing));
    auto wrote = co_await std::move(write_job);
    if (!wrote) {
      result = std::unexpected(std::move(wrote.error()));
      break;
    }
    korvelith_core::log::info("recording", "chunk {}/{} source={} ({:.1f}s)", number, n, source, seconds);

    const auto began = std::chrono::steady_clock::now();
    auto transcribing = stt::transcribe_wav(app, model, chunk, language);
    auto segments = co_await std::move(transcribing);
    if (!segments) {
      result = std::unexpected(std::move(segments.error()));
      break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    korvelith_core::log::info("recording", "chunk {}/{} done: {} segments, {}ms", number, n, segments->size(),
                              took.count());
    for (const auto& segment : *segments) place_segment(lines, first, segment, offset_ms, source);

    // The list stays untouched while this job runs: this task waits for it.
    std::function<std::expected<void, std::string>()> saving = [chunk, id, file, all = &lines]()
        -> std::expected<void, std::string> {
      // Each window's audio goes as soon as its text is in, so the files do not pile up over a
      // long meeting. A failed unlink is only logged, since the whole folder is removed later.
      if (::unlink(chunk.c_str()) != 0) korvelith_core::log::line("recording", "remove chunk wav: " + korvelith_core::fsguard::errno_text(errno));
      return write_transcript(id, *all, file);
    };
    auto save_job = rt::off_runtime_expected(std::move(saving));
    auto saved = co_await std::move(save_job);
    if (!saved) {
      result = std::unexpected(std::move(saved.error()));
      break;
    }

    // Counts just the samples beyond the furthest point reached, so overlap is not counted twice:
    // 0–480000 adds 480000, then 464000–944000 adds 464000. Silence skipped between windows is
    // counted along with the window after it.
    const std::uint64_t reach = std::max(end, furthest);
    done += reach - furthest;
    furthest = reach;
    // The max avoids dividing by zero, and the min keeps the fraction from passing 1.
    const float progress =
        std::min(1.0f, static_cast<float>(done) / static_cast<float>(std::max<std::uint64_t>(total, 1)));
    if (state) state->set_progress(id, progress);
    emit_progress(app, id, RecordingStatus::transcribing(progress));
  }
  // Silence after the last window, or a track without windows, still counts as done, so the next
  // track's progress starts from the right place.
  if (result && samples.size() > furthest) done += samples.size() - furthest;

  // The job shares ownership of the folder object, so it stays valid until the removal has run. A
  // failed removal is logged and leaves the track's result unchanged.
  std::function<bool()> removing = [held] {
    remove_window_folder(*held);
    return true;
  };
  auto remove_job = rt::off_runtime(std::move(removing));
  if (auto removed = co_await std::move(remove_job); !removed)
    korvelith_core::log::line("recording", "remove chunk dir: " + removed.error());
  co_return result;
}

void remove_unfinished_transcript(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return;
  // ENOENT is no failure here: a run that wrote straight to the transcript, or ended early, leaves
  // no such file.
  if (::unlink((*dir / kProgressFile).c_str()) != 0 && errno != ENOENT)
    korvelith_core::log::line("recording", "remove unfinished transcript: " + korvelith_core::fsguard::errno_text(errno));
}

namespace {

// The file a run writes its progress to: the transcript itself only when there surely is
// none yet; beside it otherwise, cleared of what a run cut off by a crash left there.
std::string progress_file(std::string_view id) {
  if (auto dir = session_dir(id)) {
    struct stat st{};
    // lstat does not follow links, so even a link to nothing counts as an existing transcript. An
    // error other than ENOENT leaves the question open and leads to the separate file too.
    if (::lstat((*dir / kTranscriptFile).c_str(), &st) != 0 && errno == ENOENT) return std::string(kTranscriptFile);
  }
  remove_unfinished_transcript(id);
  return std::string(kProgressFile);
}

// The finished run's transcript in place of the earlier one, durably.
std::expected<void, std::string> put_in_place(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path target = *dir / kTranscriptFile;
  // write_transcript has already synced the contents, so what remains is the swap of names and the
  // sync of the folder.
  if (::rename((*dir / kProgressFile).c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("write transcript: commit {}: {}", target.string(),
                                       korvelith_core::fsguard::errno_text(errno)));
  return sync_parent(*dir);
}

rt::Task<std::expected<void, std::string>> transcribe_into(AppState& app, std::string id, stt::SttModel model,
                                                           std::optional<std::string> language, std::vector<float> mic,
                                                           std::vector<float> system, std::string file) {
  // Both tracks share one total, so progress runs once from 0 to 1 over the session and does not
  // start again for the second track.
  const std::uint64_t total = mic.size() + system.size();
  std::uint64_t done = 0;
  std::vector<TranscriptLine> lines;
  // An empty track is skipped. If both are empty, an empty transcript is still written and the
  // session is marked done.
  if (!mic.empty()) {
    auto track = transcribe_track(app, model, language, id, mic, "mic", total, done, lines, file);
    if (auto ok = co_await std::move(track); !ok) co_return ok;
  }
  if (!system.empty()) {
    auto track = transcribe_track(app, model, language, id, system, "system", total, done, lines, file);
    if (auto ok = co_await std::move(track); !ok) co_return ok;
  }
  // Sorting waits until both tracks are finished, because place_segment relies on the current
  // track's lines being at the end of the list. Being stable, the sort keeps a microphone line
  // ahead of a system line with the same start.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });

  // The status becomes done only after the sorted transcript is under its final name, so a session
  // marked done has its full text. If an earlier step fails, the status is not touched here.
  std::function<std::expected<void, std::string>()> finishing = [id, file, lines = std::move(lines)]()
      -> std::expected<void, std::string> {
    if (auto written = write_transcript(id, lines, file); !written) return written;
    if (file != kTranscriptFile) {
      if (auto placed = put_in_place(id); !placed) return placed;
    }
    if (auto status = set_status(id, RecordingStatus::done()); !status) return std::unexpected(status.error());
    return {};
  };
  auto finish_job = rt::off_runtime_expected(std::move(finishing));
  auto finished = co_await std::move(finish_job);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Sent after the status is on disk, so a listener that rereads the record on this event finds it
  // done.
  emit_progress(app, id, RecordingStatus::done());
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<void, std::string>> transcribe_session(AppState& app, std::string id, std::vector<float> mic,
                                                              std::vector<float> system) {
  // Model and language are looked up once, so a change of settings during the run cannot give the
  // two tracks different ones.
  auto model = dictation::active_model(app);
  if (!model) co_return std::unexpected(std::string(kNoModel));
  auto language = dictation::active_language(app);

  std::function<std::string()> choosing = [id] { return progress_file(id); };
  auto choose_job = rt::off_runtime(std::move(choosing));
  auto chosen = co_await std::move(choose_job);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const std::string file = std::move(*chosen);

  auto run = transcribe_into(app, id, std::move(*model), std::move(language), std::move(mic), std::move(system), file);
  auto ran = co_await std::move(run);
  // If the run wrote straight to the transcript file, there was no earlier one to protect, and the
  // windows saved before the failure stay there.
  if (!ran && file != kTranscriptFile) {
    // The earlier transcript stays the session's; what this run made of it goes.
    std::function<bool()> removing = [id] {
      remove_unfinished_transcript(id);
      return true;
    };
    auto remove_job = rt::off_runtime(std::move(removing));
    if (auto removed = co_await std::move(remove_job); !removed)
      korvelith_core::log::line("recording", "remove unfinished transcript: " + removed.error());
  }
  co_return ran;
}

namespace {

rt::Task<void> run_transcription(AppState& app, std::string id, std::vector<float> mic, std::vector<float> system,
                                 TranscriptionGuard guard) {
  auto session = transcribe_session(app, id, std::move(mic), std::move(system));
  auto outcome = co_await std::move(session);
  if (outcome) {
    std::function<std::expected<void, std::string>()> archiving = [id]() -> std::expected<void, std::string> {
      auto dir = session_dir(id);
      // A folder that cannot be resolved has nothing this step could archive.
      if (!dir) return {};
      return archive_session(*dir);
    };
    auto archive_job = rt::off_runtime(std::move(archiving));
    auto archived = co_await std::move(archive_job);
    // A failed archive is only logged: the transcript is complete and the status stays done.
    if (!archived) {
      std::string text = archived.error();
      if (text.starts_with("join: ")) text = "join archive: " + text.substr(6);
      korvelith_core::log::line("recording", "archive recording: " + text);
    } else if (!*archived) {
      korvelith_core::log::line("recording", "archive recording: " + archived->error());
    }
  } else {
    // Copied because it is used twice, in the job that stores the status and in the event after
    // it. The event goes out even if storing the status failed.
    const std::string error = outcome.error();
    std::function<std::expected<void, std::string>()> recording_failure = [id, error]()
        -> std::expected<void, std::string> {
      if (auto status = set_status(id, RecordingStatus::failed(error)); !status)
        return std::unexpected(status.error());
      return {};
    };
    auto status_job = rt::off_runtime_expected(std::move(recording_failure));
    if (auto written = co_await std::move(status_job); !written)
      korvelith_core::log::line("recording", "record transcription failure: " + written.error());
    emit_progress(app, id, RecordingStatus::failed(error));
  }
  // Only now: the session counts as being transcribed until its audio is archived.
  (void)guard;
}

}  // namespace

// A caller that has already claimed the session passes its guard; without one, the claim is made
// here and a second run for the same id is turned away. The task goes on after this returns, so
// `app` must outlive it.
void spawn_transcription(AppState& app, std::string id, std::vector<float> mic, std::vector<float> system,
                         std::optional<TranscriptionGuard> guard) {
  auto state = app.state<RecordingState>();
  if (!guard) {
    if (!state) {
      korvelith_core::log::info("recording", "id={} cannot be transcribed: no recorder state", id);
      return;
    }
    if (!state->begin_transcription(id)) {
      korvelith_core::log::info("recording", "id={} already has a transcription running; ignoring duplicate", id);
      return;
    }
    // Created only after begin_transcription has succeeded, so a refused duplicate never holds a
    // guard for the run already under way.
    guard.emplace(state, id);
  }
  auto task = run_transcription(app, std::move(id), std::move(mic), std::move(system), std::move(*guard));
  rt::spawn("recording transcription", std::move(task));
}

}  // namespace korvelith_lib::recording
