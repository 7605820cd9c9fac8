#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/meetings/calendar.hpp"
#include "korvelith_native/meetings.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace korvelith_lib::meetings {

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(500);

std::atomic<int> failing_timer_starts{0};
std::atomic<int> timer_emits_done{0};

void start_timer() {
  if (int left = failing_timer_starts.load(); left > 0 && failing_timer_starts.compare_exchange_strong(left, left - 1))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::thread([] {
    std::this_thread::sleep_for(kDebounce);
    // Cleared before the event: a change while it goes out opens a window of its own.
    CHANGE_PENDING.store(false);
    try {
      // Whoever the event reaches reads the access as it is now.
      refresh_calendar_status();
      ON_CALENDAR_CHANGE();
    } catch (...) {
      // A lost event is mended by the next change; the thread must not take the process down.
    }
    timer_emits_done.fetch_add(1);
  }).detach();
}

korvelith_core::rt::Task<void> start_watching() {
  auto starting = korvelith_core::rt::off_runtime<bool>([] {
    refresh_calendar_status();
    korvelith_native::meetings::calendar_watch_start(on_calendar_changed);
    return true;
  });
  if (auto started = co_await std::move(starting); !started)
    korvelith_core::log::line("meetings", "calendar watch not started: " + started.error());
}

}  // namespace

// Never destroyed: detached timers and the platform's watcher threads may still call it
// while the process runs its exit-time destructors.
ChangeEmitter& ON_CALENDAR_CHANGE = *new ChangeEmitter;
std::atomic<bool> CHANGE_PENDING{false};

bool ChangeEmitter::set(std::function<void()> emit) {
  if (claimed_.exchange(true)) return false;
  emit_ = std::move(emit);
  ready_.store(true, std::memory_order_release);
  return true;
}

void ChangeEmitter::operator()() const {
  if (ready_.load(std::memory_order_acquire)) emit_();
}

void start_calendar_watch(AppState& app) {
  // The gate stops reaching the app once it shuts down: the slot outlives it.
  ON_CALENDAR_CHANGE.set([gate = EventGate::open(app)] { gate->emit(event_names::kCalendarMacChanged, nullptr); });
  // Walking the folders to watch touches the disk: not on the caller's thread (the window's).
  korvelith_core::rt::spawn("calendar watch", start_watching());
}

void on_calendar_changed() noexcept {
  if (CHANGE_PENDING.exchange(true)) return;
  try {
    start_timer();
  } catch (const std::exception& e) {
    // Left set, the flag would swallow every later change.
    CHANGE_PENDING.store(false);
    korvelith_core::log::line("meetings", std::string("calendar change timer not started: ") + e.what());
  } catch (...) {
    CHANGE_PENDING.store(false);
    korvelith_core::log::line("meetings", "calendar change timer not started: unknown error");
  }
}

void fail_timer_starts_for_testing(int count) { failing_timer_starts.store(count); }

int timer_emits_for_testing() { return timer_emits_done.load(); }

}  // namespace korvelith_lib::meetings
