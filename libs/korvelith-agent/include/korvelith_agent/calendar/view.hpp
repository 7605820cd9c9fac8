#pragma once

// The seam between the owner's two kinds of calendar source: the computer's own
// calendars, which the agent reads only through `LocalCalendar`, and the shared Google
// accounts. `merge` joins the two lists so that a meeting seen in both is shown once.

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/tools/google/calendar.hpp"

#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_agent::calendar_view {

// What the owner and the model call the computer's own calendars.
inline constexpr std::string_view kLocalLabel = "This computer";

// The computer's calendars. Shared between tool calls on any thread, several at once:
// implementations keep no state that a call could disturb and do their blocking reads
// off the runtime's threads. A source answers in full or fails with a text, never with
// part of a list.
class LocalCalendar {
 public:
  virtual ~LocalCalendar() = default;

  virtual std::string label() const { return std::string(kLocalLabel); }
  // The source's calendars in its own order.
  virtual korvelith_core::rt::Task<std::expected<std::vector<tools::google::calendar::Calendar>, std::string>>
  calendars() const = 0;
  // The events of every calendar in [start, end): none, without reading, when the end is
  // not after the start.
  virtual korvelith_core::rt::Task<std::expected<std::vector<tools::google::calendar::Event>, std::string>> events(
      clock::Instant start, clock::Instant end) const = 0;
};

// An event with where it was read: the local source's label or the Google account's
// address, and the display name of its calendar.
struct Sourced {
  std::string source;
  std::string calendar;
  tools::google::calendar::Event event;
};

// One meeting seen in two places: its iCalendar UID as stored and its start in whole
// milliseconds since 1970 (through `span`). None without a UID, with an empty one, or
// without a readable start.
using Key = std::pair<std::string, std::int64_t>;
std::optional<Key> key(const tools::google::calendar::Event& event, const clock::Zone& zone = clock::Zone::local());

// All of `first` in order, then the elements of `second` whose key `first` does not
// hold. A dropped duplicate lends the kept event its meeting and web links where the
// kept one has none. Only `first` is indexed, a later element winning a shared key, so
// duplicates within one list all stay.
std::vector<Sourced> merge(std::vector<Sourced> first, std::vector<Sourced> second,
                           const clock::Zone& zone = clock::Zone::local());

}  // namespace korvelith_agent::calendar_view
