// The local calendar store's folders: which are named, whether they can be read, the
// calendars in them and the reading of their files.

#include "calendar_store.hpp"

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <gdk/gdk.h>
#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace korvelith_native::calendar {

namespace fs = std::filesystem;
namespace fsguard = korvelith_core::fsguard;
using korvelith_core::utf8::trim_space;

namespace detail {

namespace {

// Bounds what small_text reads, so that a huge file under one of these names is not read whole.
constexpr std::uintmax_t kMaxSmallFileBytes = 4096;  // displayname and color

// The comparison is on the lowercased extension, so "Work.ICS" counts as well as "work.ics".
bool has_ics_extension(const fs::path& p) {
  return korvelith_core::utf8::ascii_lower(p.extension().string()) == ".ics";
}

// Dot files are passed over both among a folder's entries and among a calendar's files. A path
// that ends in a slash has an empty file name and counts as hidden too.
bool hidden(const fs::path& p) {
  const auto name = p.filename().string();
  return name.empty() || name.front() == '.';
}

// Directory order is unspecified, so the sort gives the same order of calendars and files while
// the folder is unchanged. On an error the entries found so far are returned with ec set, and the
// caller decides whether they count.
std::vector<fs::path> sorted_entries(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(folder, ec), end;
  // increment(ec) reports a failure in ec, where ++ would throw; the loop condition then ends the
  // walk.
  for (; !ec && it != end; it.increment(ec)) {
    if (!hidden(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A small text file (displayname, color) trimmed; none when missing, empty or unreadable.
std::optional<std::string> small_text(const fs::path& path) {
  auto file = fsguard::open_regular(path);
  if (!file) return std::nullopt;
  auto read = fsguard::read_bounded(std::move(*file), kMaxSmallFileBytes);
  if (!read) return std::nullopt;
  // The trimmed text is copied into a string within this statement, while the result of lossy
  // still exists.
  std::string text(trim_space(korvelith_core::utf8::lossy(read->bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string file_name_text(const fs::path& p) {
  return korvelith_core::utf8::lossy(p.filename().string());
}

}  // namespace

// Freeing the root frees the whole tree, so component, property and VTIMEZONE pointers taken from
// a Parsed are valid only as long as it lives.
void ComponentFree::operator()(icalcomponent_impl* c) const { icalcomponent_free(c); }

// Calendars are read again on each call, so a bad file would otherwise be logged each time. The
// key is path, size and modification time: an unchanged file is reported once per process,
// whatever the message, and an edited one may be reported again. A missing file yields fixed error
// values here and does not throw.
void log_once(const fs::path& path, std::string_view message) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto stamp = fs::last_write_time(path, ec).time_since_epoch().count();
  // A path cannot contain a NUL, so the three parts cannot run into each other and make two
  // different files share a key.
  std::string key = path.string() + '\0' + std::to_string(size) + '\0' + std::to_string(stamp);
  {
    // The lock covers only the set; the log call below runs after it is released.
    std::lock_guard lock(mutex);
    if (!seen.insert(std::move(key)).second) return;
  }
  korvelith_core::log::info("local-calendar", "{} left out: {}", korvelith_core::utf8::lossy(path.string()), message);
}

// Gives the parsed tree, or none after logging the reason under the path the caller named, not the
// resolved one.
std::optional<Parsed> parse_file(const fs::path& path) {
  static std::once_flag errors;
  // A malformed value must come back as an error, never abort the process.
  std::call_once(errors, [] { icalerror_set_errors_are_fatal(0); });
  std::error_code ec;
  // Links are resolved first, so open_regular is given the target's own path. A dangling link or a
  // file that has gone fails here.
  const fs::path real = fs::canonical(path, ec);
  if (ec) {
    log_once(path, fsguard::io_text(ec));
    return std::nullopt;
  }
  auto file = fsguard::open_regular(real);
  if (!file) {
    log_once(path, fsguard::io_text(file.error()));
    return std::nullopt;
  }
  auto read = fsguard::read_bounded(std::move(*file), kMaxFileBytes);
  if (!read) {
    log_once(path, fsguard::io_text(read.error()));
    return std::nullopt;
  }
  // A cut-off file could end in the middle of an event, so it is refused whole and not parsed in
  // part.
  if (read->truncated) {
    log_once(path, "larger than 16 MiB");
    return std::nullopt;
  }
  Parsed root(icalparser_parse_string(read->bytes.c_str()));
  // libical wraps several top-level components in an XROOT, so a file with two VCALENDARs arrives
  // as one. A lone VEVENT without a VCALENDAR is refused.
  const auto kind = root ? icalcomponent_isa(root.get()) : ICAL_NO_COMPONENT;
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) {
    log_once(path, "not an iCalendar file");
    return std::nullopt;
  }
  return root;
}

// The result is "#rrggbb" in lower case, or none. "#F80" becomes "#ff8800" and "#FF8800CC" becomes
// "#ff8800"; four or five digits give none.
std::optional<std::string> parse_color(std::string_view text) {
  text = trim_space(text);
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // A lone "#" passes this test, as all_of holds for an empty range, and then gives none because
  // it has no digits.
  if (!text.empty() && text.front() == '#' && std::all_of(text.begin() + 1, text.end(), hex)) {
    std::string digits(text.substr(1));
    if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() == 8) digits.resize(6);  // the alpha is not part of the record
    if (digits.size() == 6) return "#" + korvelith_core::utf8::ascii_lower(digits);
    return std::nullopt;
  }
  // CSS colour names (RFC 7986's COLOR) and rgb() forms.
  GdkRGBA rgba;
  // gdk_rgba_parse needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  if (owned.empty() || !gdk_rgba_parse(&rgba, owned.c_str())) return std::nullopt;
  // Channels run from 0 to 1 and are rounded, not cut: 0.5 gives 127.5, then 128, written as "80".
  auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  // Holds "#", six digits and the terminator. The clamp in byte keeps each channel at two digits.
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", byte(rgba.red), byte(rgba.green), byte(rgba.blue));
  return std::string(out);
}

// Fills only what is still unset, so the first usable value wins, also across several VCALENDARs.
// A colour that parse_color refuses leaves the field unset and the next colour property gets its
// turn.
void read_calendar_properties(icalcomponent_impl* root, Found& calendar) {
  auto scan = [&](icalcomponent* cal) {
    for (icalproperty* p = icalcomponent_get_first_property(cal, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(cal, ICAL_ANY_PROPERTY)) {
      const char* name = icalproperty_get_property_name(p);
      // The string is in libical's temporary buffers, so it is used or copied at once and not
      // kept.
      const char* value = icalproperty_get_value_as_string(p);
      if (name == nullptr || value == nullptr) continue;
      const std::string_view n(name);
      if (n == "X-WR-CALNAME" && !calendar.title) {
        std::string title(trim_space(korvelith_core::utf8::lossy(value)));
        if (!title.empty()) calendar.title = std::move(title);
      } else if ((n == "COLOR" || n == "X-APPLE-CALENDAR-COLOR") && !calendar.color) {
        calendar.color = parse_color(value);
      }
    }
  };
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    scan(root);
    return;
  }
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
    scan(c);
}

// Each subfolder of a root is one calendar and each loose .ics file in a root is another. Nothing
// is parsed here.
std::vector<Found> find_calendars(const Settings& settings) {
  std::vector<Found> out;
  std::set<fs::path> roots_seen;
  for (const auto& folder : settings.folders) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    // Roots are compared by canonical path, so a folder named twice, or once through a link, is
    // read once.
    if (ec || !fs::is_directory(root, ec) || !roots_seen.insert(root).second) continue;
    auto entries = sorted_entries(root, ec);
    if (ec) continue;
    const std::string source = file_name_text(root);
    for (const auto& entry : entries) {
      std::error_code kind_ec;
      if (fs::is_directory(entry, kind_ec)) {
        Found cal{entry, source};
        std::error_code list_ec;
        // Only the folder's own files are taken; nested folders are not entered. A folder without
        // .ics files is still a calendar.
        for (auto& item : sorted_entries(entry, list_ec)) {
          std::error_code item_ec;
          if (has_ics_extension(item) && !fs::is_directory(item, item_ec)) cal.files.push_back(std::move(item));
        }
        cal.title = small_text(entry / "displayname");
        if (auto color = small_text(entry / "color")) cal.color = parse_color(*color);
        out.push_back(std::move(cal));
      } else if (has_ics_extension(entry)) {
        Found cal{entry, source};
        // Tells calendars() and events() to take title and colour from the file's own properties,
        // as no displayname or color file goes with it.
        cal.single_file = true;
        cal.files.push_back(entry);
        out.push_back(std::move(cal));
      }
    }
  }
  return out;
}

}  // namespace detail

Settings Settings::from_environment() {
  Settings s;
  const auto home = fsguard::home_dir();
  // Only "~" and "~/..." are expanded; "~name/x" is taken literally. Without a home folder a piece
  // that needs one is dropped.
  auto expand = [&](std::string_view piece) -> std::optional<fs::path> {
    if (piece == "~" || piece.starts_with("~/")) {
      if (!home) return std::nullopt;
      return piece == "~" ? *home : *home / fs::path(std::string(piece.substr(2)));
    }
    return fs::path(std::string(piece));
  };
  const char* named = std::getenv("KORVELITH_LOCAL_CALENDARS");
  if (named != nullptr && *named != '\0') {
    std::string_view rest(named);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto piece = rest.substr(0, colon);
      if (!piece.empty()) {
        if (auto path = expand(piece)) s.folders.push_back(std::move(*path));
      }
      // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would take nothing away
      // and the last piece would repeat for ever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else if (home) {
    s.folders.push_back(*home / ".local/share/korvelith/calendars");
  }
  if (const char* owner = std::getenv("KORVELITH_LOCAL_CALENDAR_OWNER")) {
    std::string current;
    // Runs of separators leave current empty, and nothing is added for them.
    auto flush = [&] {
      std::string_view address = current;
      if (address.size() > 7 && korvelith_core::utf8::ascii_lower(address.substr(0, 7)) == "mailto:")
        address.remove_prefix(7);
      if (!address.empty()) s.owner.emplace_back(address);
      current.clear();
    };
    for (const char* c = owner; *c != '\0'; ++c) {
      if (*c == ',' || *c == ';' || *c == ' ' || *c == '\t' || *c == '\n') {
        flush();
      } else {
        current += *c;
      }
    }
    // The last address has no separator after it.
    flush();
  }
  return s;
}

Status status(const Settings& settings) {
  bool exists = false;
  for (const auto& folder : settings.folders) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    exists = true;
    if (!fs::is_directory(folder, ec)) continue;
    // Opening the folder is the test of whether it can be read. One readable folder is enough for
    // kGranted.
    fs::directory_iterator it(folder, ec);
    if (!ec) return kGranted;
  }
  return exists ? kDenied : kNotDetermined;
}

std::vector<CalendarRecord> calendars(const Settings& settings) {
  std::vector<CalendarRecord> out;
  for (auto& cal : detail::find_calendars(settings)) {
    // A folder calendar is listed without opening its .ics files, while a single file must parse
    // to be listed.
    if (cal.single_file) {
      auto parsed = detail::parse_file(cal.path);
      if (!parsed) continue;
      detail::read_calendar_properties(parsed->get(), cal);
    }
    out.push_back(CalendarRecord{korvelith_core::utf8::lossy(cal.path.string()), cal.title, cal.source_title,
                                 cal.color, false});
  }
  return out;
}

std::vector<EventRecord> events(const Settings& settings, std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<EventRecord> out;
  // The window is half open, so one that is empty or reversed holds no events.
  if (end_ms <= start_ms) return out;
  for (auto& cal : detail::find_calendars(settings)) {
    std::vector<detail::ParsedFile> files;
    for (const auto& file : cal.files) {
      if (auto parsed = detail::parse_file(file)) files.push_back({file, std::move(*parsed)});
    }
    if (cal.single_file) {
      if (files.empty()) continue;
      detail::read_calendar_properties(files.front().root.get(), cal);
    }
    // All files of the calendar go in together, since a changed occurrence may be in another file
    // than its series.
    detail::expand_events(settings, cal, files, start_ms, end_ms, out);
  }
  return out;
}

}  // namespace korvelith_native::calendar
