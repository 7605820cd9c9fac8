// The commands with which the web UI sets up dictation and push-to-talk: the owner's
// speech-to-text choice and its warming, both hotkeys, and the accessibility questions.

#include <functional>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/dictation/paste.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::dictation {

namespace rt = korvelith_core::rt;
using korvelith_speech::engines::SttEngine;
using Done = std::expected<void, std::string>;

namespace {

void log(const std::string& message) { korvelith_core::log::line("dictation", message); }

// Runs as a task of its own that nobody waits for, so a failure can only be logged. The model is
// taken by value because the task may outlive the command that started it.
rt::Task<void> warm_ahead(AppState& app, stt::SttModel model) {
  auto warming = stt::warm(app, std::move(model));
  if (auto warmed = co_await std::move(warming); !warmed) log("preload failed: " + warmed.error());
}

// Stores the owner's whole choice in one locked step and starts warming the model in the
// background when something that needs a new server has changed. The reply does not wait for the
// warming.
rt::Task<Done> set_model(ipc::Call& call, std::shared_ptr<access::AccessState> access,
                         std::shared_ptr<DictationState> state, SttEngine engine, std::optional<std::string> path,
                         std::optional<std::string> language, std::optional<bool> flash_attn,
                         std::optional<stt::RemoteStt> remote, std::optional<bool> preload) {
  // Confined even when the choice will not use it: a refused path changes nothing.
  std::optional<std::string> confined;
  if (path) {
    auto inside = access->confine_model(*path);
    if (!inside) co_return std::unexpected(std::move(inside.error()));
    confined = std::move(*inside);
  }
  // A remote service wins over the engine, and Granite wins over a path. Whisper without a path
  // leaves the choice empty: that is stored as no model, and a later press of the dictation hotkey
  // is refused.
  std::optional<stt::SttModel> choice;
  if (remote) choice = stt::SttModel{std::move(*remote)};
  else if (engine == SttEngine::Granite) choice = stt::SttModel{stt::SttModel::Granite{}};
  else if (confined) choice = stt::SttModel{stt::SttModel::Whisper{std::move(*confined)}};

  // Empty and "auto" both become no language, so going from one to the other does not count as a
  // change below.
  if (language && (language->empty() || *language == "auto")) language.reset();
  const bool flash = flash_attn.value_or(true);

  bool choice_changed = false, flash_changed = false, start = false;
  {
    std::lock_guard lock(state->mutex);
    auto& inner = state->inner;
    if (inner.model != choice) {
      choice_changed = true;
      log("active model -> " + (choice ? choice->label() : std::string("(none)")));
    }
    inner.model = choice;
    if (inner.language != language) log("language -> " + language.value_or("auto"));
    inner.language = std::move(language);
    if (inner.flash_attn != flash) {
      flash_changed = true;
      log(std::string("flash_attn -> ") + (flash ? "true" : "false"));
    }
    inner.flash_attn = flash;
    // A new language needs no new server.
    if (choice_changed || flash_changed) inner.preloaded = false;
    // An absent `preload` counts as true. Setting the same model twice warms it once: the first
    // call sets `preloaded`, the second finds it set. Turning flash_attn from true to false clears
    // the flag, and the model is warmed again. With `preload` false the flag stays clear, so a
    // later call can still start the warming.
    start = choice && preload.value_or(true) && !inner.preloaded;
    // Set under the same lock as the check, so two calls at once cannot both start a warming. It
    // records that one was started, not that it succeeded.
    if (start) inner.preloaded = true;
  }
  if (start) rt::spawn("dictation preload", warm_ahead(call.app, *choice));
  co_return Done{};
}

// Unlike the preload of set_model, this waits for the warming, and its failure becomes the
// command's reply. With no model chosen there is nothing to warm, which counts as success.
rt::Task<Done> warm_model(ipc::Call& call, std::shared_ptr<DictationState> state) {
  std::optional<stt::SttModel> choice;
  {
    // The choice is copied out so that the lock is released before the co_await: the task may wait
    // there for long and resume on another thread.
    std::lock_guard lock(state->mutex);
    choice = state->inner.model;
  }
  if (!choice) co_return Done{};
  auto warming = stt::warm(call.app, std::move(*choice));
  co_return co_await std::move(warming);
}

rt::Task<Done> set_hotkey(ipc::Call& call, std::string accelerator) {
  // Registering talks to the X server: off the runtime's threads.
  std::function<Done()> job = [&app = call.app, accelerator = std::move(accelerator)] {
    return bind_hotkey(app, accelerator);
  };
  auto binding = rt::off_runtime(std::move(job));
  // Two results are nested here: the outer error means that the job itself could not be run, the
  // inner value is the answer of bind_hotkey.
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(*bound);
}

// The same path as set_hotkey, with the push-to-talk binding and its own rules for a hotkey
// already bound.
rt::Task<Done> set_ptt_hotkey(ipc::Call& call, std::string accelerator) {
  std::function<Done()> job = [&app = call.app, accelerator = std::move(accelerator)] {
    return bind_ptt_hotkey(app, accelerator);
  };
  auto binding = rt::off_runtime(std::move(job));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(*bound);
}

// Never fails: nothing bound is nothing to do.
rt::Task<Done> unbind(ipc::Call& call, void (*unbind_one)(AppState&)) {
  // The job returns a bool only to have a result; it is ignored below.
  std::function<bool()> job = [&app = call.app, unbind_one] {
    unbind_one(app);
    return true;
  };
  auto unbinding = rt::off_runtime(std::move(job));
  (void)co_await std::move(unbinding);
  co_return Done{};
}

// With `prompt` false this only asks for the status, with true it makes the request; two commands
// share it that way.
rt::Task<std::expected<bool, std::string>> accessibility(bool prompt) {
  std::function<bool()> job = [prompt] { return check_accessibility(prompt); };
  auto asking = rt::off_runtime(std::move(job));
  co_return co_await std::move(asking);
}

}  // namespace

