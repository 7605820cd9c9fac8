/*
 * Streams synthesized speech as events, with one current stream at a time, and checks the paths
 * and names of voices to clone. speak_stream takes a number from STREAM_EPOCH, waits for the
 * sidecar without holding STREAM's mutex, and starts run_stream if that number is still the
 * current one. A newer request or a cancellation raises the number, so the waiting request reports
 * itself cancelled. STREAM holds the current stream's abort token and the window of a request
 * still waiting, and both change under its mutex. DoneOnDrop gives an opened stream its closing
 * event even when its task is aborted.
 */
#include "korvelith_lib/tts/tts.hpp"

#include <functional>
#include <system_error>

#include "korvelith_core/base64.hpp"
#include "korvelith_core/catalog.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/core/events.hpp"
#include "korvelith_lib/models/sidecar.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelithd/identity.hpp"

namespace korvelith_lib::tts {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::json::OrderedJson;
using korvelith_speech::tts::SpeakRequest;
using korvelith_speech::tts::SpeechStream;

StreamSlot STREAM;
// Raised and compared under STREAM.mutex, so a request that finds its number unchanged can install
// its stream before a cancellation gets in between.
std::atomic<std::uint64_t> STREAM_EPOCH{0};

std::shared_ptr<TtsServers> new_state() { return TtsServers::create(sidecar::resolver()); }

void install_state(AppState& app) {
  auto servers = new_state();
  app.manage(servers);
  // The callback holds its own share of the servers, so they still exist when shutdown runs.
  app.on_shutdown(ShutdownStep::TextToSpeech, [servers] { servers->shutdown(); });
}

OrderedJson TtsAudio::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mime"] = mime;
  out["data_base64"] = data_base64;
  return out;
}

// Closes the stream as cancelled unless emit_final, or speak_stream itself, has called mark_sent
// first.
DoneOnDrop::~DoneOnDrop() {
  if (sent_ || !events_) return;
  OrderedJson payload = OrderedJson::object();
  payload["cancelled"] = true;
  payload["done"] = true;
  events_->emit(event_, std::move(payload));
}

namespace {

void emit_final(Events& events, DoneOnDrop& guard, std::optional<std::string> error) {
  // Marked before emitting, so the guard's destructor adds no second "done".
  guard.mark_sent();
  OrderedJson payload = OrderedJson::object();
  payload["done"] = true;
  if (error) payload["error"] = std::move(*error);
  events.emit(guard.event(), std::move(payload));
}

// Reads frames until the reply ends, fails, stalls or the task is aborted; an aborted
// task leaves its guard unsent, so dropping it reports the stream cancelled.
rt::Task<void> run_stream(Events& events, SpeechStream stream, DoneOnDrop guard, CancelToken abort,
                          std::chrono::steady_clock::duration gap) {
  for (;;) {
    // The gap limits the wait for one frame, not the whole reply: each turn of the loop starts it
    // afresh. The result has three layers: an empty outer one means aborted or timed out, an empty
    // middle one means the reply ended, and the inner one is either a frame or an error.
    auto waiting = korvelith_core::within(abort, gap, stream.next());
    auto item = co_await std::move(waiting);
    if (!item) {
      // An abort and a stall both come back as an empty item; the token tells them apart.
      if (abort.is_cancelled()) co_return;
      emit_final(events, guard, std::string("speech stopped arriving"));
      co_return;
    }
    if (!*item) {
      emit_final(events, guard, std::nullopt);
      co_return;
    }
    if (!**item) {
      emit_final(events, guard, std::move((*item)->error()));
      co_return;
    }
    OrderedJson chunk = OrderedJson::object();
    chunk["chunk"] = korvelith_core::base64::encode(***item);
    chunk["done"] = false;
    events.emit(guard.event(), std::move(chunk));
  }
}

}  // namespace

