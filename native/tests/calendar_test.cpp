// The local calendar store over fixture folders: which calendars the folders hold, the
// occurrences of their events in a window (repetitions, exceptions, moved occurrences,
// zones, all-day dates), the status codes, and what a bad file or rule costs.

#include "korvelith_native/calendar.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "calendar_store.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace cal = korvelith_native::calendar;
using korvelith_core::tz::Zone;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// Milliseconds of a UTC time written "2026-03-03T09:00:00".
std::int64_t ms(std::string_view text) {
  int y, mo, d, h, mi, s;
  // A string_view need not end in a null character, which sscanf relies on, hence the copy.
  const std::string owned(text);
  EXPECT_EQ(std::sscanf(owned.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  using namespace std::chrono;
  const sys_seconds t = sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
  // The time point counts whole seconds: "2026-03-03T09:00:00" is 1772528400 and comes back as
  // 1772528400000.
  return t.time_since_epoch().count() * 1000;
}

// The inverse of ms() for whole seconds; a remainder in milliseconds is dropped, so expected lines
// cannot show one.
std::string utc(std::int64_t ms) {
  return fmt::format("{:%FT%T}", std::chrono::sys_seconds(std::chrono::seconds(ms / 1000)));
}

// `head` holds calendar-level properties and goes before the components in `body`. Both must bring
// their own line ends, since nothing is put between the parts.
std::string vcalendar(std::string body, std::string head = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + head + body + "END:VCALENDAR\r\n";
}

// `lines` has to end in CRLF, or END:VEVENT would run into the last property.
std::string vevent(std::string lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

// One line per occurrence: title, start, end, the start it was scheduled at when moved,
// and its status.
std::vector<std::string> lines(const std::vector<cal::EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // A missing title prints as "-", which keeps it apart from an empty one.
    std::string line = e.title.value_or("-") + " " + utc(e.start_ms) + " " + utc(e.end_ms);
    if (e.occurrence_ms != e.start_ms) line += " was " + utc(e.occurrence_ms);
    if (e.all_day) line += " all-day";
    if (e.status) line += " " + *e.status;
    out.push_back(line);
  }
  return out;
}

// Two events share one UID: the weekly series and a replacement for a single occurrence, tied to
// it by RECURRENCE-ID. The series starts on Tuesday 3 March at 10:00 in Berlin, 09:00 UTC, and has
// no end. The 17th is taken out by EXDATE, and the 24th is replaced by 14:00 to 15:30 on the 25th.
// The attendees cover an answer, a status without a counterpart in the records, and an address
// that is not a mail address.
const std::string kWeekly = vcalendar(
    vevent("UID:weekly-1@example.com\r\n"
           "SUMMARY:Planning\r\n"
           "LOCATION:Room 1\\nFloor 2\r\n"
           "DESCRIPTION:Agenda\\, notes\r\n"
           "URL:https://example.com/planning\r\n"
           "STATUS:CONFIRMED\r\n"
           "DTSTART;TZID=Europe/Berlin:20260303T100000\r\n"
           "DTEND;TZID=Europe/Berlin:20260303T110000\r\n"
           "RRULE:FREQ=WEEKLY\r\n"
           "EXDATE;TZID=Europe/Berlin:20260317T100000\r\n"
           "ORGANIZER;CN=Carol:mailto:carol@example.com\r\n"
           "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
           "ATTENDEE;PARTSTAT=DELEGATED:MAILTO:dan@example.com\r\n"
           "ATTENDEE:urn:uuid:room-1\r\n") +
    vevent("UID:weekly-1@example.com\r\n"
           "RECURRENCE-ID;TZID=Europe/Berlin:20260324T100000\r\n"
           "SUMMARY:Planning (moved)\r\n"
           "DTSTART;TZID=Europe/Berlin:20260325T140000\r\n"
           "DTEND;TZID=Europe/Berlin:20260325T153000\r\n"));

// A folder of calendars: a vdir calendar "Work" with six files (one broken), a vdir
// calendar without a title, and a single-file calendar "Home".
struct Fixture {
  // Must stay ahead of `root`, whose initializer uses it; members are initialized in the order of
  // their declaration.
  TempDir dir;
  fs::path root = dir / "cals";
  cal::Settings settings;

  Fixture() {
    write_file(root / "work" / "displayname", "Work\n");
    // Eight digits and a line end on purpose: the calendar is expected to report "#3366cc".
    write_file(root / "work" / "color", "#3366CCFF\n");
    write_file(root / "work" / "weekly.ics", kWeekly);
    write_file(root / "work" / "allday.ics",
               vcalendar(vevent("UID:holiday\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20260305\r\n"
                                "DTEND;VALUE=DATE:20260307\r\n")));
    write_file(root / "work" / "cancelled.ics",
               vcalendar(vevent("UID:cancelled\r\nSUMMARY:Review\r\nSTATUS:CANCELLED\r\n"
                                "DTSTART:20260304T150000Z\r\nDTEND:20260304T160000Z\r\n")));
    write_file(root / "work" / "declined.ics",
               vcalendar(vevent("UID:declined\r\nSUMMARY:Offsite\r\nDTSTART:20260306T120000Z\r\n"
                                "DURATION:PT2H\r\n"
                                "ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:Owner@Example.com\r\n")));
    // Neither a TZID nor a trailing Z, so the time floats and is read in the store's zone. It has
    // no end either, which gives an occurrence of zero length.
    write_file(root / "work" / "floating.ics",
               vcalendar(vevent("UID:floating\r\nSUMMARY:Gym\r\nDTSTART:20260302T070000\r\n")));
    // Cut off in the middle of DTSTART with no END lines, so reading it has to fail without
    // costing the other files of the folder.
    write_file(root / "work" / "broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:2026");
    write_file(root / "work" / "notes.txt", "not a calendar");
    write_file(root / "untitled" / "one.ics",
               vcalendar(vevent("UID:one\r\nSUMMARY:Dentist\r\nDTSTART:20260302T080000Z\r\n")));
    // A file directly under the root is a calendar of its own and takes its title and colour from
    // properties in its head instead of from side files.
    write_file(root / "home.ics",
               vcalendar(vevent("UID:home-1\r\nSUMMARY:Dinner\r\nDTSTART:20260302T180000Z\r\n"
                                "DTEND:20260302T200000Z\r\n"),
                         "X-WR-CALNAME:Home\r\nX-APPLE-CALENDAR-COLOR:#FF0000\r\n"));
    // A valid event at a time the tests read, so the file would show up both as a fourth calendar
    // and as an extra occurrence if dot files were read.
    write_file(root / ".hidden.ics", vcalendar(vevent("UID:h\r\nDTSTART:20260302T080000Z\r\n")));
    settings.folders = {dir / "missing", root, root / "."};  // the second name of one folder adds nothing
    settings.owner = {"owner@example.com"};
    settings.zone = *Zone::named("America/New_York");
  }

  std::vector<cal::EventRecord> window(std::string_view from, std::string_view to) const {
    return cal::events(settings, ms(from), ms(to));
  }
};

}  // namespace

TEST(LocalCalendar, CalendarsOfTheFolders) {
  Fixture f;
  // Ids are built from canonical paths, and the temporary directory may itself be reached through
  // a symbolic link.
  const auto canon = fs::canonical(f.root);
  const auto list = cal::calendars(f.settings);
  ASSERT_EQ(list.size(), 3u);
  auto expect = [&](const cal::CalendarRecord& c, const fs::path& path, std::optional<std::string> title,
                    std::optional<std::string> color) {
    EXPECT_EQ(c.id, path.string());
    EXPECT_EQ(c.title, title);
    EXPECT_EQ(c.source_title, "cals");
    EXPECT_EQ(c.color, color);
    EXPECT_FALSE(c.allows_modifications);
  };
  // The expected order is that of the paths: home.ics, untitled, work.
  expect(list[0], canon / "home.ics", "Home", "#ff0000");
  expect(list[1], canon / "untitled", std::nullopt, std::nullopt);
  expect(list[2], canon / "work", "Work", "#3366cc");
}

TEST(LocalCalendar, OccurrencesOfAWindow) {
  Fixture f;
  // The broken file is reported on stderr; the capture lets the report be checked and must be
  // closed before the next one is opened.
  testing::internal::CaptureStderr();
  const auto events = f.window("2026-03-01T00:00:00", "2026-04-08T00:00:00");
  const std::string log = testing::internal::GetCapturedStderr();
  // The order is not by time. Occurrences are grouped by calendar (home.ics, untitled, work),
  // inside work by file name from allday.ics to weekly.ics, and the moved occurrence follows the
  // rest of its series. The checks further down pick events by their index in this list.
  EXPECT_EQ(lines(events),
            (std::vector<std::string>{
                "Dinner 2026-03-02T18:00:00 2026-03-02T20:00:00",
                "Dentist 2026-03-02T08:00:00 2026-03-02T08:00:00",
                // Local midnight to local midnight, in the store's zone (New York).
                "Holiday 2026-03-05T05:00:00 2026-03-07T05:00:00 all-day",
                "Review 2026-03-04T15:00:00 2026-03-04T16:00:00 cancelled",
                "Offsite 2026-03-06T12:00:00 2026-03-06T14:00:00",
                "Gym 2026-03-02T12:00:00 2026-03-02T12:00:00",  // floating: 07:00 in New York
                // Berlin is UTC+1 until 29 March, UTC+2 after; the 17th is excluded and the
                // 24th moved to the 25th.
                "Planning 2026-03-03T09:00:00 2026-03-03T10:00:00 confirmed",
                "Planning 2026-03-10T09:00:00 2026-03-10T10:00:00 confirmed",
                "Planning 2026-03-31T08:00:00 2026-03-31T09:00:00 confirmed",
                "Planning 2026-04-07T08:00:00 2026-04-07T09:00:00 confirmed",
                "Planning (moved) 2026-03-25T13:00:00 2026-03-25T14:30:00 was 2026-03-24T09:00:00",
            }));
  EXPECT_NE(log.find("[local-calendar]"), std::string::npos) << log;
  EXPECT_NE(log.find("broken.ics left out: not an iCalendar file"), std::string::npos) << log;

  // The same window read again within one process: the report must not be repeated although the
  // broken file is still there.
  testing::internal::CaptureStderr();
  f.window("2026-03-01T00:00:00", "2026-04-08T00:00:00");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a bad file is logged once";

  // Index 6 is the first Planning occurrence, on 3 March, after one event from each of the six
  // files listed before it.
  const auto& first = events[6];
  const auto canon = fs::canonical(f.root);
  EXPECT_EQ(first.id, "weekly-1@example.com");
  EXPECT_EQ(first.external_id, "weekly-1@example.com");
  EXPECT_EQ(first.calendar_id, (canon / "work").string());
  EXPECT_EQ(first.calendar_title, "Work");
  EXPECT_EQ(first.location, "Room 1\nFloor 2");
  EXPECT_EQ(first.notes, "Agenda, notes");
  EXPECT_EQ(first.url, "https://example.com/planning");
  EXPECT_EQ(first.occurrence_ms, first.start_ms);
  ASSERT_EQ(first.attendees.size(), 3u);
  EXPECT_EQ(first.attendees[0].name, "Ann");
  EXPECT_EQ(first.attendees[0].email, "ann@example.com");
  EXPECT_EQ(first.attendees[0].status, "accepted");
  EXPECT_FALSE(first.attendees[0].is_current_user);
  EXPECT_EQ(first.attendees[1].email, "dan@example.com") << "the mailto scheme in any case";
  EXPECT_EQ(first.attendees[1].status, std::nullopt) << "delegated has no word";
  // The third attendee is a urn: address, so there is no mail address to report, yet the attendee
  // is kept in the list.
  EXPECT_EQ(first.attendees[2].email, std::nullopt);
  EXPECT_EQ(first.attendees[2].status, "needsAction") << "no PARTSTAT: not answered yet";
  ASSERT_TRUE(first.organizer);
  EXPECT_EQ(first.organizer->name, "Carol");
  EXPECT_EQ(first.organizer->email, "carol@example.com");
  EXPECT_EQ(first.organizer->status, std::nullopt);
  EXPECT_EQ(events[10].id, first.id) << "a moved occurrence keeps the series' id";

  const auto& declined = events[4];
  ASSERT_EQ(declined.attendees.size(), 1u);
  EXPECT_TRUE(declined.attendees[0].is_current_user) << "the owner's address in any case";
  EXPECT_EQ(declined.attendees[0].status, "declined");
  EXPECT_EQ(events[0].calendar_title, "Home");
  EXPECT_EQ(events[1].calendar_title, std::nullopt);
}

TEST(LocalCalendar, ReadsRunSideBySide) {
  Fixture f;
  testing::internal::CaptureStderr();
  // A single-threaded read first gives the reference result that the threads compare with.
  const auto once = lines(f.window("2026-03-01T00:00:00", "2026-04-08T00:00:00"));
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The comparison gives a bool that is added as 0 or 1, so the counter holds the number of
      // reads that matched.
      for (int i = 0; i < 10; ++i) same += lines(f.window("2026-03-01T00:00:00", "2026-04-08T00:00:00")) == once;
    });
  }
  // Joined before the capture ends and before the count is read, so no reader is still writing to
  // either.
  for (auto& r : readers) r.join();
  testing::internal::GetCapturedStderr();
  // Four threads with ten reads each: one differing read leaves less than 40.
  EXPECT_EQ(same.load(), 40);
}

