#pragma once

// Inside the local calendar store: the calendars found in the folders and the iCalendar
// reading of their files.

#include "korvelith_native/calendar.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct icalcomponent_impl;

namespace korvelith_native::calendar::detail {

struct ComponentFree {
  void operator()(icalcomponent_impl* c) const;
};
// A parsed file: a VCALENDAR, or an XROOT holding several.
using Parsed = std::unique_ptr<icalcomponent_impl, ComponentFree>;

struct ParsedFile {
  std::filesystem::path path;
  Parsed root;
};

// One calendar of a named folder, before its files are read.
struct Found {
  std::filesystem::path path;  // the sub-folder, or the .ics file
  std::string source_title;
  bool single_file = false;
  std::optional<std::string> title;  // of a sub-folder: its displayname file
  std::optional<std::string> color;  // of a sub-folder: its color file, "#rrggbb"
  std::vector<std::filesystem::path> files;
};

// The calendars of every folder that can be listed, in folder order, then by name.
std::vector<Found> find_calendars(const Settings& settings);

// The file read and parsed, or none (logged once) when it cannot be read, is too large
// or is not iCalendar.
std::optional<Parsed> parse_file(const std::filesystem::path& path);

// The calendar's name and colour as a single file gives them (X-WR-CALNAME; COLOR or
// X-APPLE-CALENDAR-COLOR).
void read_calendar_properties(icalcomponent_impl* root, Found& calendar);

// "#rrggbb" from "#rgb", "#rrggbb", "#rrggbbaa" or a CSS colour name; none otherwise.
std::optional<std::string> parse_color(std::string_view text);

// Appends the occurrences of the events of the calendar's parsed `files` that overlap
// [start_ms, end_ms).
void expand_events(const Settings& settings, const Found& calendar, const std::vector<ParsedFile>& files,
                   std::int64_t start_ms, std::int64_t end_ms, std::vector<EventRecord>& out);

// Logs `message` about `path` the first time it is seen for this version of the file.
void log_once(const std::filesystem::path& path, std::string_view message);

}  // namespace korvelith_native::calendar::detail
