// The calendar texts the assistant reads and the local calendar store behind them: the
// digest of 2,500 events within a 1,000-token budget (the compact form, sorted), and one
// year of a daily meeting expanded from an iCalendar file, with and without an exception
// list of 50 dates.

#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_agent/tools/google/calendar.hpp"
#include "korvelith_native/calendar.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace calendar = korvelith_agent::tools::google::calendar;
namespace local = korvelith_native::calendar;
using bench::report;

namespace {

std::vector<calendar::LabelledEvent> events(int n) {
  std::vector<calendar::LabelledEvent> out;
  for (int i = 0; i < n; ++i) {
    calendar::Event e;
    e.id = "e" + std::to_string(i);
    e.summary = "Meeting number " + std::to_string(i) + " about the quarterly budget";
    // Out of order on purpose, so the sort has work to do.
    const int day = 1 + (i * 7919) % 28, hour = 8 + i % 10;
    char start[32];
    std::snprintf(start, sizeof start, "2026-03-%02dT%02d:00:00+01:00", day, hour);
    e.start = calendar::EventTime{start, std::nullopt, "Europe/Berlin"};
    e.end = calendar::EventTime{start, std::nullopt, std::nullopt};
    e.location = "Room " + std::to_string(i % 40) + "\nFloor " + std::to_string(i % 5);
    e.description = std::string(400, 'x');
    e.attendees.resize(4);
    out.emplace_back(i % 2 ? "Work" : "Home", std::move(e));
  }
  return out;
}

std::string daily_file(bool exceptions) {
  std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup\r\n"
      "DTSTART;TZID=Europe/Berlin:20200106T093000\r\nDTEND;TZID=Europe/Berlin:20200106T094500\r\n"
      "RRULE:FREQ=DAILY\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n";
  for (int i = 0; exceptions && i < 50; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "EXDATE;TZID=Europe/Berlin:2026%02d%02dT093000\r\n", 1 + i % 12, 1 + i % 28);
    ics += line;
  }
  return ics + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace

int main() {
  const auto list = events(2500);
  const std::vector<std::string> names = {"Work", "Home"};
  std::size_t size = 0;
  report("digest of 2,500 events, 1,000-token budget", 20, [&] {
    size = calendar::format_digest_within("This computer", names, "2026-03-01T00:00:00+01:00",
                                          "2026-04-01T00:00:00+02:00", list, 0, std::nullopt, 1000)
               .size();
  });
  std::printf("  digest: %zu bytes\n", size);

  for (bool exceptions : {false, true}) {
    korvelith_testing::TempDir dir;
    korvelith_testing::write_file(dir / "daily.ics", daily_file(exceptions));
    local::Settings settings;
    settings.folders = {dir.path()};
    const std::int64_t from = 1767225600000;           // 2026-01-01T00:00:00Z
    const std::int64_t to = from + 365LL * 86'400'000;  // a year on
    std::size_t count = 0;
    report(exceptions ? "a daily meeting over a year, 50 exceptions" : "a daily meeting over a year", 20,
           [&] { count = local::events(settings, from, to).size(); });
    std::printf("  occurrences: %zu\n", count);
  }
}