// An opening failure is returned to the caller and emits no event, since the guard does not exist
// yet. Once the stream is open the call succeeds, and everything later arrives as events. The
// spawned task keeps a reference to events, which must therefore outlive it.
rt::Task<std::expected<void, std::string>> speak_stream(Events& events, std::shared_ptr<TtsServers> servers,
                                                        std::string stream_id, SpeakRequest request,
                                                        std::chrono::steady_clock::duration gap,
                                                        std::string window) {
  if (!korvelithd::identity::is_uuid(stream_id)) co_return std::unexpected(std::string("stream id must be a uuid"));
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(STREAM.mutex);
    // fetch_add returns the old value: if the epoch was 4, this request becomes 5, and any later
    // raise makes it stale.
    epoch = STREAM_EPOCH.fetch_add(1) + 1;
    STREAM.pending_window = window;
  }
  auto opening = servers->speak_stream(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    std::lock_guard lock(STREAM.mutex);
    // If the epoch has moved on, pending_window may belong to a newer request and must stay.
    if (STREAM_EPOCH.load() == epoch) STREAM.pending_window.reset();
    co_return std::unexpected(std::move(opened.error()));
  }
  DoneOnDrop guard(events, std::string(event_names::kTtsStreamPrefix) + stream_id);
  {
    std::lock_guard lock(STREAM.mutex);
    // The guard moves into the task only on this path; on the stale path it is still held here.
    if (STREAM_EPOCH.load() == epoch) {
      CancelToken abort;
      auto task = run_stream(events, std::move(*opened), std::move(guard), abort, gap);
      rt::spawn("tts stream", std::move(task));
      STREAM.pending_window.reset();
      auto previous = std::exchange(STREAM.handle, StreamHandle{abort, std::move(window)});
      // The earlier stream is stopped only now, so it keeps playing while the new one opens and
      // survives a failed opening.
      if (previous) previous->abort.cancel();
      co_return std::expected<void, std::string>{};
    }
  }
  // A cancellation or a newer request came while this one waited for its sidecar.
  guard.mark_sent();
  OrderedJson payload = OrderedJson::object();
  payload["cancelled"] = true;
  payload["done"] = true;
  events.emit(guard.event(), std::move(payload));
  co_return std::expected<void, std::string>{};
}

// Raising the epoch stops a request still waiting for its sidecar; the token stops a stream
// already running. Both are needed because a request can be in either state.
void tts_cancel_stream() {
  std::lock_guard lock(STREAM.mutex);
  STREAM_EPOCH.fetch_add(1);
  STREAM.pending_window.reset();
  if (auto handle = std::exchange(STREAM.handle, std::nullopt)) handle->abort.cancel();
}

// Touches only what belongs to this window: a waiting request and a running stream may come from
// different windows, and each is compared separately.
void tts_cancel_stream_of(std::string_view window) {
  std::lock_guard lock(STREAM.mutex);
  if (STREAM.pending_window == window) {
    // The request waiting for its sidecar answers with its cancelled "done".
    STREAM_EPOCH.fetch_add(1);
    STREAM.pending_window.reset();
  }
  if (STREAM.handle && STREAM.handle->window == window) std::exchange(STREAM.handle, std::nullopt)->abort.cancel();
}

// No reference is a success with an empty result. Otherwise both paths are made canonical first,
// so ".." parts and symbolic links are resolved before they are compared, and a file that does not
// exist is an error. The folder itself is refused too. The caller gets the resolved path, not the
// text it passed in.
std::expected<std::optional<std::string>, std::string> confine_ref(const std::optional<std::string>& ref) {
  if (!ref) return std::optional<std::string>{};
  auto folder = korvelith_speech::paths::chatterbox_voices_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(*folder, ec);
  if (ec) return std::unexpected("voices dir: " + ec.message());
  const fs::path canonical = fs::canonical(fs::path(*ref), ec);
  if (ec) return std::unexpected(*ref + ": " + ec.message());
  if (!korvelith_core::catalog::path_within(canonical, canonical_folder) ||
      korvelith_core::catalog::same_path(canonical, canonical_folder))
    return std::unexpected(*ref + ": a voice to clone must be an imported voice");
  return std::optional<std::string>(korvelith_core::utf8::lossy(canonical.native()));
}

// Keeps ASCII letters, lowercased, and digits, and turns every other character into one dash: "My
// Voice" becomes "my-voice", and a two-byte "É" gives a single dash. Different stems can therefore
// end up with the same name.
std::string clean_voice_name(std::string_view stem) {
  std::string out;
  out.reserve(stem.size());
  for (unsigned char c : stem) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) out += '-';  // one per character: continuation bytes add nothing
  }
  return out;
}

}  // namespace korvelith_lib::tts