TEST(LocalCalendar, WindowsSelectOverlappingOccurrences) {
  Fixture f;
  // Neither end of the occurrence lies inside the window, 09:30 to 09:45 against 09:00 to 10:00,
  // so testing the start alone would miss it.
  EXPECT_EQ(lines(f.window("2026-03-10T09:30:00", "2026-03-10T09:45:00")),
            (std::vector<std::string>{"Planning 2026-03-10T09:00:00 2026-03-10T10:00:00 confirmed"}))
      << "an occurrence under way";
  // Ends are exclusive: an occurrence that ends at 10:00 does not touch a window that begins at
  // 10:00.
  EXPECT_TRUE(f.window("2026-03-10T10:00:00", "2026-03-10T12:00:00").empty()) << "one that just ended";
  EXPECT_EQ(lines(f.window("2026-03-24T00:00:00", "2026-03-24T23:00:00")), std::vector<std::string>{})
      << "the moved occurrence is not at its old place";
  // An empty window selects nothing even when it falls in the middle of an occurrence, and the
  // next line expects the same of a window whose end precedes its start.
  EXPECT_TRUE(f.window("2026-03-10T09:30:00", "2026-03-10T09:30:00").empty());
  EXPECT_TRUE(f.window("2026-03-11T00:00:00", "2026-03-10T00:00:00").empty());
  // Years after it began, the endless rule still lands on the right days.
  EXPECT_EQ(lines(f.window("2031-06-01T00:00:00", "2031-06-15T00:00:00")),
            (std::vector<std::string>{"Planning 2031-06-03T08:00:00 2031-06-03T09:00:00 confirmed",
                                      "Planning 2031-06-10T08:00:00 2031-06-10T09:00:00 confirmed"}));
}

