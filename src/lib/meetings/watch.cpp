/*
 * Polls the microphone users on a background thread and emits an event when the list differs from
 * the last one emitted. Switching the watch off signals the thread without waiting for it; a later
 * set_watch or the shutdown joins it. The state's mutex guards the list of threads and the current
 * one, while each thread's stop flag has a mutex of its own.
 */
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/meetings/meetings.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace korvelith_lib::meetings {

namespace {

// Counted from the end of one poll to the start of the next, so a slow read stretches the cycle.
constexpr auto kPollEvery = std::chrono::seconds(2);
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kThreadName = "meeting-mic-watch";

}  // namespace

MeetingsState::~MeetingsState() { shutdown(); }

// The caller must hold mutex_. Joining here is brief, because setting ended is the last thing the
// thread's function does.
void MeetingsState::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->flag->ended.load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<void, std::string> MeetingsState::set_watch(AppState& app, bool enabled) {
  std::lock_guard lock(mutex_);
  reap_locked();
  if (!enabled) {
    // Clearing current_ lets a later enable start a fresh thread at once, even while the old one
    // is still finishing a read.
    if (auto flag = std::exchange(current_, nullptr)) {
      std::lock_guard stop(flag->mutex);
      flag->stop = true;
      flag->wake.notify_all();
    }
    return {};
  }
  if (current_) return {};
  auto flag = std::make_shared<Flag>();
  try {
    // The app is captured by reference, so it must outlive the thread; the join in shutdown sees
    // to that.
    std::thread thread([&app, flag] {
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      // Empty at the start, so the first successful read is emitted even when it lists nobody. A
      // failed read leaves it alone.
      std::optional<std::vector<MicUser>> last;
      for (;;) {
        {
          std::lock_guard stop(flag->mutex);
          if (flag->stop) break;
        }
        if (auto users = read_mic_users(); !users) {
          korvelith_core::log::line("meetings", "mic users: " + users.error());
        } else if (!last || *last != *users) {
          app.events().emit(event_names::kMeetingsMicUsers, korvelith_native::meetings::to_json(*users));
          last = std::move(*users);
        }
        std::unique_lock stop(flag->mutex);
        // The predicate is checked before sleeping, so a stop set during the read is not missed,
        // and a stray wake-up does not cut the wait short.
        if (flag->wake.wait_for(stop, kPollEvery, [&] { return flag->stop; })) break;
      }
      flag->ended.store(true);
    });
    threads_.push_back(Running{flag, std::move(thread)});
  } catch (const std::system_error& e) {
    return std::unexpected("spawn watcher: " + std::string(e.what()));
  }
  // Set only once the thread exists, so after a failed start the next enable tries again.
  current_ = std::move(flag);
  return {};
}

void MeetingsState::shutdown() {
  // The threads are taken out under the lock but joined outside it, so other calls are not held up
  // meanwhile.
  std::vector<Running> ending;
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    ending.swap(threads_);
  }
  for (auto& r : ending) {
    {
      std::lock_guard stop(r.flag->mutex);
      r.flag->stop = true;
      r.flag->wake.notify_all();
    }
    // Each ends within the read it may be in (the sound server is asked for a few
    // seconds at most).
    r.thread.join();
  }
}

// Counts a thread that was told to stop but is still finishing its read.
std::size_t MeetingsState::threads() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : threads_) n += r.flag->ended.load() ? 0 : 1;
  return n;
}

std::shared_ptr<MeetingsState> new_state() { return std::make_shared<MeetingsState>(); }

void install_state(AppState& app) {
  auto state = new_state();
  app.manage(state);
  app.on_shutdown(ShutdownStep::Meetings, [state] { state->shutdown(); });
}

void install_meetings_commands(ipc::Dispatcher& dispatcher, AppState&) {
  // The read asks the sound server and the X server: the blocking pool, not a runtime thread.
  dispatcher.handle("meeting_mic_users",
                    [](ipc::Call&) -> korvelith_core::rt::Task<std::expected<korvelith_core::json::OrderedJson, std::string>> {
                      auto job = korvelith_core::rt::off_runtime<std::expected<std::vector<MicUser>, std::string>>(
                          read_mic_users);
                      auto users = co_await std::move(job);
                      if (!users) co_return std::unexpected(users.error());
                      // The outer result says whether the job ran at all, the inner one whether
                      // the read worked.
                      if (!*users) co_return std::unexpected(users->error());
                      co_return korvelith_native::meetings::to_json(**users);
                    });
  dispatcher.handle(
      "meeting_mic_watch",
      [](ipc::Call& call, std::shared_ptr<MeetingsState> state, bool enabled) {
        return state->set_watch(call.app, enabled);
      },
      ipc::state<MeetingsState>("state"), ipc::arg<bool>("enabled"));
}

}  // namespace korvelith_lib::meetings
