/*
 * Tests schedules from user input to firing times, with the duration, cron and clock functions
 * they rest on. User JSON is parsed into one of four kinds, which can be described in words,
 * written to a stored form, decoded again and asked for the next time after a given one. Expected
 * times and error messages are compared as exact text, so wording and offsets are part of what is
 * checked. The harder cases are daylight saving changes and the ends of the range that a
 * nanosecond clock can hold.
 */
#include "korvelith_agent/scheduler.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>

#include <limits>

namespace sch = korvelith_agent::scheduler;
namespace clk = korvelith_agent::clock;
using korvelith_core::json::Json;

namespace {

using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;

// Turns both outcomes into text, "none" when there is no further time, so a comparison also covers
// the offset and not just the instant.
std::string next(const sch::Schedule& s, std::string_view after) {
  auto n = s.next_after(at(after), berlin());
  return n ? n->rfc3339() : "none";
}

// For input that must be accepted. A refusal is recorded with its text and a default schedule is
// returned, so the test carries on without touching a missing value.
sch::Schedule parsed(std::string_view json) {
  auto s = sch::Schedule::parse(Json::parse(json), berlin());
  EXPECT_TRUE(s.has_value()) << json << ": " << (s ? "" : s.error());
  return s.value_or(sch::Schedule{});
}

}  // namespace