TEST(LocalCalendar, RepetitionRulesAndZones) {
  // Each row becomes a calendar file of one event, whose UID and title are the same letter. Most
  // events have no DTEND: a timed one then starts and ends at the same instant, while an all-day
  // one lasts a day, as 2 March 05:00 to 3 March 05:00 UTC for New York.
  struct Case {
    std::string_view what;
    // Properties of the event without its BEGIN and END lines. Limits are inclusive:
    // UNTIL=20260310T090000Z equals the second start, 10:00 in Berlin, so that occurrence stays.
    // COUNT=2 covers the 2nd and 3rd of March, and the RDATE on the 10th comes on top.
    std::string event;
    // Both in UTC, with the end exclusive: the half-hourly rule read from 00:00 to 01:00 gives
    // 00:00 and 00:30 but not 01:00.
    std::string_view from, to;
    // In the form lines() writes, so in UTC. Berlin has no 02:30 on 29 March 2026; with the offset
    // of one hour in force before the gap it becomes 01:30 UTC.
    std::vector<std::string> expected;
  } cases[] = {
      {"second Tuesdays, read years after the start",
       "UID:m\r\nSUMMARY:m\r\nDTSTART;TZID=Europe/Berlin:20200114T100000\r\nRRULE:FREQ=MONTHLY;BYDAY=2TU\r\n",
       "2026-01-01T00:00:00", "2026-04-01T00:00:00",
       {"m 2026-01-13T09:00:00 2026-01-13T09:00:00", "m 2026-02-10T09:00:00 2026-02-10T09:00:00",
        "m 2026-03-10T09:00:00 2026-03-10T09:00:00"}},
      {"a UTC UNTIL ends a zoned series",
       "UID:u\r\nSUMMARY:u\r\nDTSTART;TZID=Europe/Berlin:20260303T100000\r\n"
       "RRULE:FREQ=WEEKLY;UNTIL=20260310T090000Z\r\n",
       "2026-03-01T00:00:00", "2026-04-01T00:00:00",
       {"u 2026-03-03T09:00:00 2026-03-03T09:00:00", "u 2026-03-10T09:00:00 2026-03-10T09:00:00"}},
      {"COUNT and an extra RDATE",
       "UID:c\r\nSUMMARY:c\r\nDTSTART:20260302T120000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"
       "RDATE:20260310T120000Z\r\n",
       "2026-03-01T00:00:00", "2026-04-01T00:00:00",
       {"c 2026-03-02T12:00:00 2026-03-02T12:00:00", "c 2026-03-03T12:00:00 2026-03-03T12:00:00",
        "c 2026-03-10T12:00:00 2026-03-10T12:00:00"}},
      {"a daily all-day rule with a date excluded",
       "UID:a\r\nSUMMARY:a\r\nDTSTART;VALUE=DATE:20260302\r\nRRULE:FREQ=DAILY;UNTIL=20260304\r\n"
       "EXDATE;VALUE=DATE:20260303\r\n",
       "2026-03-01T00:00:00", "2026-04-01T00:00:00",
       {"a 2026-03-02T05:00:00 2026-03-03T05:00:00 all-day", "a 2026-03-04T05:00:00 2026-03-05T05:00:00 all-day"}},
      {"a time the clock skips counts with the offset before the gap",
       "UID:s\r\nSUMMARY:s\r\nDTSTART;TZID=Europe/Berlin:20260329T023000\r\n", "2026-03-28T00:00:00",
       "2026-03-30T00:00:00", {"s 2026-03-29T01:30:00 2026-03-29T01:30:00"}},
      {"a zone the system does not know, from the file's VTIMEZONE",
       "UID:v\r\nSUMMARY:v\r\nDTSTART;TZID=Custom Standard Time:20260302T100000\r\n", "2026-03-01T00:00:00",
       "2026-03-03T00:00:00", {"v 2026-03-02T05:00:00 2026-03-02T05:00:00"}},
      {"an endless minutely rule costs only its window",
       "UID:e\r\nSUMMARY:e\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=30\r\n",
       "2026-03-02T00:00:00", "2026-03-02T01:00:00",
       {"e 2026-03-02T00:00:00 2026-03-02T00:00:00", "e 2026-03-02T00:30:00 2026-03-02T00:30:00"}},
      {"a rule that cannot be read leaves the first occurrence",
       "UID:b\r\nSUMMARY:b\r\nDTSTART:20260302T120000Z\r\nRRULE:FREQ=SOMETIMES\r\n", "2026-03-01T00:00:00",
       "2026-04-01T00:00:00", {"b 2026-03-02T12:00:00 2026-03-02T12:00:00"}},
      {"a changed occurrence without its series stands alone",
       "UID:o\r\nSUMMARY:o\r\nRECURRENCE-ID:20260303T120000Z\r\nDTSTART:20260303T130000Z\r\n",
       "2026-03-01T00:00:00", "2026-04-01T00:00:00",
       {"o 2026-03-03T13:00:00 2026-03-03T13:00:00 was 2026-03-03T12:00:00"}},
      {"no DTSTART: no occurrence", "UID:n\r\nSUMMARY:n\r\n", "2026-03-01T00:00:00", "2026-04-01T00:00:00", {}},
  };
  // One fixed offset of five hours, so 10:00 in this zone is 05:00 UTC. The block goes into the
  // file of each case, though a single case names the zone.
  const std::string custom_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Custom Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (const auto& c : cases) {
    // A new directory per case keeps the events of one case out of the results of the next.
    TempDir dir;
    write_file(dir / "c.ics", vcalendar(custom_zone + vevent(c.event)));
    cal::Settings settings;
    settings.folders = {dir.path()};
    settings.zone = *Zone::named("America/New_York");
    // Keeps what the store may log out of the test output; the text is not checked here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(lines(cal::events(settings, ms(c.from), ms(c.to))), c.expected) << c.what;
    testing::internal::GetCapturedStderr();
  }
}

