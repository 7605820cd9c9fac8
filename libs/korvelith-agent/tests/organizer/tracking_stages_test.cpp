// Orders followed by their expected delivery window alone: the stage walk through the
// days, the texts of each stage, the 45-day lapse and the next check at 08:00 local time,
// including a zone whose clock changes at 08:00.

#include <gtest/gtest.h>

#include "korvelith_agent/organizer/tracking.hpp"
#include "korvelith_agent_testing/local_zone.hpp"

namespace {

using namespace korvelith_agent;
using organizer::Date;
using organizer::Item;
using organizer::ItemKind;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so the literals passed to this helper and to the one
// below must be well formed.
Date date(std::string_view text) { return *Date::parse(text); }
clock::LocalTime at(std::string_view text) { return *clock::parse_rfc3339(text); }

// Either end of the window may be left empty. The creation time matters when there are no dates,
// because the 45-day lapse is then counted from it.
Item order(std::optional<Date> from, std::optional<Date> until, clock::LocalTime created) {
  ItemKind::Order o;
  o.merchant = "Acme";
  o.expected_from = from;
  o.expected_until = until;
  o.account = "ann@example.com";
  o.message_id = "m1";
  o.thread_id = "t1";
  Item it;
  it.id = "item-1";
  it.watch = {o};
  it.created_at = created;
  return it;
}

TEST(DeliveryStages, AWindowWalksThroughItsStagesDayByDay) {
  run_fixture::LocalZone utc("UTC");
  struct Day {
    const char* today;
    const char* stage;
    const char* status;
    std::optional<std::string> alert;
  };
  // Stages are counted from the last day, 2026-03-12. One and two days late share the stage
  // overdue1, three to six days share overdue3, and the seventh day, 2026-03-19, is lapsed.
  const Day walk[] = {
      {"2026-03-08", "waiting", "Expected 2026-03-10\u20132026-03-12", std::nullopt},
      {"2026-03-09", "tomorrow", "Arriving tomorrow (2026-03-10\u20132026-03-12)",
       "Acme: arriving tomorrow (2026-03-10\u20132026-03-12)"},
      {"2026-03-10", "window", "Expected 2026-03-10\u20132026-03-12", std::nullopt},
      {"2026-03-11", "window", "Expected 2026-03-10\u20132026-03-12", std::nullopt},
      {"2026-03-12", "lastday", "Last expected day (2026-03-10\u20132026-03-12)", "Acme: last expected day is today"},
      {"2026-03-13", "overdue1", "Overdue by 1 day (expected 2026-03-10\u20132026-03-12)", "Acme: overdue by 1 day"},
      {"2026-03-14", "overdue1", "Overdue by 2 days (expected 2026-03-10\u20132026-03-12)", "Acme: overdue by 2 days"},
      {"2026-03-15", "overdue3", "Overdue by 3 days (expected 2026-03-10\u20132026-03-12)",
       "Acme: overdue by 3 days; check with the merchant"},
      {"2026-03-18", "overdue3", "Overdue by 6 days (expected 2026-03-10\u20132026-03-12)",
       "Acme: overdue by 6 days; check with the merchant"},
      {"2026-03-19", "lapsed", "No delivery confirmation a week past 2026-03-10\u20132026-03-12; stopped watching",
       "Acme: a week past the expected window (2026-03-10\u20132026-03-12) with no delivery confirmation; stopped "
       "watching."},
  };
  // The same item serves for the whole walk and its stored fingerprint is never updated, so each
  // observation follows from the window and the given time. That is why the second overdue day
  // still carries a notice although its fingerprint equals the first day's.
  const Item it = order(date("2026-03-10"), date("2026-03-12"), at("2026-03-01T12:00:00Z"));
  for (const auto& day : walk) {
    SCOPED_TRACE(day.today);
    const auto obs = tracking::order_schedule(it, at(std::string(day.today) + "T12:00:00Z"));
    EXPECT_EQ(obs.status, day.status);
    EXPECT_EQ(obs.notice, day.alert);
    // The fingerprint holds the window and the stage but not the count of days late, so it stays
    // the same while a stage lasts even though the status text changes daily.
    EXPECT_EQ(obs.fingerprint, std::string("schedule|Some(2026-03-10)|Some(2026-03-12)|") + day.stage);
    // The stage is a char pointer. Wrapping it in a string_view compares the characters, where a
    // plain == with the literal would compare addresses.
    EXPECT_EQ(obs.finished, std::string_view(day.stage) == "lapsed");
    EXPECT_FALSE(obs.provider_id);
  }
}

TEST(DeliveryStages, OneDayWindowsMissingStartsAndTheFortyFiveDayLapse) {
  run_fixture::LocalZone utc("UTC");
  const auto noon = at("2026-03-10T12:00:00Z");
  // A missing end is filled in from the start, as the fingerprint shows with the same date twice.
  // Such a day gets the stage "today" instead of "window" or "lastday".
  auto one_day = tracking::order_schedule(order(date("2026-03-10"), std::nullopt, noon), noon);
  EXPECT_EQ(one_day.status, "Expected today");
  EXPECT_EQ(one_day.notice, "Acme: expected today");
  EXPECT_EQ(one_day.fingerprint, "schedule|Some(2026-03-10)|Some(2026-03-10)|today");
  EXPECT_EQ(tracking::span(date("2026-03-10"), date("2026-03-10")), "2026-03-10");
  EXPECT_EQ(tracking::span(std::nullopt, std::nullopt), "unknown");

  // An end without a start counts as no dates at all: both places in the fingerprint read None.
  // The order was created at this very moment, so the lapse is not near either.
  auto only_until = tracking::order_schedule(order(std::nullopt, date("2026-03-12"), noon), noon);
  EXPECT_EQ(only_until.status, "Waiting for delivery details");
  EXPECT_EQ(only_until.fingerprint, "schedule|None|None|nodates");
  EXPECT_FALSE(only_until.notice);
  EXPECT_FALSE(only_until.finished);

  // 45 days are 45 × 86,400 = 3,888,000 seconds. An order of exactly that age is still waited for,
  // and one second more makes it lapse.
  const auto created = noon.plus(-seconds(3'888'000));
  auto exactly = tracking::order_schedule(order(std::nullopt, std::nullopt, created), noon);
  EXPECT_EQ(exactly.fingerprint, "schedule|None|None|nodates");
  auto lapsed = tracking::order_schedule(order(std::nullopt, std::nullopt, created.plus(-seconds(1))), noon);
  EXPECT_EQ(lapsed.status, "No delivery details arrived in 45 days; stopped watching");
  EXPECT_EQ(lapsed.notice, "Acme: no delivery details arrived in 45 days; stopped watching");
  EXPECT_EQ(lapsed.fingerprint, "schedule|None|None|lapsed");
  EXPECT_TRUE(lapsed.finished);

  // An item of another kind gets a finished result with no next check, so nothing would schedule
  // it again.
  Item flight;
  flight.watch = {ItemKind::Flight{"BA117", noon, "JFK"}};
  auto not_order = tracking::order_schedule(flight, noon);
  EXPECT_EQ(not_order.status, "Not an order");
  EXPECT_EQ(not_order.fingerprint, "expired");
  EXPECT_TRUE(not_order.finished);
  EXPECT_FALSE(not_order.next_check);
}

TEST(DeliveryStages, TheNextCheckIsTheComingEightOClock) {
  run_fixture::LocalZone berlin("Europe/Berlin");
  const Item it = order(date("2026-03-10"), date("2026-03-12"), at("2026-03-01T12:00:00Z"));
  // The next check lies strictly after the given time: 07:59:59 gives 08:00 the same day, while
  // 08:00:00 itself already gives the following morning.
  EXPECT_EQ(tracking::order_schedule(it, at("2026-03-10T07:59:59+01:00")).next_check->instant,
            at("2026-03-10T08:00:00+01:00").instant);
  EXPECT_EQ(tracking::order_schedule(it, at("2026-03-10T08:00:00+01:00")).next_check->instant,
            at("2026-03-11T08:00:00+01:00").instant);
  EXPECT_EQ(tracking::order_schedule(it, at("2026-03-10T23:30:00+01:00")).next_check->instant,
            at("2026-03-11T08:00:00+01:00").instant);
}

TEST(DeliveryStages, AClockChangeAtEightGivesTwelveHoursOrTheEarlierEight) {
  // Summer time starts at 08:00 (08:00 to 09:00 is skipped) and ends at 09:00 (08:00 to
  // 09:00 comes twice).
  run_fixture::LocalZone zone("AAA-1BBB,M3.5.0/8,M10.5.0/9");
  const Item it = order(std::nullopt, std::nullopt, at("2026-03-20T12:00:00Z"));
  // 07:00 at +01:00 is 06:00 UTC, and LocalTime::at gives that instant the offset of the zone set
  // above. Since 08:00 does not exist on this day, the check falls back to 43,200 seconds later,
  // which is 18:00 UTC or 20:00 on the local clock.
  const auto spring = clock::LocalTime::at(at("2026-03-29T07:00:00+01:00").instant);
  ASSERT_EQ(spring.offset, seconds(3600));
  EXPECT_EQ(tracking::order_schedule(it, spring).next_check->instant, spring.instant + seconds(43'200));

  const auto autumn = clock::LocalTime::at(at("2026-10-25T07:00:00+02:00").instant);
  ASSERT_EQ(autumn.offset, seconds(7200));
  // This order is created five days earlier; the March one would be past its 45 days by now. 08:00
  // comes first at +02:00 (06:00 UTC) and again at +01:00 (07:00 UTC), and the first is expected.
  const auto next = tracking::order_schedule(order(std::nullopt, std::nullopt, at("2026-10-20T12:00:00Z")), autumn);
  EXPECT_EQ(next.next_check->instant, at("2026-10-25T08:00:00+02:00").instant);
  EXPECT_EQ(next.next_check->offset, seconds(7200));
}

}  // namespace
