// The merged calendar view: which events count as one meeting seen twice, and what the
// kept copy borrows from the dropped one.

#include <gtest/gtest.h>

#include <korvelith_agent/calendar/view.hpp>
#include <korvelith_agent_testing/clock.hpp>

#include <string>
#include <vector>

namespace view = korvelith_agent::calendar_view;
namespace calendar = korvelith_agent::tools::google::calendar;
using korvelith_agent_testing::berlin;

namespace {

view::Sourced item(std::string source, std::string id, std::optional<std::string> uid,
                   std::optional<std::string> start_time, std::optional<std::string> start_date = std::nullopt) {
  view::Sourced s;
  s.source = std::move(source);
  s.calendar = "Work";
  s.event.id = std::move(id);
  s.event.ical_uid = std::move(uid);
  if (start_time || start_date) s.event.start = calendar::EventTime{std::move(start_time), std::move(start_date), {}};
  return s;
}
view::Sourced local(std::string id, std::optional<std::string> uid, std::optional<std::string> start,
                    std::optional<std::string> date = std::nullopt) {
  return item("This computer", std::move(id), std::move(uid), std::move(start), std::move(date));
}
view::Sourced google(std::string id, std::optional<std::string> uid, std::optional<std::string> start,
                     std::optional<std::string> date = std::nullopt) {
  return item("ann@example.com", std::move(id), std::move(uid), std::move(start), std::move(date));
}

std::vector<std::string> ids(const std::vector<view::Sourced>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.source + ":" + s.event.id);
  return out;
}

}  // namespace

TEST(CalendarView, KeyIsTheUidAndTheStartInWholeMilliseconds) {
  EXPECT_EQ(view::key(local("a", "uid-1", "2026-03-03T09:00:00+02:00").event, berlin()),
            view::Key("uid-1", 1772521200000));
  EXPECT_EQ(view::key(local("a", "uid-1", "2026-03-03T07:00:00.0009Z").event, berlin()),
            view::Key("uid-1", 1772521200000))
      << "below the millisecond is dropped";
  EXPECT_EQ(view::key(local("a", "uid-1", "1969-12-31T23:59:59.9995Z").event, berlin()), view::Key("uid-1", -1));
  EXPECT_EQ(view::key(local("a", "uid-1", std::nullopt, "2026-03-03").event, berlin()),
            view::Key("uid-1", 1772492400000))
      << "an all-day event starts at local midnight";
  EXPECT_EQ(view::key(local("a", "", "2026-03-03T09:00:00Z").event, berlin()), std::nullopt);
  EXPECT_EQ(view::key(local("a", std::nullopt, "2026-03-03T09:00:00Z").event, berlin()), std::nullopt);
  EXPECT_EQ(view::key(local("a", "uid-1", "soon").event, berlin()), std::nullopt);
  EXPECT_EQ(view::key(local("a", "uid-1", std::nullopt).event, berlin()), std::nullopt);
}

TEST(CalendarView, MergeDropsTheSecondCopyOfOneMeeting) {
  struct Case {
    std::string_view what;
    std::vector<view::Sourced> first, second;
    std::vector<std::string> kept;
  } cases[] = {
      {"two occurrences of one repeating meeting",
       {local("m1", "weekly", "2026-03-03T09:00:00+01:00")},
       {google("g1", "weekly", "2026-03-10T09:00:00+01:00")},
       {"This computer:m1", "ann@example.com:g1"}},
      {"one instant written with two offsets",
       {local("m1", "uid", "2026-03-03T09:00:00+02:00")},
       {google("g1", "uid", "2026-03-03T07:00:00Z")},
       {"This computer:m1"}},
      {"starts apart only below the millisecond",
       {local("m1", "uid", "2026-03-03T07:00:00.0001Z")},
       {google("g1", "uid", "2026-03-03T07:00:00.0009Z")},
       {"This computer:m1"}},
      {"all-day on one date on both sides",
       {local("m1", "uid", std::nullopt, "2026-03-03")},
       {google("g1", "uid", std::nullopt, "2026-03-03")},
       {"This computer:m1"}},
      {"empty, missing UIDs and unreadable starts are never duplicates",
       {local("m1", "", "2026-03-03T07:00:00Z"), local("m2", std::nullopt, "2026-03-03T07:00:00Z"),
        local("m3", "uid", "later")},
       {google("g1", "", "2026-03-03T07:00:00Z"), google("g2", std::nullopt, "2026-03-03T07:00:00Z"),
        google("g3", "uid", "later")},
       {"This computer:m1", "This computer:m2", "This computer:m3", "ann@example.com:g1", "ann@example.com:g2",
        "ann@example.com:g3"}},
      {"UIDs in another letter case",
       {local("m1", "UID-A", "2026-03-03T07:00:00Z")},
       {google("g1", "uid-a", "2026-03-03T07:00:00Z")},
       {"This computer:m1", "ann@example.com:g1"}},
      {"two of one key in the second list, which the first lacks",
       {local("m1", "other", "2026-03-03T07:00:00Z")},
       {google("g1", "uid", "2026-03-03T07:00:00Z"), google("g2", "uid", "2026-03-03T07:00:00Z")},
       {"This computer:m1", "ann@example.com:g1", "ann@example.com:g2"}},
      {"an empty first list gives the second",
       {},
       {google("g1", "uid", "2026-03-03T07:00:00Z"), google("g2", std::nullopt, std::nullopt)},
       {"ann@example.com:g1", "ann@example.com:g2"}},
      {"an empty second list gives the first",
       {local("m1", "uid", "2026-03-03T07:00:00Z"), local("m2", "uid", "2026-03-03T07:00:00Z")},
       {},
       {"This computer:m1", "This computer:m2"}},
  };
  for (auto& c : cases) EXPECT_EQ(ids(view::merge(c.first, c.second, berlin())), c.kept) << c.what;
}

TEST(CalendarView, TheKeptCopyBorrowsOnlyTheLinksItLacks) {
  auto mac = local("m1", "uid", "2026-03-03T07:00:00Z");
  auto dup = google("g1", "uid", "2026-03-03T07:00:00Z");
  dup.event.hangout_link = "https://meet.example.com/abc";
  dup.event.html_link = "https://calendar.example.com/e1";
  dup.event.summary = "Google's title";

  auto merged = view::merge({mac}, {dup}, berlin());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].source, "This computer");
  EXPECT_EQ(merged[0].event.hangout_link, "https://meet.example.com/abc");
  EXPECT_EQ(merged[0].event.html_link, "https://calendar.example.com/e1");
  EXPECT_EQ(merged[0].event.summary, std::nullopt) << "nothing but the links is taken";

  auto own = mac;
  own.event.hangout_link = "https://meet.example.com/own";
  merged = view::merge({own}, {dup}, berlin());
  EXPECT_EQ(merged[0].event.hangout_link, "https://meet.example.com/own");
  EXPECT_EQ(merged[0].event.html_link, "https://calendar.example.com/e1") << "each link is borrowed on its own";

  // Two of one key in the first list: both stay, and the later one lends.
  auto twin = local("m2", "uid", "2026-03-03T08:00:00+01:00");
  merged = view::merge({mac, twin}, {dup}, berlin());
  ASSERT_EQ(ids(merged), (std::vector<std::string>{"This computer:m1", "This computer:m2"}));
  EXPECT_EQ(merged[0].event.hangout_link, std::nullopt);
  EXPECT_EQ(merged[1].event.hangout_link, "https://meet.example.com/abc");
}
