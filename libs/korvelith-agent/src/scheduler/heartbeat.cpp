/*
 * Decides when a periodic prompt is due from an interval, an optional daily window and the last
 * run. `HeartbeatConfig::build` makes a `Heartbeat` from the settings' text, or nothing when they
 * switch it off. `is_due` tests the window, then asks `next_run`. Until a caller records a run
 * through `set_last_run`, the heartbeat is due whenever the window is open; `mu_` guards that
 * record.
 */
#include "korvelith_agent/scheduler/heartbeat.hpp"

#include "korvelith_agent/scheduler.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_core/utf8.hpp"
#include "scheduler/clock_time.hpp"

namespace korvelith_agent::scheduler {

namespace {

using namespace std::chrono;
using korvelith_core::decode::quote;

}  // namespace

const std::string_view kHeartbeatPrompt =
    "Heartbeat check. Mail is not yours: a scanner files orders, replies owed, deadlines, returns and bookings "
    "from it. Look at what the scanner cannot see: your daily notes, what the owner asked you to watch, the "
    "folders you can read, and the calendar for today and tomorrow (`list_calendar_events`) \u2014 for a clash "
    "or something to prepare, never to file the events themselves. A task or deadline you find in notes or "
    "folders that isn't already a commitment (`list_commitments`) can go to `propose_commitment`. Call "
    "`notify_owner` only if something needs the owner's attention right now; otherwise end with `NO_REPLY`.";

Heartbeat Heartbeat::make(std::uint64_t every_secs, std::optional<ActiveHours> window,
                          std::optional<std::string> prompt) {
  // A prompt of blanks alone counts as none given.
  if (!prompt || korvelith_core::utf8::trim_space(*prompt).empty())
    return Heartbeat(std::string(kHeartbeatPrompt), every_secs, window);
  return Heartbeat(std::move(*prompt), every_secs, window);
}

// A mutex can't be moved, so the new object has its own and locks the source's while copying the
// last run.
Heartbeat::Heartbeat(Heartbeat&& other) noexcept
    : prompt_(std::move(other.prompt_)), every_(other.every_), window_(other.window_) {
  std::lock_guard lock(other.mu_);
  last_run_ = other.last_run_;
}

// No window, from an empty text or the full day, means open at any hour for `is_due`.
std::expected<std::optional<ActiveHours>, std::string> Heartbeat::parse_active_hours(std::string_view text) {
  const std::string_view t = korvelith_core::utf8::trim_space(text);
  if (t.empty() || t == "00:00-24:00") return std::nullopt;
  const auto dash = t.find('-');
  if (dash == std::string_view::npos) return std::unexpected("active_hours " + quote(t) + " is not HH:MM-HH:MM");
  auto side = [&](std::string_view raw) -> std::expected<seconds, std::string> {
    const std::string_view s = korvelith_core::utf8::trim_space(raw);
    // Handled here because `parse_clock_time` accepts hours up to 23 only.
    if (s == "24:00") return hours(23) + minutes(59) + seconds(59);
    if (auto time = parse_clock_time(s)) return hours(time->hour) + minutes(time->minute);
    return std::unexpected("active_hours " + quote(t) + ": " + quote(raw) + " is not HH:MM");
  };
  auto start = side(t.substr(0, dash));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = side(t.substr(dash + 1));
  if (!end) return std::unexpected(std::move(end.error()));
  return ActiveHours{*start, *end};
}

bool Heartbeat::is_due(const clock::LocalTime& now, const clock::Zone& zone) const {
  if (window_) {
    const auto wall = now.wall();
    const auto t = wall - floor<days>(wall);
    const auto [start, end] = *window_;
    // A start after the end crosses midnight: with `22:00-06:00`, 23:30 passes the first test and
    // 05:00 the second, while 12:00 fails both.
    const bool open = start <= end ? (t >= start && t < end) : (t >= start || t < end);
    if (!open) return false;
  }
  return next_run(now, zone).instant <= now.instant;
}

clock::LocalTime Heartbeat::next_run(const clock::LocalTime& now, const clock::Zone& zone) const {
  std::optional<clock::LocalTime> last;
  {
    std::lock_guard lock(mu_);
    last = last_run_;
  }
  if (!last) return now;
  const auto room = duration_cast<seconds>(clock::kEndOfTime - last->instant).count();
  // A last run past the end makes `room` negative, which the cast would turn into a huge number,
  // hence the first test. An interval that doesn't fit gives the end of time instead of an
  // overflow.
  if (last->instant >= clock::kEndOfTime || every_ > static_cast<std::uint64_t>(room))
    return clock::LocalTime::at(clock::kEndOfTime, zone);
  return clock::LocalTime::at(last->instant + seconds(static_cast<std::int64_t>(every_)), zone);
}

std::optional<clock::LocalTime> Heartbeat::last_run() const {
  std::lock_guard lock(mu_);
  return last_run_;
}

void Heartbeat::set_last_run(clock::LocalTime at) {
  std::lock_guard lock(mu_);
  last_run_ = at;
}

std::expected<std::optional<Heartbeat>, std::string> HeartbeatConfig::build() const {
  const std::string_view e = korvelith_core::utf8::trim_space(every);
  // Tested first, since `parse_duration` would report an empty text or a zero as an error.
  if (e.empty() || e == "0" || korvelith_core::utf8::ascii_lower(e) == "off") return std::nullopt;
  auto secs = parse_duration(e);
  if (!secs) return std::unexpected("[assistant.heartbeat] every: " + secs.error());
  auto window = Heartbeat::parse_active_hours(active_hours);
  if (!window) return std::unexpected("[assistant.heartbeat] " + window.error());
  return std::optional<Heartbeat>(Heartbeat::make(*secs, *window, prompt));
}

}  // namespace korvelith_agent::scheduler
