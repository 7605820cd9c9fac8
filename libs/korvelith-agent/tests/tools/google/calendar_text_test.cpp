// The texts in which events reach the model: one event in full, its time range, the
// digest within a budget, term matching and calendar names. Times are shown in Berlin
// (UTC+01:00 in winter, +02:00 in summer) unless a case says otherwise.

#include <gtest/gtest.h>

#include <korvelith_agent/memory/bm25.hpp>
#include <korvelith_agent/tools/google/calendar.hpp>
#include <korvelith_agent_testing/clock.hpp>

#include <string>
#include <vector>

namespace calendar = korvelith_agent::tools::google::calendar;
namespace kclock = korvelith_agent::clock;
using calendar::Attendee;
using calendar::Event;
using calendar::EventTime;
using calendar::LabelledEvent;
using korvelith_agent_testing::berlin;

namespace {

// Fields are filled by position: date_time, date, zone. The date stays unset, so time_range treats
// the value as timed; the zone is the name stored with the event and does not move the instant.
EventTime at(std::string date_time, std::optional<std::string> zone = std::nullopt) {
  return EventTime{std::move(date_time), std::nullopt, std::move(zone)};
}
// The all-day form: a bare date without clock time or zone, filled by position like at().
EventTime on(std::string date) { return EventTime{std::nullopt, std::move(date), std::nullopt}; }

// Start and end left out stay nullopt, which is a different input from an EventTime{} with neither
// field set; the time range test covers both. The id is the same for all events built here, so
// tests tell them apart by summary or label.
Event event(std::optional<std::string> summary, std::optional<EventTime> start = std::nullopt,
            std::optional<EventTime> end = std::nullopt) {
  Event e;
  e.id = "e";
  e.summary = std::move(summary);
  e.start = std::move(start);
  e.end = std::move(end);
  return e;
}

// Fixes the source label, the window and the Berlin zone, so a test varies just the events and
// what follows them. The budget is in tokens of four characters. With no names the header says
// "all"; without a query it has no "Matching:" line.
std::string digest(const std::vector<LabelledEvent>& events, std::uint32_t budget, std::size_t hidden = 0,
                   std::optional<std::string> query = std::nullopt, std::vector<std::string> names = {}) {
  return calendar::format_digest_within("This computer, ann@example.com", names, "2026-03-02T00:00:00+01:00",
                                        "2026-03-09T00:00:00+01:00", events, hidden, query, budget, berlin());
}

// Stops right before the number of events, so a test appends the count and the rest. It fits
// digests made without names and without a query, since either would change the header.
constexpr std::string_view kHeader =
    "Calendar: This computer, ann@example.com / all\nRange: 2026-03-02T00:00:00+01:00 \u2192 "
    "2026-03-09T00:00:00+01:00\nEvents: ";
// The closing words shared by both notes of a shortened digest, the one for one line per event and
// the one for events not shown.
constexpr std::string_view kLeftOut =
    "Pass `query` to find an event by its words, or a shorter range to see details.)";

}  // namespace

