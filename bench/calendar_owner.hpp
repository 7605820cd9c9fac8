#pragma once

// The calendar benchmarks' owner: an account of the Google stand-in with calendars full of
// events over the next 80 days, and access tokens the stand-in issues for it.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "google_standin/google_standin.hpp"
#include "korvelith_agent/calendar/store.hpp"

namespace bench::calendar_owner {

namespace store = korvelith_agent::calendar_store;
using google_standin::Json;


inline constexpr const char* kOwner = "owner@example.com";

class StandinTokens : public store::TokenSource {
 public:
  explicit StandinTokens(google_standin::GoogleStandin& standin) : standin_(standin) {}
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return korvelith_core::SecretString(standin_.issue_access_token(kOwner));
  }

 private:
  google_standin::GoogleStandin& standin_;
};

inline std::string text(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  return store::at_ms(ms, t);
}

// Events spread over the next 80 days, from the current time on.
inline Json fixture(int calendars, int events) {
  // Midnight UTC of the current day, the base for every start time below.
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  Json list = Json::array(), held = Json::object();
  for (int c = 0; c < calendars; ++c) {
    // The first calendar takes the account's own address as its id, as a primary calendar does.
    const std::string id = c == 0 ? kOwner : fmt::format("team{}@group.calendar.example", c);
    list.push_back({{"id", id}, {"summary", id}, {"accessRole", "owner"}});
    Json items = Json::array();
    for (int i = 0; i < events; ++i) {
      // Day and minute advance together: event 85 falls on day 5 at 01:25. Starts first repeat
      // after 1,200 events, and none is later than 09:59.
      const auto start = now + std::chrono::days(i % 80) + std::chrono::minutes(i % 600);
      const auto end = start + std::chrono::minutes(45);
      items.push_back({{"id", fmt::format("ev{}x{}", c, i)},
                       {"status", "confirmed"},
                       {"summary", fmt::format("Planning session {}", i)},
                       {"description", "Agenda: review the plan, assign the next steps and agree on dates."},
                       {"start", {{"dateTime", text(start)}}},
                       {"end", {{"dateTime", text(end)}}},
                       {"attendees", Json::array({{{"email", kOwner}, {"responseStatus", "accepted"}, {"self", true}},
                                                  {{"email", "colleague@example.com"}, {"responseStatus", "needsAction"}}})},
                       {"iCalUID", fmt::format("uid-{}-{}@example.com", c, i)}});
    }
    // Events are filed under the same id as the calendar's entry in the list, which is what links
    // the two.
    held[id] = std::move(items);
  }
  // The extra pair of braces makes the accounts an array holding one object.
  return {{"accounts", {{{"email", kOwner}, {"calendars", list}, {"events", held}}}}};
}

}  // namespace bench::calendar_owner
