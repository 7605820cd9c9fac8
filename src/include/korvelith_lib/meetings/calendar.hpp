#pragma once

// The computer's own calendars for the assistant and the pages, in the records the Google
// calendars are held in: the platform layer's JSON texts read strictly (a fault anywhere
// refuses the whole text, never part of a list), its events converted one for one,
// nothing cached. `MacCalendar` is the assistant's local calendar source; the five
// `macos_calendar_*` commands are the pages' view of the same readers.
//
// The change watch turns each burst of changes of the calendar folders into one
// `calendar:mac-changed` event (null) 500 ms after the burst's first change, so the
// pages read their lists again once, not once a file.

#include "korvelith_agent/calendar/view.hpp"
#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/tools/google/calendar.hpp"
#include "korvelith_core/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::meetings {

namespace gcal = korvelith_agent::tools::google::calendar;

// One attendee or the organizer as the platform layer writes it.
struct MacParticipant {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> status;  // the organizer has none
  bool is_current_user = false;
};

// One occurrence of an event as the platform layer writes it; the three times are whole
// milliseconds since 1970 UTC.
struct MacCalendarEvent {
  std::optional<std::string> id;           // the same for every occurrence of one event
  std::optional<std::string> external_id;  // the iCalendar UID
  std::optional<std::string> calendar_id;
  std::optional<std::string> calendar_title;  // read, not carried into the event
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t occurrence_ms = 0;
  bool all_day = false;
  std::optional<std::string> status;
  std::vector<MacParticipant> attendees;
  std::optional<MacParticipant> organizer;
};

// One calendar as the platform layer writes it (its other keys are not read).
struct RawCal {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> color;
};

// A whole platform text, or the JSON reader's description of its first fault.
std::expected<std::vector<MacCalendarEvent>, std::string> parse_events(std::string_view text);
std::expected<std::vector<RawCal>, std::string> parse_calendars(std::string_view text);

// id: `id`, else `external_id`, else "event", then "@" and `occurrence_ms`, so the web
// pages find an occurrence again by the number after the last "@". Timed events in UTC
// ("+00:00", ".mmm" only when the milliseconds are not zero); all-day events as dates in
// `zone` with the day after the last one as the end. A time outside the dates the agent
// can hold counts as 1970-01-01T00:00:00Z.
gcal::Event to_event(MacCalendarEvent event, const korvelith_agent::clock::Zone& zone =
                                                 korvelith_agent::clock::Zone::local());
// Entries without `id` left out.
std::vector<gcal::Calendar> to_calendars(std::vector<RawCal> calendars);

// The word of a status code: "granted", "denied", "restricted", "not_determined",
// "write_only"; any other code "denied".
std::string_view status_word(std::int32_t code);

// The failure of a read without calendar access, naming where the calendars go.
std::string access_text();

// Read afresh on the blocking pool every time; "join: {error}" when that job fails. An
// empty or reversed window is no events, without reading.
korvelith_core::rt::Task<std::expected<std::vector<gcal::Event>, std::string>> read_events(std::int64_t from_ms,
                                                                                            std::int64_t to_ms);
korvelith_core::rt::Task<std::expected<std::vector<gcal::Calendar>, std::string>> read_calendars();

// The calendar access as last read on a blocking thread (the folders may sit on a slow
// mount): at the watch's start, by each change's timer and by the status and request
// commands. -1 before the first read. Cheap, for any thread.
std::int32_t known_calendar_status();
// Reads the access on the calling thread (never a runtime or window thread) and keeps it.
std::int32_t refresh_calendar_status();

// The assistant's view of the computer's calendars; holds nothing.
class MacCalendar final : public korvelith_agent::calendar_view::LocalCalendar {
 public:
  korvelith_core::rt::Task<std::expected<std::vector<gcal::Calendar>, std::string>> calendars() const override;
  // The window in whole milliseconds (any finer part dropped).
  korvelith_core::rt::Task<std::expected<std::vector<gcal::Event>, std::string>> events(
      korvelith_agent::clock::Instant start, korvelith_agent::clock::Instant end) const override;
};

// Installs the five `macos_calendar_*` commands.
void install_calendar_commands(ipc::Dispatcher& dispatcher, AppState& app);

// ---- The change watch ---------------------------------------------------------------------

// The emitter of `calendar:mac-changed`: set by the first start_calendar_watch of the
// process and never replaced (a later call's app is not used). It reaches its app's
// events only while that app runs.
class ChangeEmitter {
 public:
  // False when the slot was already filled.
  bool set(std::function<void()> emit);
  // Calls the emitter when there is one.
  void operator()() const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  std::function<void()> emit_;
};
extern ChangeEmitter& ON_CALENDAR_CHANGE;

// True from the change that opens a window until its timer has slept.
extern std::atomic<bool> CHANGE_PENDING;

// Fills ON_CALENDAR_CHANGE with `app`'s emitter when it is empty, then hands
// on_calendar_changed to the platform layer's calendar watch on the blocking pool (not
// awaited; a failure is logged).
void start_calendar_watch(AppState& app);

// One change of the calendars: the first of a burst starts the 500 ms timer. Never throws.
void on_calendar_changed() noexcept;

// For tests: the next `count` timer starts fail as when the system refuses a thread.
void fail_timer_starts_for_testing(int count);

// For tests: how many timers have finished calling the emitter.
int timer_emits_for_testing();

}  // namespace korvelith_lib::meetings
