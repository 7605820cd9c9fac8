/*
 * Pins how mail dates are read: from a message's date header, from a date typed in a search, and
 * from date operators inside a whole query. Results are turned into Unix seconds, with an empty
 * optional for refused text, so tables can hold plain numbers. A typed calendar date means local
 * midnight, so each test sets its time zone before the first parse, and the expected seconds hold
 * for that zone. The query test also passes a fixed current time, which makes relative operators
 * repeatable.
 */
#include <gtest/gtest.h>

#include <korvelith_agent/mail/dates.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent_testing/local_zone.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace mail = korvelith_agent::mail;
namespace kclock = korvelith_agent::clock;
using std::chrono::seconds;

namespace {

using run_fixture::LocalZone;

// Floors to whole seconds, so a fraction is dropped toward the past, also before 1970.
std::optional<std::int64_t> unix_of(const std::optional<kclock::LocalTime>& t) {
  if (!t) return std::nullopt;
  return std::chrono::floor<seconds>(t->instant).time_since_epoch().count();
}

}  // namespace

TEST(MailDates, MailDateHeaders) {
  LocalZone zone("Europe/Berlin");
  // The accepted rows all name one instant, 10:00 UTC: 11:30 at +0130 and 05:00 EST both come to
  // it. Seconds, the weekday and the century may be missing, but the zone may not. Nested comments
  // and folded lines are skipped, while other trailing text refuses the whole header.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Mon, 1 Jan 2024 10:00:00 +0000", 1704103200},
      {"  Mon, 01 Jan 2024 11:30:00 +0130  ", 1704103200},
      {"1 Jan 2024 10:00 GMT", 1704103200},
      {"Mon, 1 Jan 2024 05:00:00 EST", 1704103200},
      {"Mon, 1 Jan 2024 10:00:00 +0000 (UTC)", 1704103200},
      {"Mon,\r\n 1 Jan 2024 10:00:00 -0000 (a (nested) comment)", 1704103200},
      {"Mon, 1 Jan 24 10:00:00 +0000", 1704103200},
      {"Thursday, 1 Jan 2024 10:00:00 +0000", 1704103200},  // not a day name: read after the comma
      {"x, y, 1 Jan 2024 10:00:00 +0000", std::nullopt},
      {"Mon, 31 Feb 2024 10:00:00 +0000", std::nullopt},
      {"Mon, 1 Jan 2024 24:00:00 +0000", std::nullopt},
      {"Mon, 1 Jan 2024 10:00:00", std::nullopt},
      {"Mon, 1 Jan 2024 10:00:00 +0000 trailing", std::nullopt},
      {"Mon, 1 Jan 99999 10:00:00 +0000", std::nullopt},
      {"", std::nullopt},
      {"2024-01-01T10:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unix_of(mail::parse_mail_date(text)), want) << text;
  // The instant carries the local offset in force at it.
  EXPECT_EQ(mail::parse_mail_date("Mon, 1 Jan 2024 10:00:00 +0000")->offset, seconds(3600));
}

TEST(MailDates, QueryDates) {
  LocalZone zone("Europe/Berlin");
  // Nine or ten digits are read as Unix seconds; 8, 11 and 20 digits are refused. Calendar dates
  // become Berlin midnight: 5 January is 23:00 UTC the day before, and 21 October, in summer time,
  // 22:00 UTC.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1700000000", 1700000000},        {"000000001", 1},
      {"12345678", std::nullopt},        {"\"2025/1/5\"", 1736031600},
      {" 2025-10-21 ", 1760997600},      {"2025-13-01", std::nullopt},
      {"2025-02-30", std::nullopt},      {"25-1-5", std::nullopt},
      {"2025-1-5x", std::nullopt},       {"99999999999999999999", std::nullopt},
      {"99999999999", std::nullopt},     {"junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unix_of(mail::parse_query_date(text)), want) << text;
  auto november = mail::parse_query_date("1700000000")->wall();
  EXPECT_EQ(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(november)).month(),
            std::chrono::November);
}

TEST(MailDates, MidnightsTheClockRepeatsOrSkips) {
  // Havana turns its clocks back from 01:00 to midnight in November and forward from
  // midnight to 01:00 in March.
  LocalZone zone("America/Havana");
  // This midnight happens twice. The later one, in standard time, would be 3600 seconds more.
  EXPECT_EQ(unix_of(mail::parse_query_date("2024-11-03")), 1730606400);  // 00:00 CDT, the earlier
  // The clock never shows 00:00 on this day, so the date is refused and not moved to 01:00.
  EXPECT_EQ(mail::parse_query_date("2024-03-10"), std::nullopt);
  EXPECT_EQ(unix_of(mail::parse_query_date("2024-03-11")), 1710129600);
}

TEST(MailDates, SplitsDateOperatorsOutOfAQuery) {
  LocalZone zone("Europe/Berlin");
  const auto now = kclock::LocalTime::at(kclock::Instant(seconds(1736000000)));  // 2025-01-04
  const std::int64_t day = 86400;

  auto q = mail::split_date_operators("invoice newer_than:7d (from:bob) AFTER:2025-01-01 before:junk", now);
  EXPECT_EQ(q.query, "invoice (from:bob)");
  // Seven days before now is 1735395200, which is earlier, so the tighter bound is kept.
  EXPECT_EQ(unix_of(q.after), 1735686000);  // local midnight of 1 January beats 7 days ago
  EXPECT_EQ(q.before, std::nullopt);
  // An operator with an unreadable value sets no bound, but it still leaves the query and is
  // reported here.
  EXPECT_EQ(q.ignored, std::vector<std::string>{"before:junk"});

  struct Case {
    std::string query;
    std::string words;
    std::optional<std::int64_t> after, before;
    std::vector<std::string> ignored;
  };
  // Repeated operators narrow the range: the latest after and the earliest before win. A relative
  // m is 30 days and y 365, counted back from the exact current second, so a minus sign points
  // ahead: older_than:-2d ends two days from now. Uppercase units, weeks, missing numbers and
  // overflowing counts are ignored. Words such as 10:30 stay, and Unicode spaces collapse to one
  // plain space.
  const Case cases[] = {
      {"after:2025-01-01 after:2024-06-01 before:2025-03-01 before:2025-02-01", "", 1735686000, 1738364400, {}},
      {"newer_than:7D newer_than:99999999999y older_than:1m", "", std::nullopt, 1736000000 - 30 * day,
       {"newer_than:7D", "newer_than:99999999999y"}},
      {"older_than:-2d newer_than:+1y", "", 1736000000 - 365 * day, 1736000000 + 2 * day, {}},
      {"((before:x)) meet at 10:30 subject:(a b) :x", "meet at 10:30 subject:(a b) :x", std::nullopt, std::nullopt,
       {"before:x"}},
      {"newer_than:d newer_than:-d newer_than:1w", "", std::nullopt, std::nullopt,
       {"newer_than:d", "newer_than:-d", "newer_than:1w"}},
      {"  a\u00A0\u2003b\t", "a b", std::nullopt, std::nullopt, {}},
      {"after:1700000000", "", 1700000000, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto r = mail::split_date_operators(c.query, now);
    EXPECT_EQ(r.query, c.words) << c.query;
    EXPECT_EQ(unix_of(r.after), c.after) << c.query;
    EXPECT_EQ(unix_of(r.before), c.before) << c.query;
    EXPECT_EQ(r.ignored, c.ignored) << c.query;
  }
}