TEST(LocalCalendar, StatusOfTheFolders) {
  TempDir dir;
  fs::create_directories(dir / "readable");
  write_file(dir / "a-file", "not a folder");
  // Takes names relative to the temporary directory and asks for the status of just those folders.
  auto status = [&](std::vector<fs::path> folders) {
    cal::Settings s;
    for (auto& f : folders) s.folders.push_back(dir / f);
    return cal::status(s);
  };
  // One readable folder is enough for granted, whatever stands beside it. Failing that, a path
  // that exists but is no folder gives denied, and nothing but missing paths, or no paths at all,
  // leaves the status undetermined.
  EXPECT_EQ(status({"readable"}), cal::kGranted);
  EXPECT_EQ(status({"missing", "a-file", "readable"}), cal::kGranted);
  EXPECT_EQ(status({"a-file"}), cal::kDenied);
  EXPECT_EQ(status({"missing", "a-file"}), cal::kDenied);
  EXPECT_EQ(status({"missing"}), cal::kNotDetermined);
  EXPECT_EQ(status({}), cal::kNotDetermined);
}

TEST(LocalCalendar, LargeFilesAreLeftOutAndTheRestRead) {
  Fixture f;
  const auto big = f.root / "work" / "big.ics";
  write_file(big, vcalendar(vevent("UID:big\r\nSUMMARY:Big\r\nDTSTART:20260302T080000Z\r\n")));
  // Growing the file pads it with zero bytes and leaves the valid calendar at its start. One byte
  // over the limit tests the boundary itself, and reading the file's beginning would give away the
  // Big event, which falls inside the window.
  fs::resize_file(big, cal::kMaxFileBytes + 1);
  testing::internal::CaptureStderr();
  const auto events = f.window("2026-03-02T00:00:00", "2026-03-03T00:00:00");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("big.ics left out: larger than 16 MiB"), std::string::npos) << log;
  EXPECT_EQ(lines(events), (std::vector<std::string>{"Dinner 2026-03-02T18:00:00 2026-03-02T20:00:00",
                                                     "Dentist 2026-03-02T08:00:00 2026-03-02T08:00:00",
                                                     "Gym 2026-03-02T12:00:00 2026-03-02T12:00:00"}));
}

