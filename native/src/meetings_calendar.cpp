// The meeting features' view of the computer's own calendars: the local calendar store's
// records as JSON texts, its folders as the permission, and a watch over them.

#include "korvelith_native/meetings.hpp"

#include "korvelith_native/calendar.hpp"
#include "korvelith_native/fs_watch.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace korvelith_native::meetings {

namespace fs = std::filesystem;
namespace cal = korvelith_native::calendar;
using Json = korvelith_core::json::OrderedJson;

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(korvelith_core::utf8::lossy(*text)) : Json(nullptr);
}

Json participant(const cal::Participant& p, bool with_status) {
  Json j;
  j["name"] = text_or_null(p.name);
  j["email"] = text_or_null(p.email);
  if (with_status) j["status"] = text_or_null(p.status);
  j["is_current_user"] = p.is_current_user;
  return j;
}

Json event_object(const cal::EventRecord& e) {
  Json j;
  j["id"] = text_or_null(e.id);
  j["external_id"] = text_or_null(e.external_id);
  j["calendar_id"] = text_or_null(e.calendar_id);
  j["calendar_title"] = text_or_null(e.calendar_title);
  j["title"] = text_or_null(e.title);
  j["location"] = text_or_null(e.location);
  j["notes"] = text_or_null(e.notes);
  j["url"] = text_or_null(e.url);
  j["start_ms"] = e.start_ms;
  j["end_ms"] = e.end_ms;
  j["occurrence_ms"] = e.occurrence_ms;
  j["all_day"] = e.all_day;
  j["status"] = text_or_null(e.status);
  auto attendees = Json::array();
  for (const auto& a : e.attendees) attendees.push_back(participant(a, true));
  j["attendees"] = std::move(attendees);
  j["organizer"] = e.organizer ? participant(*e.organizer, false) : Json(nullptr);
  return j;
}

Json calendar_object(const cal::CalendarRecord& c) {
  Json j;
  j["id"] = text_or_null(c.id);
  j["title"] = text_or_null(c.title);
  j["source_title"] = text_or_null(c.source_title);
  j["color"] = text_or_null(c.color);
  j["allows_modifications"] = c.allows_modifications;
  return j;
}

// Seconds since 1970 as whole milliseconds, truncated and held inside 64 bits.
std::int64_t to_ms(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double ms = std::trunc(seconds * 1000.0);
  constexpr double kLimit = 9.2e18;
  if (ms >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (ms <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(ms);
}

// The process's one calendar watch: the first callback, the folders watched so far, and
// one lock so that the callback never runs twice at once.
struct Watch {
  std::mutex mutex;
  bool started = false;
  std::function<void()> callback;
  std::set<fs::path> watched;
  std::vector<std::unique_ptr<FsWatcher>> watchers;
  std::mutex call_mutex;
};

Watch& watch() {
  static Watch* w = new Watch;  // lives for the process: watcher threads may still call in
  return *w;
}

// With the watch's lock held.
void watch_folder_locked(Watch& w, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || w.watched.contains(folder)) return;
  auto started = watch_recursive(folder, [&w](const std::vector<fs::path>&) {
    std::lock_guard calls(w.call_mutex);
    if (w.callback) w.callback();
  });
  if (!started) {
    korvelith_core::log::info("calendar", "cannot watch {}: {}", korvelith_core::utf8::lossy(folder.string()),
                              started.error());
    return;
  }
  w.watched.insert(folder);
  w.watchers.push_back(std::move(*started));
}

}  // namespace

std::int32_t calendar_status() { return cal::status(cal::Settings::from_environment()); }

bool calendar_request_blocking() {
  const auto settings = cal::Settings::from_environment();
  if (cal::status(settings) == cal::kNotDetermined && !settings.folders.empty()) {
    const fs::path& first = settings.folders.front();
    if (auto made = korvelith_core::atomic_file::ensure_dir(first, korvelith_core::atomic_file::Mode::Private);
        !made) {
      korvelith_core::log::info("calendar", "cannot create {}: {}", korvelith_core::utf8::lossy(first.string()),
                                made.error().message);
    } else {
      Watch& w = watch();
      std::lock_guard lock(w.mutex);
      if (w.started) watch_folder_locked(w, first);
    }
  }
  return cal::status(settings) == cal::kGranted;
}

std::optional<std::string> calendar_events_json(double start_seconds, double end_seconds) {
  const auto settings = cal::Settings::from_environment();
  if (cal::status(settings) != cal::kGranted) return std::nullopt;
  auto array = Json::array();
  for (const auto& e : cal::events(settings, to_ms(start_seconds), to_ms(end_seconds)))
    array.push_back(event_object(e));
  return korvelith_core::json::dump(array);
}

std::optional<std::string> calendar_calendars_json() {
  const auto settings = cal::Settings::from_environment();
  if (cal::status(settings) != cal::kGranted) return std::nullopt;
  auto array = Json::array();
  for (const auto& c : cal::calendars(settings)) array.push_back(calendar_object(c));
  return korvelith_core::json::dump(array);
}

void calendar_watch_start(std::function<void()> callback) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (w.started) return;
  w.started = true;
  {
    std::lock_guard calls(w.call_mutex);
    w.callback = std::move(callback);
  }
  for (const auto& folder : cal::Settings::from_environment().folders) watch_folder_locked(w, folder);
}

}  // namespace korvelith_native::meetings