TEST(Schedule, ParseRefusesWithTheExactTexts) {
  // Keys are counted before values are looked at: a null "at" beside "every" already makes two,
  // and an array has none, so both get the same text as an empty object. A value that is not a
  // string is reported separately.
  struct Row {
    const char* json;
    const char* error;
  } rows[] = {
      {R"({"every":"30m","daily":"09:00"})", "schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {"{}", "schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {"[]", "schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {R"({"at":null,"every":"30m"})", "schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {R"({"every":30})", "schedule value must be a string: `at`, `every`, `daily` or `cron`"},
      {R"({"at":"2025-03-01T09:00:00"})", "one-time reminders need an RFC 3339 date and time with a timezone offset"},
      {R"({"every":"59s"})", "an interval must be at least one minute"},
      {R"({"every":"5M"})", R"(duration "5M": unknown unit 'M' (use s, m, h or d))"},
      {R"({"daily":"25:00"})", R"(daily time "25:00" is not HH:MM)"},
      {R"({"daily":" 07:05"})", R"(daily time " 07:05" is not HH:MM)"},
      {R"({"cron":"30 9 * *"})", R"(cron expression "30 9 * *" needs five fields (min hour dom month dow))"},
      {R"({"cron":"61 9 * * *"})", R"(cron expression "61 9 * * *": minutes: 61 is outside 0-59)"},
      {R"({"cron":"0 9 * * FOO"})", R"(cron expression "0 9 * * FOO": days of week: `FOO` is not a value)"},
      {R"({"cron":"0 9-5 * * *"})", R"(cron expression "0 9-5 * * *": hours: the range 9-5 runs backwards)"},
      {R"({"cron":"*/0 * * * *"})", R"(cron expression "*/0 * * * *": minutes: a step must be at least 1)"},
  };
  for (const auto& r : rows) {
    auto s = sch::Schedule::parse(Json::parse(r.json), berlin());
    ASSERT_FALSE(s.has_value()) << r.json;
    EXPECT_EQ(s.error(), r.error) << r.json;
  }
}

TEST(Schedule, DescribeAndJsonForm) {
  struct Row {
    const char* json;
    const char* text;
    const char* stored;
  } rows[] = {
      {R"({"at":"2025-03-01T08:00:00Z"})", "once at 2025-03-01T09:00:00+01:00",
       R"({"kind":"once","at":"2025-03-01T09:00:00+01:00"})"},
      {R"({"every":"60s"})", "every 1m", R"({"kind":"interval","secs":60})"},
      {R"({"every":"1m"})", "every 1m", R"({"kind":"interval","secs":60})"},
      {R"({"every":"1h30"})", "every 90m", R"({"kind":"interval","secs":5400})"},
      {R"({"every":"2d"})", "every 2d", R"({"kind":"interval","secs":172800})"},
      {R"({"daily":"07:05"})", "daily at 07:05", R"({"kind":"daily","hour":7,"minute":5})"},
      {R"({"daily":"9:5"})", "daily at 09:05", R"({"kind":"daily","hour":9,"minute":5})"},
      {R"({"cron":"  30 9 * * 1-5 "})", "cron `30 9 * * 1-5`", R"({"kind":"cron","expr":"30 9 * * 1-5"})"},
  };
  for (const auto& r : rows) {
    // Input passes through normalisation before it is shown: "60s" and "1m" both become 60
    // seconds, "9:5" becomes 09:05, and the cron text loses its outer blanks.
    auto s = parsed(r.json);
    EXPECT_EQ(s.describe(), r.text);
    EXPECT_EQ(korvelith_core::json::dump(s.to_json()), r.stored);
    // Decoding takes the stored form with "kind", unlike parse, which takes the user's form with
    // one key per schedule type.
    auto back = korvelith_core::decode::from_bytes<sch::Schedule>(r.stored);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // A stored instant reads back in the process's zone: the same instant.
    if (auto* once = std::get_if<sch::Once>(&s.value))
      EXPECT_EQ(std::get<sch::Once>(back->value).at.instant, once->at.instant);
    else
      EXPECT_EQ(*back, s);
  }
  // The zone given to parse decides how an instant is written. The same 08:00 UTC appears as
  // 09:00+01:00 in the Berlin row of the table.
  auto utc = sch::Schedule::parse(Json::parse(R"({"at":"2025-03-01T08:00:00Z"})"), *clk::Zone::named("UTC"));
  EXPECT_EQ(utc->describe(), "once at 2025-03-01T08:00:00+00:00");
  // The two forms spell UTC differently: +00:00 in the description, Z in the stored text.
  EXPECT_EQ(korvelith_core::json::dump(utc->to_json()), R"({"kind":"once","at":"2025-03-01T08:00:00Z"})");

  // Reading the stored form: "kind" anywhere, unknown keys ignored, the decoder's texts.
  namespace kd = korvelith_core::decode;
  // "kind" comes last here, so the decoder cannot rely on knowing the variant before it meets the
  // variant's fields.
  EXPECT_TRUE(kd::from_bytes<sch::Schedule>(R"({"x":1,"secs":5400,"kind":"interval"})").has_value());
  EXPECT_EQ(kd::from_bytes<sch::Schedule>(R"({"kind":"weekly"})").error().text(),
            "kind: unknown variant `weekly`, expected one of `once`, `interval`, `daily`, `cron` at line 1 column 16");
  // 300 does not fit an unsigned byte. The error is placed at the end of the object, so the
  // expected column is taken from the text's length instead of being counted by hand.
  std::string hour = R"({"kind":"daily","hour":300,"minute":0})";
  EXPECT_EQ(kd::from_bytes<sch::Schedule>(hour).error().text(),
            "invalid value: integer `300`, expected u8 at line 1 column " + std::to_string(hour.size()));
  // message leaves out the position that text() adds.
  EXPECT_EQ(kd::from_bytes<sch::Schedule>(R"({"hour":1})").error().message, "missing field `kind`");
  EXPECT_EQ(kd::from_bytes<sch::Schedule>(R"({"kind":"once","at":"2025-03-01T09:00:00"})").error().message,
            "input is not an RFC 3339 date and time with an offset");
}

TEST(Duration, ParseAndFormat) {
  // A duration is a run of numbers with units that are added up, in any order and with repeats:
  // "30m2h" is 1800 + 7200 = 9000 and "1h1h" is 7200. A last number without a unit counts as
  // minutes, so "1h30" is 5400. Blanks are allowed around the whole but not inside it.
  struct Row {
    const char* text;
    std::uint64_t secs;  // 0: refused with `error`
    const char* error;
  } rows[] = {
      {"90", 5400, ""},
      {"1h30", 5400, ""},
      {"1h1h", 7200, ""},
      {"30m2h", 9000, ""},
      {" 45 ", 2700, ""},
      {"2d", 172800, ""},
      {"1s", 1, ""},
      {"2h 30m", 0, R"(duration "2h 30m": expected a number before ' ')"},
      {"5M", 0, R"(duration "5M": unknown unit 'M' (use s, m, h or d))"},
      {"+5m", 0, R"(duration "+5m": expected a number before '+')"},
      {"h", 0, R"(duration "h": expected a number before 'h')"},
      {"1é", 0, R"(duration "1é": unknown unit 'é' (use s, m, h or d))"},
      {"1'", 0, R"(duration "1'": unknown unit '\'' (use s, m, h or d))"},
      {"0m", 0, R"(duration "0m" is zero)"},
      {"0", 0, R"(duration "0" is zero)"},
      {"", 0, "empty duration"},
      {" \t", 0, "empty duration"},
      {"99999999999999999999", 0, R"(duration "99999999999999999999")"},
      {"99999999999999999999h", 0, R"(duration "99999999999999999999h": expected a number before 'h')"},
      {"213503982334602d", 0, R"(duration "213503982334602d")"},
      {"18446744073709551615s1s", 0, R"(duration "18446744073709551615s1s")"},
  };
  // Overflow is refused at three points: in a number of twenty nines, in the product
  // 213503982334602 * 86400, which just passes 64 bits, and in the sum of the largest 64-bit value
  // and 1.
  for (const auto& r : rows) {
    auto d = sch::parse_duration(r.text);
    if (r.secs) {
      // value_or(0) turns an unexpected refusal into a mismatch, as no accepted row expects 0.
      EXPECT_EQ(d.value_or(0), r.secs) << r.text;
    } else {
      ASSERT_FALSE(d.has_value()) << r.text;
      EXPECT_EQ(d.error(), r.error);
    }
  }
  // The largest unit that divides the value evenly is used, and a single one: 5400 seconds are one
  // and a half hours, so minutes; 90000 are 25 whole hours but not whole days; 61 fits nothing but
  // seconds.
  EXPECT_EQ(sch::format_duration(5400), "90m");
  EXPECT_EQ(sch::format_duration(90000), "25h");
  EXPECT_EQ(sch::format_duration(86400), "1d");
  EXPECT_EQ(sch::format_duration(61), "61s");
}

TEST(Cron, ShiftsDaysOfWeekAndAcceptsEveryForm) {
  // Crontab counts Sunday as 0 and the parser counts it as 1, so day numbers move up by one. The
  // step after a slash is a count, not a day, and stays: "0-6/2" becomes "1-7/2". 7 is Sunday as
  // well and becomes 1, and names need no shift.
  EXPECT_EQ(sch::shift_dow("1-5"), "2-6");
  EXPECT_EQ(sch::shift_dow("*/2"), "*/2");
  EXPECT_EQ(sch::shift_dow("0-6/2"), "1-7/2");
  EXPECT_EQ(sch::shift_dow("0,6"), "1,7");
  EXPECT_EQ(sch::shift_dow("7"), "1");
  EXPECT_EQ(sch::shift_dow("MON-FRI"), "MON-FRI");
  // A number too large to be a day comes back as it was, without being added to.
  EXPECT_EQ(sch::shift_dow("99999999999"), "99999999999");

  // The five-field form runs as its seven-field rewrite; Sunday is 0 and 7.
  auto five = sch::cron_schedule("30 9 * * 1-5").value();
  auto seven = sch::cron_schedule("0 30 9 * * 2-6 *").value();
  auto t = at("2025-01-01T00:00:00+01:00");
  // Each result is the next starting point. From Wednesday 1 January the eight weekday firings are
  // 1, 2, 3, 6, 7, 8, 9 and 10 January, which gives the date checked after the loop.
  for (int i = 0; i < 8; ++i) {
    auto a = five.next_after(t, berlin()), b = seven.next_after(t, berlin());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rfc3339(), b->rfc3339());
    t = *a;
  }
  EXPECT_EQ(t.rfc3339(), "2025-01-10T09:30:00+01:00");
  // Four spellings of one schedule. The last has six fields, so its 1 is already the parser's
  // Sunday, while the 0 and 7 of the five-field forms are shifted first. The first Sunday after
  // Wednesday 1 January is the 5th.
  for (const char* sunday : {"0 9 * * 0", "0 9 * * 7", "0 9 * * sun", "0 0 9 ? * 1"})
    EXPECT_EQ(next(parsed(std::string(R"({"cron":")") + sunday + "\"}"), "2025-01-01T12:00:00+01:00"),
              "2025-01-05T09:00:00+01:00")
        << sunday;
  // Six fields go to the parser as written: 2 is Monday there.
  EXPECT_EQ(next(parsed(R"({"cron":"0 30 9 * * 2"})"), "2025-01-01T12:00:00+01:00"), "2025-01-06T09:30:00+01:00");
}

TEST(Schedule, NextAfterEachVariant) {
  auto once = parsed(R"({"at":"2025-03-01T09:00:00+01:00"})");
  // "After" is strict: asked at its own time, a one-time schedule has nothing left. Callers can
  // therefore pass in the last firing without getting it back.
  EXPECT_EQ(next(once, "2025-03-01T09:00:00+01:00"), "none");
  EXPECT_EQ(next(once, "2025-03-01T08:59:59+01:00"), "2025-03-01T09:00:00+01:00");

  auto hourly = parsed(R"({"every":"1h"})");
  EXPECT_EQ(next(hourly, "2025-06-01T10:15:00+02:00"), "2025-06-01T11:15:00+02:00");
  // An hour of elapsed time across the spring change: 01:30+01:00 is 00:30 UTC, and 01:30 UTC is
  // written 03:30+02:00.
  EXPECT_EQ(next(hourly, "2025-03-30T01:30:00+01:00"), "2025-03-30T03:30:00+02:00");
  EXPECT_EQ(next(sch::Schedule{sch::Interval{std::numeric_limits<std::uint64_t>::max()}}, "2025-01-01T00:00:00Z"),
            "none");

  auto daily = parsed(R"({"daily":"09:00"})");
  EXPECT_EQ(next(daily, "2025-05-05T08:00:00+02:00"), "2025-05-05T09:00:00+02:00");
  EXPECT_EQ(next(daily, "2025-05-05T09:00:00+02:00"), "2025-05-06T09:00:00+02:00");
  EXPECT_EQ(next(daily, "2025-01-31T10:00:00+01:00"), "2025-02-01T09:00:00+01:00");
  EXPECT_EQ(next(daily, "2025-12-31T23:00:00+01:00"), "2026-01-01T09:00:00+01:00");
  EXPECT_EQ(next(daily, "2024-02-28T10:00:00+01:00"), "2024-02-29T09:00:00+01:00");
  // Built directly, as parse would refuse hour 24. Such a value gives no next time instead of
  // rolling over to midnight.
  EXPECT_EQ(next(sch::Schedule{sch::Daily{24, 0}}, "2025-01-01T00:00:00Z"), "none");

  EXPECT_EQ(next(parsed(R"({"cron":"*/15 9-10 * * MON-FRI"})"), "2025-01-03T10:50:00+01:00"),
            "2025-01-06T09:00:00+01:00");
  // The search has to go on for more than three years, because 2025 to 2027 have no 29 February.
  EXPECT_EQ(next(parsed(R"({"cron":"0 12 29 2 *"})"), "2025-01-01T00:00:00+01:00"), "2028-02-29T12:00:00+01:00");
  // Seven fields start with the seconds and end with the year: 12:00:00 on 1 January 2027.
  EXPECT_EQ(next(parsed(R"({"cron":"0 0 12 1 JAN * 2027"})"), "2025-06-01T00:00:00+02:00"),
            "2027-01-01T12:00:00+01:00");
  // The start is exactly a firing time, so the strict "after" moves on a full year.
  EXPECT_EQ(next(parsed(R"({"cron":"0 31 12 31 DEC *"})"), "2025-12-31T12:31:00+01:00"), "2026-12-31T12:31:00+01:00");
  // The 13th or a Friday, as crontab reads two restricted day fields.
  auto either = parsed(R"({"cron":"0 9 13 * 5"})");
  // Friday 3 January comes before the 13th. In the next check, asked after nine on Friday the
  // 10th, Monday the 13th comes before the Friday that follows.
  EXPECT_EQ(next(either, "2025-01-01T00:00:00+01:00"), "2025-01-03T09:00:00+01:00");
  EXPECT_EQ(next(either, "2025-01-10T10:00:00+01:00"), "2025-01-13T09:00:00+01:00");
  // Never: 30 February, a past year.
  EXPECT_EQ(next(parsed(R"({"cron":"0 0 30 2 *"})"), "2025-01-01T00:00:00+01:00"), "none");
  // The search must end with an answer when no date can match, and not run on.
  EXPECT_EQ(next(parsed(R"({"cron":"0 0 0 1 1 * 2020"})"), "2025-01-01T00:00:00+01:00"), "none");
}

// A skipped clock time fires at the first instant after the gap; a repeated one fires
// once, at the earlier instant.
TEST(Schedule, DaylightSavingChangesInBerlin) {
  // The daily and the cron form of 02:30 have to agree on every date, although they are parsed
  // from different keys.
  for (const char* json : {R"({"daily":"02:30"})", R"({"cron":"30 2 * * *"})"}) {
    SCOPED_TRACE(json);
    auto s = parsed(json);
    EXPECT_EQ(next(s, "2025-03-29T12:00:00+01:00"), "2025-03-30T03:00:00+02:00");
    // The firing at 03:00 stood in for the skipped 02:30, so the next one is on the following day
    // and not later that morning.
    EXPECT_EQ(next(s, "2025-03-30T03:00:00+02:00"), "2025-03-31T02:30:00+02:00");
    EXPECT_EQ(next(s, "2025-10-25T12:00:00+02:00"), "2025-10-26T02:30:00+02:00");
    EXPECT_EQ(next(s, "2025-10-26T02:30:00+02:00"), "2025-10-27T02:30:00+01:00");
    // 02:10+01:00 lies between the two passes of 02:30 that night. The second pass is still ahead,
    // but the first has used up the day, so the answer is the next one.
    EXPECT_EQ(next(s, "2025-10-26T02:10:00+01:00"), "2025-10-27T02:30:00+01:00");
  }
}

TEST(Clock, LocalTimeRoundTripsInPinnedZones) {
  using namespace std::chrono;
  // Chosen for the edges: a whole second in winter, fractions of three, six and nine digits, the
  // first instant of Berlin's summer time, and the last nanosecond before it ends.
  const clk::Instant instants[] = {
      clk::Instant{} + seconds(1735732800),                               // 2025-01-01T12:00:00Z
      clk::Instant{} + seconds(1751371200) + milliseconds(250),           // July, 3 digits
      clk::Instant{} + seconds(1743296400) + microseconds(123456),        // 2025-03-30T01:00:00Z
      clk::Instant{} + seconds(1761440399) + nanoseconds(999999999),      // just before the autumn change
  };
  for (const char* name : {"Europe/Berlin", "America/New_York", "UTC"}) {
    auto zone = clk::Zone::named(name);
    ASSERT_TRUE(zone.has_value()) << name;
    for (auto instant : instants) {
      auto lt = clk::LocalTime::at(instant, *zone);
      auto back = clk::parse_rfc3339(lt.rfc3339(), *zone);
      ASSERT_TRUE(back.has_value()) << lt.rfc3339();
      // Equality covers more than a rounded time: a dropped digit of the fraction or a wrong
      // offset in the text would not survive the way back.
      EXPECT_EQ(*back, lt) << name << " " << lt.rfc3339();
    }
  }
  EXPECT_EQ(clk::LocalTime::at(instants[0], *clk::Zone::named("America/New_York")).rfc3339(), "2025-01-01T07:00:00-05:00");
  // A fraction is written with as many groups of three digits as it needs: 250 milliseconds become
  // .250, while whole seconds have no fraction at all.
  EXPECT_EQ(clk::LocalTime::at(instants[1], berlin()).rfc3339(), "2025-07-01T14:00:00.250+02:00");
  EXPECT_EQ(clk::LocalTime::at(instants[2], berlin()).rfc3339(), "2025-03-30T03:00:00.123456+02:00");
  // One nanosecond before 01:00 UTC, when Berlin's clocks go back; rounding would carry it over
  // the change.
  EXPECT_EQ(clk::LocalTime::at(instants[3], *clk::Zone::named("UTC")).rfc3339(), "2025-10-26T00:59:59.999999999Z");
  // An unknown zone name gives no value, so names from outside need a check before the result is
  // dereferenced.
  EXPECT_FALSE(clk::Zone::named("Mars/Olympus").has_value());
}

TEST(Clock, DatesBeyondTheNanosecondRangeAreRefusedBeforeTheyOverflow) {
  const auto utc = *clk::Zone::named("UTC");
  // The two readers treat the edges differently. The strict one refuses a date beyond the range,
  // whereas the one for stored files moves it inside, so that an odd date does not make a file
  // unreadable. It also lifts every date before 1970 to the epoch: 1900 reads as written in the
  // strict column and as 1970 in the stored one.
  struct Row {
    const char* text;
    const char* read;  // none: refused
    const char* stored;  // as a stored file reads it
  } rows[] = {
      {"9999-12-31T00:00:00Z", nullptr, "2262-04-10T23:47:15Z"},
      // Early dates in stored files read as the epoch, whose age the clock can count.
      {"0001-01-01T00:00:00Z", nullptr, "1970-01-01T00:00:00Z"},
      {"2262-04-12T00:00:00Z", nullptr, "2262-04-10T23:47:15Z"},
      // A day before the end, so its wall-clock time fits at any offset.
      {"2262-04-11T10:00:00+05:00", nullptr, "2262-04-10T23:47:15Z"},
      {"2262-04-10T23:00:00.5Z", "2262-04-10T23:00:00.500Z", "2262-04-10T23:00:00.500Z"},
      {"1677-09-22T01:00:00Z", "1677-09-22T01:00:00Z", "1970-01-01T00:00:00Z"},
      {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto read = clk::parse_rfc3339(r.text, utc);
    // The expected text is parsed and printed by the same functions as the result, so a row need
    // not match the printed number of fraction digits.
    EXPECT_EQ(read ? read->rfc3339_millis() : "none",
              r.read ? clk::parse_rfc3339(r.read, utc)->rfc3339_millis() : "none");
    auto stored = clk::parse_stored_rfc3339(r.text, utc);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfc3339_millis(), clk::parse_rfc3339(r.stored, utc)->rfc3339_millis());
  }
  // User input goes through the strict reader. A date out of range is refused with the general
  // text on RFC 3339 times, not quietly moved.
  for (const char* at : {"9999-12-31T00:00:00Z", "0001-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    auto s = sch::Schedule::parse(Json{{"at", at}}, berlin());
    ASSERT_FALSE(s) << at;
    EXPECT_EQ(s.error(), "one-time reminders need an RFC 3339 date and time with a timezone offset");
  }
}

TEST(Schedule, SchedulesEndAtTheEndOfTime) {
  const auto utc = *clk::Zone::named("UTC");
  // Uses UTC throughout, so the times in the checks are the clock's own limits without an offset
  // to work out.
  auto next_utc = [&](const sch::Schedule& s, std::string_view after) {
    auto n = s.next_after(*clk::parse_rfc3339(after, utc), utc);
    return n ? n->rfc3339() : "none";
  };
  const sch::Schedule hourly{sch::Interval{3600}};
  // Times before 1970 are negative counts and must still add up forwards.
  EXPECT_EQ(next_utc(hourly, "1900-01-01T00:00:00Z"), "1900-01-01T01:00:00Z");
  // From 1900, three hundred years fit in the clock, four hundred do not.
  EXPECT_EQ(next_utc(sch::Schedule{sch::Interval{109500ull * 86400}}, "1900-01-01T00:00:00.25Z"),
            "2199-10-20T00:00:00.250Z");
  // 146000 days from 1900 end in 2299, past the last date in 2262. The 109500 days of the case
  // before end in 2199 and are accepted, although that interval alone, about 9.46e18 nanoseconds,
  // is more than a signed 64-bit count holds. The addition therefore cannot start by turning the
  // interval into nanoseconds.
  EXPECT_EQ(next_utc(sch::Schedule{sch::Interval{146000ull * 86400}}, "1900-01-01T00:00:00Z"), "none");
  // Nothing comes due in the last day, where a wall-clock time no longer fits.
  EXPECT_EQ(next_utc(hourly, "2262-04-10T22:00:00Z"), "2262-04-10T23:00:00Z");
  // The sum would be midnight on 11 April, later than the last usable time, 23:47:15 on the 10th.
  EXPECT_EQ(next_utc(hourly, "2262-04-10T23:00:00Z"), "none");
  EXPECT_EQ(next_utc(sch::Schedule{sch::Interval{86400}}, "2262-04-10T00:00:00Z"), "none");
  // The same limit cuts through the evening for daily times: 23:00 is before 23:47:15 and fires,
  // while 23:50 is after it and does not.
  EXPECT_EQ(next_utc(sch::Schedule{sch::Daily{23, 0}}, "2262-04-10T12:00:00Z"), "2262-04-10T23:00:00Z");
  EXPECT_EQ(next_utc(sch::Schedule{sch::Daily{23, 50}}, "2262-04-10T12:00:00Z"), "none");
  // Close to the lower end of the range, looking for the next day must not step below it.
  EXPECT_EQ(next_utc(sch::Schedule{sch::Daily{9, 0}}, "1677-09-22T12:00:00Z"), "1677-09-23T09:00:00Z");
}