TEST(LocalCalendar, SettingsFromTheEnvironment) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv named("KORVELITH_LOCAL_CALENDARS", std::nullopt);
    // The variables are handled separately from the test's own environment, and this scope ends
    // before both names are declared again below.
    ScopedEnv owner("KORVELITH_LOCAL_CALENDAR_OWNER", std::nullopt);
    const auto s = cal::Settings::from_environment();
    EXPECT_EQ(s.folders, std::vector<fs::path>{"/home/ann/.local/share/korvelith/calendars"});
    EXPECT_TRUE(s.owner.empty());
  }
  // Entries are split at colons. The empty one between the two colons is dropped, a leading "~"
  // becomes HOME, with or without a path after it, and the space in "team calendars" is kept.
  ScopedEnv named("KORVELITH_LOCAL_CALENDARS", "~/cal::/srv/team calendars:~");
  ScopedEnv owner("KORVELITH_LOCAL_CALENDAR_OWNER", "ann@example.com, mailto:Ann@Work.example ");
  const auto s = cal::Settings::from_environment();
  EXPECT_EQ(s.folders, (std::vector<fs::path>{"/home/ann/cal", "/srv/team calendars", "/home/ann"}));
  // Entries are split at commas, trimmed and freed of "mailto:", but keep their letter case;
  // ignoring case is left to the comparison with attendees.
  EXPECT_EQ(s.owner, (std::vector<std::string>{"ann@example.com", "Ann@Work.example"}));
}

TEST(LocalCalendar, ColoursInTheFormsCalendarsWriteThem) {
  // Results are six lower-case hex digits: "#abc" doubles each digit, eight digits lose the last
  // two, and colour names are looked up after trimming. Five digits, an unknown name and an empty
  // text give no colour.
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"#3366CC", "#3366cc"}, {"#3366ccff", "#3366cc"}, {"#abc", "#aabbcc"}, {" red\n", "#ff0000"},
      {"cornflowerblue", "#6495ed"}, {"#12345", std::nullopt}, {"no colour", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korvelith_native::calendar::detail::parse_color(c.in), c.out) << c.in;
}
