/*
 * Places a follow-up in one stage relative to now and words that stage as a status line, an
 * optional alert and a fingerprint. FollowUpStage::of picks the stage from the due time, creation
 * time and kind; status, alert and fingerprint then take that stage with the same due_at, so they
 * need the value it was computed from. Nothing is remembered between calls. Days turn over at
 * 08:00 for the present moment, but at midnight for due and creation dates.
 */
#include "korvelith_agent/organizer/stages.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "korvelith_agent/organizer/proposals.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::organizer {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::chrono::seconds kWorkdayStarts{8 * 3600};

// Indexed by the stage's numeric value, so the order must follow the enumerators. The labels also
// end up in fingerprints, so renaming one changes the fingerprint of unchanged items.
constexpr std::array<std::string_view, 13> kLabels{"open",     "waiting",  "week",     "soon",   "tomorrow",
                                                   "today",    "due",      "overdue1", "overdue3", "lapsed",
                                                   "fresh",    "owed3",    "owed7"};

// Before 08:00 the owner's day is still the previous one.
sys_days working_day(const clock::LocalTime& now) {
  const auto wall = now.wall();
  const auto midnight = std::chrono::floor<days>(wall);
  const sys_days date(midnight.time_since_epoch());
  // 07:59 on the 10th counts as the 9th; 08:00 exactly is already the 10th.
  return wall - midnight < kWorkdayStarts ? date - days(1) : date;
}

std::string date_text(const std::optional<clock::LocalTime>& due_at) { return due_at ? month_day(*due_at) : std::string(); }

}  // namespace

sys_days date_of(const clock::LocalTime& t) { return sys_days(std::chrono::floor<days>(t.wall()).time_since_epoch()); }

std::string month_day(const clock::LocalTime& t) {
  const std::chrono::year_month_day ymd{date_of(t)};
  return fmt::format("{} {}", util::month_name(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string reminder_text(std::string_view title, std::string_view notes) {
  return notes.empty() ? fmt::format("Reminder: {}", title) : fmt::format("Reminder: {}\n{}", title, notes);
}

std::string_view FollowUpStage::label() const { return kLabels[value_]; }

FollowUpStage FollowUpStage::of(const std::optional<clock::LocalTime>& due_at, const clock::LocalTime& created_at,
                                FollowUpKind kind, const clock::LocalTime& now) {
  const sys_days today = working_day(now);
  if (!due_at) {
    if (kind != FollowUpKind::Reply) return Open;
    // For a reply created on the 1st: Fresh through the 3rd (age 2), Owed3 from 08:00 on the 4th,
    // Owed7 from 08:00 on the 8th. An item created before 08:00 starts at age -1, which is Fresh
    // too.
    const auto age = (today - date_of(created_at)).count();
    return age <= 2 ? Fresh : age <= 6 ? Owed3 : Owed7;
  }
  if (now.instant < due_at->instant) {
    // At 07:00 on the 10th, something due at 09:00 that day is still Tomorrow, because the working
    // day is the 9th; at 08:00 it becomes Today.
    const auto ahead = (date_of(*due_at) - today).count();
    return ahead <= 0 ? Today : ahead == 1 ? Tomorrow : ahead <= 4 ? Soon : ahead <= 7 ? Week : Waiting;
  }
  // Due on the 10th: Due until 08:00 on the 11th, Overdue1 on the 11th and 12th, Overdue3 from the
  // 13th to the 16th, Lapsed from the 17th.
  const auto past = (today - date_of(*due_at)).count();
  return past <= 0 ? Due : past <= 2 ? Overdue1 : past <= 6 ? Overdue3 : Lapsed;
}

std::string FollowUpStage::status(FollowUpStage stage, const std::optional<clock::LocalTime>& due_at) {
  switch (stage.value()) {
    case Open: return "Open";
    case Waiting:
    case Week:
    case Soon: return "Due " + date_text(due_at);
    case Tomorrow: return "Due tomorrow";
    case Today:
    case Due: return "Due today";
    case Overdue1:
    case Overdue3: return "Overdue since " + date_text(due_at);
    case Lapsed: return fmt::format("A week overdue ({})", date_text(due_at));
    case Fresh: return "Waiting on your reply";
    case Owed3: return "Waiting on your reply for 3 days";
    case Owed7: return "Waiting on your reply for a week";
  }
  return "Open";
}

std::optional<std::string> FollowUpStage::alert(FollowUpStage stage, FollowUpKind kind, std::string_view title,
                                                std::string_view notes, const std::optional<clock::LocalTime>& due_at) {
  switch (stage.value()) {
    case Week: return fmt::format("{} in a week: {} (due {})", follow_up_label(kind), title, date_text(due_at));
    case Tomorrow: return fmt::format("{} tomorrow: {}", follow_up_label(kind), title);
    case Due: return reminder_text(title, notes);
    case Overdue1: return fmt::format("Overdue: {} (due {})", title, date_text(due_at));
    case Overdue3: return fmt::format("Still open three days past its date: {}", title);
    case Lapsed: return fmt::format("{} is a week overdue. Mark it done or delete it.", title);
    case Owed3: return fmt::format("Still owed: {} \u2014 three days without a reply", title);
    case Owed7: return fmt::format("Still owed: {} \u2014 a week without a reply", title);
    // Open, Waiting, Soon, Today and Fresh pass silently.
    default: return std::nullopt;
  }
}

std::string FollowUpStage::fingerprint(FollowUpStage stage, const std::optional<clock::LocalTime>& due_at) {
  if (!due_at) return fmt::format("stage|None|{}", stage.label());
  // Moving the due time changes the fingerprint even when the stage stays the same; a change below
  // one second does not.
  const auto unix_seconds = std::chrono::floor<std::chrono::seconds>(due_at->instant.time_since_epoch()).count();
  return fmt::format("stage|Some({})|{}", unix_seconds, stage.label());
}

}  // namespace korvelith_agent::organizer
