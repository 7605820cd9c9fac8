#pragma once

// The computer's own calendars: iCalendar files in folders the owner names, read only.
// Each sub-folder of a named folder is one calendar in the vdir layout (its "*.ics"
// files, with optional "displayname" and "color" files); each ".ics" file directly in a
// named folder is one calendar too (named by X-WR-CALNAME, coloured by COLOR or
// X-APPLE-CALENDAR-COLOR).
//
// Answers in the records the desktop's calendar functions answer in: a status code,
// calendar records, and one event record per occurrence in a window (repetitions
// expanded, exceptions and moved occurrences applied). Every call reads the files again
// and blocks: callers run it on the blocking pool. A file that cannot be read, does not
// parse or is larger than kMaxFileBytes is left out and logged once; the rest is read.

#include <korvelith_core/tz.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_native::calendar {

inline constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

struct Settings {
  // KORVELITH_LOCAL_CALENDARS, colon-separated, "~/" for the home folder; by default
  // ~/.local/share/korvelith/calendars.
  std::vector<std::filesystem::path> folders;
  // KORVELITH_LOCAL_CALENDAR_OWNER: the owner's addresses (commas or blanks between);
  // attendees with one of them are the current user.
  std::vector<std::string> owner;
  // Where floating times and all-day dates are placed.
  korvelith_core::tz::Zone zone = korvelith_core::tz::Zone::local();

  static Settings from_environment();
};

// The permission status codes of the desktop's calendar functions that a folder store
// can give.
enum Status : std::int32_t {
  kGranted = 0,        // one of the folders exists and can be listed
  kDenied = 1,         // one exists, none can be listed
  kNotDetermined = 3,  // none exists
};
Status status(const Settings& settings);

struct CalendarRecord {
  std::optional<std::string> id;            // the calendar's path, unique across the folders
  std::optional<std::string> title;         // none when the calendar names itself nowhere
  std::optional<std::string> source_title;  // the name of the named folder that holds it
  std::optional<std::string> color;         // "#rrggbb"
  bool allows_modifications = false;        // the files are only read
};

struct Participant {
  std::optional<std::string> name;    // CN
  std::optional<std::string> email;   // the address of a mailto: value
  std::optional<std::string> status;  // "needsAction", "accepted", "declined", "tentative"; never for the organizer
  bool is_current_user = false;
};

struct EventRecord {
  std::optional<std::string> id;           // the same for every occurrence of one event
  std::optional<std::string> external_id;  // UID
  std::optional<std::string> calendar_id;
  std::optional<std::string> calendar_title;
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::int64_t start_ms = 0;  // an all-day event runs from local midnight to local midnight
  std::int64_t end_ms = 0;
  std::int64_t occurrence_ms = 0;  // the start the repetition rule gave, before any move
  bool all_day = false;
  std::optional<std::string> status;  // "confirmed", "tentative", "cancelled"
  std::vector<Participant> attendees;
  std::optional<Participant> organizer;
};

// Every calendar of the folders that can be listed, in folder order, then by name.
std::vector<CalendarRecord> calendars(const Settings& settings);

// One record per occurrence that overlaps [start_ms, end_ms) (an instant event: that
// starts in it), calendar by calendar; none when the end is not after the start.
std::vector<EventRecord> events(const Settings& settings, std::int64_t start_ms, std::int64_t end_ms);

}  // namespace korvelith_native::calendar
