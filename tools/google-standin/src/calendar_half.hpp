#pragma once

// The calendar half of the Google stand-in: calendar lists and events of the fixture's
// accounts, answered as Calendar API v3 answers them. The stand-in's dispatcher checks the
// token, applies faults and logs the request; this only answers, under its lock.

#include "google_standin/google_standin.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace google_standin::detail {

struct CalendarAnswer {
  int status = 200;
  std::string body;
};

class CalendarHalf {
 public:
  // Reads "calendars" (calendarList entries) and "events" ({calendar id: [events]}) of
  // each fixture account.
  void load(const Json& accounts);

  // `rest` is the path after /calendar/v3, split and decoded; empty route: not ours.
  static std::string route_of(const std::string& method, const std::vector<std::string>& rest);
  CalendarAnswer answer(const std::string& email, const Seen& seen, const std::vector<std::string>& rest);

  void put_event(const std::string& email, const std::string& calendar, Json event);
  void delete_event(const std::string& email, const std::string& calendar, const std::string& id);
  void expire_sync_tokens(const std::string& email);
  void set_page_cap(std::optional<std::size_t> cap) { page_cap_ = cap; }
  void set_insert_links(bool on) { insert_links_ = on; }
  std::vector<Json> inserted(const std::string& email, const std::string& calendar) const;

 private:
  struct Stored {
    Json json;
    std::uint64_t changed = 0;  // the change that last touched it
    bool deleted = false;
  };
  struct Events {
    std::vector<Stored> list;
    std::vector<Json> inserted;  // the bodies of inserts, as sent
  };
  struct Account {
    Json calendars = Json::array();
    std::map<std::string, Events> events;
    std::uint64_t changes = 0;
    std::uint64_t epoch = 0;  // sync tokens of an earlier epoch are expired

    std::string resolve(const std::string& calendar, const std::string& email) const;
    bool knows(const std::string& calendar) const;
  };

  Account* account(const std::string& email);
  CalendarAnswer calendar_list(Account& acc, const Seen& seen);
  CalendarAnswer list_events(Account& acc, const std::string& calendar, const Seen& seen);
  CalendarAnswer insert(Account& acc, const std::string& calendar, const Seen& seen);

  std::map<std::string, Account> accounts_;
  std::optional<std::size_t> page_cap_;
  bool insert_links_ = true;
  std::uint64_t inserts_ = 0;
};

}  // namespace google_standin::detail