TEST(CalendarText, LocalInstantRestatesInTheZoneWithWholeSeconds) {
  // The cases refer to their zone by reference, so this one is a named local that outlives the
  // table.
  const auto utc = *kclock::Zone::named("UTC");
  struct Case {
    std::string_view in;
    const kclock::Zone& zone;
    // Worked through UTC: 23:30-04:00 on 3 July is 03:30Z on 4 July, which Berlin summer time
    // shows as 05:30+02:00, so the date moves too. Fractions of a second are dropped, not rounded:
    // 00.750 becomes 00.
    std::string_view out;
  } cases[] = {
      {"2026-03-03T10:00:00.750Z", utc, "2026-03-03T10:00:00+00:00"},
      {"2026-03-03T10:00:00+02:00", utc, "2026-03-03T08:00:00+00:00"},
      {"2026-03-03T10:00:00+02:00", berlin(), "2026-03-03T09:00:00+01:00"},
      {"2026-07-03T23:30:00-04:00", berlin(), "2026-07-04T05:30:00+02:00"},
      {"2026-03-03T10:00:00", berlin(), "2026-03-03T10:00:00"},  // no offset: unchanged
      {"next tuesday", berlin(), "next tuesday"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar::local_instant(c.in, c.zone), c.out) << c.in;
}

TEST(CalendarText, TimeRangeOfEachKindOfStartAndEnd) {
  // With both fields set the date_time wins and the date is ignored: 10:00+02:00 is 08:00Z, shown
  // as 09:00+01:00, with no "(all-day)".
  Event both_fields = event("x", EventTime{"2026-03-03T10:00:00+02:00", "2026-03-03", std::nullopt});
  // Both ends are present but hold nothing. That must read the same as an event without start and
  // end.
  Event neither = event("x", EventTime{}, EventTime{});
  struct Case {
    std::string_view what;
    Event e;
    std::string_view when;
  } cases[] = {
      {"all-day without end", event("x", on("2026-03-03")), "2026-03-03 (all-day)"},
      {"all-day ending the same day", event("x", on("2026-03-03"), on("2026-03-03")), "2026-03-03 (all-day)"},
      {"all-day stored with the next day", event("x", on("2026-03-03"), on("2026-03-04")),
       "2026-03-03 \u2013 2026-03-04 (all-day)"},
      {"date-time and date: timed", both_fields, "2026-03-03T09:00:00+01:00 \u2192 ? (Tuesday, local time)"},
      {"timed with its zone",
       event("x", at("2026-03-03T10:00:00+01:00", "Europe/Berlin"), at("2026-03-03T11:00:00+01:00")),
       "2026-03-03T10:00:00+01:00 \u2192 2026-03-03T11:00:00+01:00 (Tuesday, local time; scheduled in Europe/Berlin)"},
      {"only the end names a zone",
       event("x", at("2026-03-03T10:00:00+01:00"), at("2026-03-03T11:00:00+01:00", "Europe/Paris")),
       "2026-03-03T10:00:00+01:00 \u2192 2026-03-03T11:00:00+01:00 (Tuesday, local time; scheduled in Europe/Paris)"},
      {"unparsable start", event("x", at("tomorrow at ten")), "tomorrow at ten \u2192 ? (local time)"},
      {"no start and no end", event("x"), "? \u2192 ? (local time)"},
      {"a start with neither field", neither, "? \u2192 ? (local time)"},
  };
  // The weekday comes from the start and is dropped when the start does not parse; a missing end
  // shows as "?". The scheduling zone may come from either end, and it is printed even when it is
  // the zone the times are shown in.
  for (const auto& c : cases) EXPECT_EQ(calendar::time_range(c.e, berlin()), c.when) << c.what;
}

// The full event pins the order of the fields and how present but empty values print; the sparse
// one pins which lines vanish.
TEST(CalendarText, FormatEventShowsWhatIsPresent) {
  Event full = event("Planning", at("2026-03-03T10:00:00+01:00"), at("2026-03-03T11:00:00+01:00"));
  // format_event keeps the line break inside a location. The one-line form of the digest joins the
  // two parts with a comma instead.
  full.location = "Room 1\nFloor 2";
  // Ann is both organizer and optional, and just "(organizer)" is printed. Bob's blank name gives
  // way to his address, and his empty answer still prints as "[]". The third has neither name nor
  // address and becomes "(unknown)"; an unset answer prints no brackets, and the true last field
  // adds nothing.
  full.attendees = {
      Attendee{"ann@example.com", "  Ann  ", "accepted", true, true, std::nullopt},
      Attendee{"bob@example.com", "   ", "", std::nullopt, true, std::nullopt},
      Attendee{std::nullopt, " ", std::nullopt, false, false, true},
  };
  full.url = "https://example.com/doc";
  // An empty Meet or event link still prints its label, while the empty url and location of the
  // sparse event below leave out their whole line.
  full.hangout_link = "";
  full.html_link = "";
  // Blank space is cut at the two ends of the whole text, not line by line: "Agenda:" loses its
  // indent because it comes first, while "  - budget" keeps the indent and loses just what trails
  // it.
  full.description = "\n\n  Agenda:\n  - budget  \n\n";
  EXPECT_EQ(calendar::format_event(full, berlin()),
            "Title: Planning\n"
            "When: 2026-03-03T10:00:00+01:00 \u2192 2026-03-03T11:00:00+01:00 (Tuesday, local time)\n"
            "Where: Room 1\nFloor 2\n"
            "Attendees:\n- Ann (organizer) [accepted]\n- bob@example.com (optional) []\n- (unknown)\n"
            "URL: https://example.com/doc\n"
            "Meet: \n"
            "Link: \n"
            "\nDescription:\nAgenda:\n  - budget");

  Event sparse = event(std::nullopt, on("2026-03-03"));
  sparse.url = "";
  sparse.location = "";
  // A description of nothing but white space is trimmed to nothing, and then its heading goes as
  // well.
  sparse.description = " \n\t ";
  EXPECT_EQ(calendar::format_event(sparse, berlin()), "Title: (no title)\nWhen: 2026-03-03 (all-day)");
  // The 18 characters are "Title: " (7), "(no title)" (10) and the line break. A missing and an
  // empty summary both get the placeholder.
  EXPECT_EQ(calendar::format_event(event(""), berlin()).substr(0, 18), "Title: (no title)\n");
  // A summary of blanks is not replaced: 7 characters of label, the 3 blanks as they are and the
  // line break make 11.
  EXPECT_EQ(calendar::format_event(event("   "), berlin()).substr(0, 11), "Title:    \n");
}

TEST(CalendarText, DigestInFullWhenItFitsSortedByTheTextOfTheStart) {
  // By text, 08:00Z sorts before 09:00+02:00 though it is the later instant; events
  // without a start come first; equal keys keep their order.
  Event utc = event("Later instant", at("2026-03-03T08:00:00Z"));
  // 09:00+02:00 is 07:00Z, an hour before the other event, and is shown as 08:00+01:00. The
  // expected digest therefore lists 09:00 above 08:00.
  Event offset = event("Earlier instant", at("2026-03-03T09:00:00+02:00"));
  // The input is deliberately out of order. The two undated events compare equal, so a stable sort
  // must leave A before B even though their calendars differ.
  std::vector<LabelledEvent> events = {{"Work", offset},          {"Home", utc},
                                       {"Home", event("Undated A")}, {"Work", event("Undated B")}};
  // The budget is far above the length of four short events, so the full form is used. The hidden
  // count is passed in and printed as given; it is not part of the 4.
  const std::string text = digest(events, 10'000, 2, "budget");
  EXPECT_EQ(text,
            "Calendar: This computer, ann@example.com / all\n"
            "Range: 2026-03-02T00:00:00+01:00 \u2192 2026-03-09T00:00:00+01:00\n"
            "Matching: budget\n"
            "Events: 4 (2 cancelled or declined hidden)\n\n"
            "[Home]\nTitle: Undated A\nWhen: ? \u2192 ? (local time)\n\n---\n\n"
            "[Work]\nTitle: Undated B\nWhen: ? \u2192 ? (local time)\n\n---\n\n"
            "[Home]\nTitle: Later instant\nWhen: 2026-03-03T09:00:00+01:00 \u2192 ? (Tuesday, local time)\n\n---\n\n"
            "[Work]\nTitle: Earlier instant\nWhen: 2026-03-03T08:00:00+01:00 \u2192 ? (Tuesday, local time)");

  // Given names replace "all" in the header in the order passed, not sorted.
  const std::vector<std::string> names = {"Work", "Home"};
  EXPECT_EQ(digest({}, 0, 0, std::nullopt, names),
            "Calendar: This computer, ann@example.com / Work, Home\n"
            "Range: 2026-03-02T00:00:00+01:00 \u2192 2026-03-09T00:00:00+01:00\nEvents: 0\n\n(no events)")
      << "no events: the header and the words, whatever the budget";
}

TEST(CalendarText, DigestFallsBackToOneLinePerEventWithinTheBudget) {
  std::vector<LabelledEvent> events;
  for (int day = 3; day <= 5; ++day) {
    // The event of day 4 gets no summary at all, so its line has to show the placeholder title.
    Event e = event(day == 4 ? std::optional<std::string>() : std::optional<std::string>("Standup"),
                    at("2026-03-0" + std::to_string(day) + "T09:00:00+01:00"));
    // One such description is already 750 tokens, three times the larger budget used below, so the
    // full form can never fit.
    e.description = std::string(3000, 'x');
    // For its single line the location is trimmed and its line break becomes ", ", giving "Room 1,
    // Floor 2". A raw break would split the event over two lines.
    if (day == 3) e.location = "  Room 1\nFloor 2 ";
    events.emplace_back("Work", e);
  }
  const std::string line3 =
      "[Work] Standup \u00b7 2026-03-03T09:00:00+01:00 \u2192 ? (Tuesday, local time) \u00b7 Room 1, Floor 2";
  const std::string line4 = "[Work] (no title) \u00b7 2026-03-04T09:00:00+01:00 \u2192 ? (Wednesday, local time)";
  const std::string line5 = "[Work] Standup \u00b7 2026-03-05T09:00:00+01:00 \u2192 ? (Thursday, local time)";

  // All three lines fit 250 tokens (1,000 characters) beside the header and the reserve.
  EXPECT_EQ(digest(events, 250), std::string(kHeader) + "3\n\n" + line3 + "\n" + line4 + "\n" + line5 +
                                     "\n\n(Note: one line per event to fit; descriptions and attendees are left "
                                     "out. " + std::string(kLeftOut));
  // A budget of 0 still takes the first line and names the day after which events stop.
  EXPECT_EQ(digest(events, 0), std::string(kHeader) + "3\n\n" + line3 +
                                   "\n\n(Note: too many events to show whole: the first 1 of 3, one line each; the 2 "
                                   "after 2026-03-03 are not shown. " + std::string(kLeftOut));

  // The last line taken has no start: "them" stands where its day would.
  events.insert(events.begin(), {"Home", event("Someday")});
  // Undated events sort first, so "Someday" is the one line that a budget of 0 still takes, and
  // the other three of the four are reported as not shown.
  const std::string zero = digest(events, 0);
  EXPECT_NE(zero.find("\n\n[Home] Someday \u00b7 ? \u2192 ? (local time)\n\n(Note: too many events to show whole: "
                      "the first 1 of 4, one line each; the 3 after them are not shown. "),
            std::string::npos)
      << zero;
}

TEST(CalendarText, DigestBudgetCountsCharactersNotBytes) {
  // "é" is two bytes and one character: 60 of them fit a budget that 120 bytes would not.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\u00e9";
  const Event e = event(accents, at("2026-03-03T09:00:00+01:00"));
  const std::vector<LabelledEvent> one = {{"W", e}};
  const std::string full = digest(one, 10'000);
  std::size_t chars = 0;
  // Counts the UTF-8 bytes that start a character. Continuation bytes have the bits 10 on top: "é"
  // is C3 A9, where C3 counts and A9 does not. The arrow in the time range is likewise one
  // character of several bytes.
  for (unsigned char c : full) chars += (c & 0xC0) != 0x80;
  // Rounds up to whole tokens of four characters: 201 characters need 51 tokens, which hold 204.
  const std::uint32_t just_enough = static_cast<std::uint32_t>((chars + 3) / 4);
  EXPECT_EQ(digest(one, just_enough), full);
  // One token below the rounded-down count is always too little: for 201 characters it is 49
  // tokens, or 196 characters. Together with the check above this pins the limit closely from both
  // sides.
  EXPECT_NE(digest(one, static_cast<std::uint32_t>(chars / 4 - 1)), full);
}

// The words are spread over summary, description and location, so a count of 3 shows that all
// three fields are searched.
TEST(CalendarText, MatchedTermsCountsTermsAmongTheEventsTokens) {
  Event e = event("Budget meetings");
  e.description = "Quarterly review";
  e.location = "Room 1";
  // Takes the tokenizer's own form of "meetings", so the test does not have to spell out how the
  // word is reduced. The size check protects the use of tokens[0].
  const auto tokens = korvelith_agent::bm25::tokenize("meetings");
  ASSERT_EQ(tokens.size(), 1u);
  // Terms are compared as given, without being tokenized again: the event's "Budget" is found as
  // "budget", while the term "Budget" finds nothing.
  struct Case {
    std::vector<std::string> terms;
    std::size_t count;
  } cases[] = {
      {{"budget", tokens[0], "review", "lunch"}, 3},
      {{"budget", "budget"}, 2},  // a repeated term counts again
      {{"Budget"}, 0},            // only the tokenizer's form matches
      {{"1"}, 1},                 // digits are kept, one character or not
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar::matched_terms(e, c.terms), c.count) << c.terms.size();
  const std::vector<std::string> budget = {"budget"};
  // An event without any text has no tokens, so nothing matches and a missing summary is no error.
  EXPECT_EQ(calendar::matched_terms(event(std::nullopt), budget), 0u);
}

TEST(CalendarText, CalendarDisplayNameFallsThroughBlankNames) {
  // The id is fixed, so "cal-id" in a result shows that all better names were passed over.
  auto cal = [](std::optional<std::string> over, std::string summary, std::optional<bool> primary) {
    calendar::Calendar c;
    c.id = "cal-id";
    c.summary_override = std::move(over);
    c.summary = std::move(summary);
    c.primary = primary;
    return c;
  };
  struct Case {
    calendar::Calendar c;
    std::string_view name;
  } cases[] = {
      {cal("  Mine ", "Work", std::nullopt), "Mine"},
      {cal("   ", " Work\t", std::nullopt), "Work"},
      {cal(std::nullopt, " ", true), "ann@example.com"},
      {cal("", "", false), "cal-id"},
      {cal(std::nullopt, "", std::nullopt), "cal-id"},
  };
  // The order is the override, the summary, the account's address for a primary calendar, then the
  // id. Names are trimmed before they are judged, so "   " falls through to "Work". A primary flag
  // that is false or unset skips the address.
  for (const auto& c : cases) EXPECT_EQ(calendar::calendar_display_name(c.c, "ann@example.com"), c.name);
}
