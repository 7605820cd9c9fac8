#pragma once

// The reminder stages of a follow-up: where its due date (or, for a reply owed without
// one, its age) stands against the owner's working day, the status line each stage
// shows and the notice entering it raises. All pure; no stored date makes them fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer/records.hpp"

namespace korvelith_agent::organizer {

class FollowUpStage {
 public:
  // The labels are written into items' fingerprints, so neither values nor labels change.
  enum Value : uint8_t {
    Open,      // no due date and not an owed reply
    Waiting,   // due in 8 days or more
    Week,      // due in 5 to 7 days
    Soon,      // due in 2 to 4 days
    Tomorrow,  // due in 1 day
    Today,     // due on the working day, its time not yet reached
    Due,       // its time reached on the working day it falls
    Overdue1,  // 1 to 2 days past its date
    Overdue3,  // 3 to 6 days past
    Lapsed,    // 7 days or more past
    Fresh,     // an owed reply without a date, 0 to 2 days old
    Owed3,     // 3 to 6 days old
    Owed7,     // 7 days old or more
  };

  constexpr FollowUpStage(Value v) : value_(v) {}  // NOLINT: a stage is its value
  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(FollowUpStage, FollowUpStage) = default;

  std::string_view label() const;

  // The stage at `now`. Day counts are between calendar dates, each instant taken in its
  // own offset; the working day is now's date, or the day before until 08:00.
  static FollowUpStage of(const std::optional<clock::LocalTime>& due_at, const clock::LocalTime& created_at,
                          FollowUpKind kind, const clock::LocalTime& now);
  // The status line the stage shows ("Due tomorrow", "Overdue since March 5", ...).
  static std::string status(FollowUpStage stage, const std::optional<clock::LocalTime>& due_at);
  // What to tell the owner on entering the stage; nothing for the quiet stages.
  static std::optional<std::string> alert(FollowUpStage stage, FollowUpKind kind, std::string_view title,
                                          std::string_view notes, const std::optional<clock::LocalTime>& due_at);
  // The item's fingerprint at this stage: "stage|Some(1741176000)|week" or "stage|None|open",
  // the due date in whole Unix seconds.
  static std::string fingerprint(FollowUpStage stage, const std::optional<clock::LocalTime>& due_at);

 private:
  Value value_;
};

// The calendar date a time shows at its own offset.
std::chrono::sys_days date_of(const clock::LocalTime& t);
// A date as the owner's texts write it, in the time's own offset: "March 5", never a
// year, English month names whatever the locale.
std::string month_day(const clock::LocalTime& t);
// "Reminder: {title}", with a line feed and the notes after it when there are notes.
std::string reminder_text(std::string_view title, std::string_view notes);

}  // namespace korvelith_agent::organizer