// The bindings after each handler follow the order of its parameters after `call`: `state` entries
// come from the app, `arg` and `opt` entries from the caller's arguments by the name given here.
// Changing a name breaks the web UI's calls, and changing the order breaks the match with the
// handler.
void install_dictation_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("dictation_set_model", set_model, ipc::state<access::AccessState>("access"),
                    ipc::state<DictationState>("state"), ipc::arg<SttEngine>("engine"), ipc::opt<std::string>("path"),
                    ipc::opt<std::string>("language"), ipc::opt<bool>("flashAttn"),
                    ipc::opt<stt::RemoteStt>("remote"), ipc::opt<bool>("preload"));
  dispatcher.handle("dictation_warm_model", warm_model, ipc::state<DictationState>("state"));
  dispatcher.handle("dictation_set_hotkey", set_hotkey, ipc::arg<std::string>("accelerator"));
  dispatcher.handle("chat_ptt_set_hotkey", set_ptt_hotkey, ipc::arg<std::string>("accelerator"));
  dispatcher.handle("dictation_unbind_hotkey", [](ipc::Call& call) { return unbind(call, unbind_hotkey); });
  dispatcher.handle("chat_ptt_unbind_hotkey", [](ipc::Call& call) { return unbind(call, unbind_ptt_hotkey); });
  dispatcher.handle("dictation_accessibility_status", [](ipc::Call&) { return accessibility(false); });
  dispatcher.handle("dictation_request_accessibility", [](ipc::Call&) { return accessibility(true); });
  // No settings page grants synthetic keys on Linux: the X server's XTEST does, or nothing.
  dispatcher.handle("dictation_open_accessibility_settings",
                    [](ipc::Call&) -> rt::Task<Done> { co_return Done{}; });
}

}  // namespace korvelith_lib::dictation
