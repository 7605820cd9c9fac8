// What happens to a take once its hotkey is released: its text from the owner's engine,
// pasted into the focused application (dictation) or handed to the chat page
// (push-to-talk), with every phase reported to the pages.

#include "korvelith_lib/core/event_names.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <source_location>

#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/uuid.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/held_folder.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/dictation/paste.hpp"
#include "korvelith_lib/shell/indicator.hpp"

namespace korvelith_lib::dictation {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

constexpr bool kDictationOwner = false;

// Every Unicode white-space character, at both ends.
std::string trimmed(std::string_view text) { return std::string(korvelith_core::utf8::trim_space(text)); }

// Characters, not bytes: the bytes that do not begin a UTF-8 sequence are skipped.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void clear_busy(DictationState& state) {
  std::lock_guard lock(state.mutex);
  state.inner.busy = false;
}

std::pair<std::optional<stt::SttModel>, std::optional<std::string>> choice_of(DictationState& state) {
  std::lock_guard lock(state.mutex);
  return {state.inner.model, state.inner.language};
}

using Take = std::shared_ptr<held_folder::HeldFolder>;

void remove_take(held_folder::HeldFolder& take) {
  if (auto removed = take.remove(); !removed) {
    const auto here = std::source_location::current();
    korvelith_core::log::line(fs::path(here.file_name()).filename().string() + ":" + std::to_string(here.line()),
                              "remove dictation tmp dir: " + removed.error());
  }
}

// The take's folder and its one file, made on the blocking pool. The folder is new and
// the owner's alone: other users of the machine share the temporary folder. It is held
// while the take is transcribed, so only a crash leaves it for the next start-up.
std::expected<Take, std::string> store_take(const std::vector<float>& samples) {
  auto made = held_folder::HeldFolder::make(std::string(held_folder::kDictationPrefix) + korvelith_core::uuid_v4());
  if (!made) return std::unexpected(std::move(made.error()));
  auto take = std::make_shared<held_folder::HeldFolder>(std::move(*made));
  if (auto written = write_mono_wav(take->path() / "utterance.wav", samples); !written) {
    remove_take(*take);
    return std::unexpected("wav: " + written.error());
  }
  return take;
}

}  // namespace

rt::Task<std::expected<std::string, std::string>> transcribe(AppState& app, stt::SttModel model,
                                                             std::vector<float> samples,
                                                             std::optional<std::string> language) {
  std::function<std::expected<Take, std::string>()> store = [samples = std::move(samples)] {
    return store_take(samples);
  };
  auto storing = rt::off_runtime_expected(std::move(store));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const Take take = std::move(*stored);
  const fs::path dir = take->path();

  auto transcribing = stt::transcribe_wav(app, std::move(model), dir / "utterance.wav", std::move(language));
  auto segments = co_await std::move(transcribing);
  std::expected<std::string, std::string> result;
  if (!segments) {
    result = std::unexpected(std::move(segments.error()));
  } else {
    std::string text;
    for (const auto& segment : *segments) text += segment.text;
    result = std::move(text);
  }

  std::function<bool()> remove = [take] {
    remove_take(*take);
    return true;
  };
  auto removing = rt::off_runtime(std::move(remove));
  if (auto removed = co_await std::move(removing); !removed)
    korvelith_core::log::line("dictation", "remove dictation tmp dir: " + removed.error());
  co_return result;
}

rt::Task<void> on_release(AppState& app, std::shared_ptr<DictationState> state, std::vector<float> samples) {
  emit(app, "transcribing");
  auto [model, language] = choice_of(*state);
  if (!model) {
    clear_busy(*state);
    tell_failure(app, state, "no model");
    co_return;
  }
  auto transcribing = transcribe(app, std::move(*model), std::move(samples), std::move(language));
  auto text = co_await std::move(transcribing);
  std::optional<std::string> failure;
  if (!text) {
    korvelith_core::log::line("dictation", "transcribe failed: " + text.error());
    failure = text.error();
  } else if (std::string words = trimmed(*text); words.empty()) {
    korvelith_core::log::line("dictation", "empty transcript");
    emit(app, "done", "(empty)");
  } else {
    emit(app, "pasting");
    const std::size_t chars = char_count(words);
    // The clipboard waits on other applications' answers: off the runtime's threads.
    std::function<std::expected<void, std::string>()> paste = [words = std::move(words)]() mutable {
      return paste_into_focused_app(std::move(words));
    };
    auto pasting = rt::off_runtime(std::move(paste));
    auto pasted = co_await std::move(pasting);
    std::expected<void, std::string> outcome = pasted ? std::move(*pasted) : std::unexpected(std::move(pasted.error()));
    if (outcome) {
      korvelith_core::log::line("dictation", fmt::format("paste: {} chars -> focused app", chars));
      emit(app, "done");
    } else {
      korvelith_core::log::line("dictation", "paste failed: " + outcome.error());
      failure = "paste: " + outcome.error();
    }
  }
  clear_busy(*state);
  // A failure keeps the indicator up for a moment, with its reason.
  if (failure) tell_failure(app, state, std::move(*failure));
  else indicator::hide(app, kDictationOwner);
}

rt::Task<void> ptt_on_release(AppState& app, std::shared_ptr<DictationState> state, std::vector<float> samples) {
  emit(app, "transcribing");
  emit_ptt(app, "transcribing");
  auto [model, language] = choice_of(*state);
  if (!model) {
    emit_ptt(app, "error", "no speech-to-text model selected");
    clear_busy(*state);
    emit(app, "idle");
    indicator::hide(app, kDictationOwner);
    co_return;
  }
  auto transcribing = transcribe(app, std::move(*model), std::move(samples), std::move(language));
  auto text = co_await std::move(transcribing);
  // The chat may start the next take as soon as it has the words.
  clear_busy(*state);
  emit(app, "idle");
  indicator::hide(app, kDictationOwner);
  if (!text) {
    korvelith_core::log::line("chat-ptt", "transcribe failed: " + text.error());
    emit_ptt(app, "error", text.error());
    co_return;
  }
  std::string words = trimmed(*text);
  if (words.empty()) {
    korvelith_core::log::line("chat-ptt", "empty transcript");
  } else {
    korvelith_core::json::OrderedJson payload = korvelith_core::json::OrderedJson::object();
    payload["text"] = std::move(words);
    app.events().emit(event_names::kChatPttTranscript, std::move(payload));
  }
  emit_ptt(app, "idle");
}

}  // namespace korvelith_lib::dictation
