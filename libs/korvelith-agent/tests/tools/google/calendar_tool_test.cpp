// The Google tool frame (which tools are offered, which accounts a call sees and how one
// is chosen) and the calendar events tool over an in-memory calendar of this computer and
// accounts read from the Google stand-in, live or from a synced calendar mirror; and the
// tool reached by a model through the turn loop.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/calendar/store.hpp>
#include <korvelith_agent/tools/google_tools.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/runtime.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace gt = korvelith_agent::tools::google_tools;
namespace cal = korvelith_agent::tools::google::calendar;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using google_standin::GoogleStandin;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolResult;
using korvelith_core::SecretString;
using run_fixture::GoogleRoster;
using run_fixture::Json;
using run_fixture::LocalZone;

namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
constexpr std::string_view kSend = gt::kGmailSendScope;

// The parse result is dereferenced without a check, so pass only complete timestamps with an
// offset; here a bad literal is a mistake in the test, not a case.
kclock::LocalTime at(std::string_view rfc3339) { return *kclock::parse_rfc3339(rfc3339); }

// This computer's calendars, held in memory; `failure` makes every read fail with it.
struct MemoryCalendar : korvelith_agent::calendar_view::LocalCalendar {
  std::vector<cal::Calendar> list;
  std::vector<cal::Event> events_held;
  // Read at the time of each call, so a test may set it after the context already holds this
  // calendar.
  std::optional<std::string> failure;

  // The failure is checked first, so a failing calendar gives no partial list. The list is copied
  // out, and callers cannot change what is held.
  rt::Task<std::expected<std::vector<cal::Calendar>, std::string>> calendars() const override {
    if (failure) co_return std::unexpected(*failure);
    co_return list;
  }
  // Filters by the window as a real source would, so a test sees just the events that its range
  // reaches.
  rt::Task<std::expected<std::vector<cal::Event>, std::string>> events(kclock::Instant from,
                                                                       kclock::Instant to) const override {
    if (failure) co_return std::unexpected(*failure);
    std::vector<cal::Event> out;
    // Events without a usable span are skipped. An event starting exactly at `to` is out, while
    // one ending exactly at `from` is still returned: for a window from midnight, an event that
    // ended at that midnight counts.
    for (const auto& e : events_held)
      if (auto span = e.span(); span && span->first < to && span->second >= from) out.push_back(e);
    co_return out;
  }
};

// Sets just the id and the name. Events point at the id, and the digest shows the name.
cal::Calendar named(std::string id, std::string summary) {
  cal::Calendar c;
  c.id = std::move(id);
  c.summary = std::move(summary);
  return c;
}

// The calendar argument must be an id from the calendar list, such as "work", for the event to be
// labelled with that calendar's name. The uid is what ties an event to its copy in another source.
cal::Event local_event(std::string id, std::string calendar, std::string summary, std::string start,
                       std::string end, std::optional<std::string> uid = std::nullopt) {
  cal::Event e;
  e.id = std::move(id);
  e.calendar_id = std::move(calendar);
  e.summary = std::move(summary);
  e.start = cal::EventTime{std::move(start), std::nullopt, std::nullopt};
  e.end = cal::EventTime{std::move(end), std::nullopt, std::nullopt};
  e.ical_uid = std::move(uid);
  return e;
}

// The JSON shape of a timed event as Google's calendar API sends it. The status is always
// "confirmed"; the fixture overwrites it, or adds fields, where a case needs something else.
Json google_event(const std::string& id, const std::string& summary, const std::string& start, const std::string& end) {
  return {{"id", id}, {"status", "confirmed"}, {"summary", summary},
          {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// Ann has an untitled primary calendar and "Team"; Bob one calendar of 250 events.
Json standin_fixture() {
  // The lines below change these events by position, so a new event belongs at the end or the
  // indexes must follow.
  Json mine = Json::array({google_event("g1", "Dentist", "2026-05-05T09:00:00Z", "2026-05-05T10:00:00Z"),
                           google_event("g2", "Planning", "2026-05-06T09:00:00Z", "2026-05-06T10:00:00Z"),
                           google_event("gone", "Old plan", "2026-05-06T11:00:00Z", "2026-05-06T12:00:00Z"),
                           google_event("no", "Declined talk", "2026-05-07T11:00:00Z", "2026-05-07T12:00:00Z")});
  // The same uid as the local "Planning", and the same moment: 09:00Z here is 11:00+02:00 there.
  // This pair is what the merge has to show once.
  mine[1]["iCalUID"] = "shared-uid";
  mine[2]["status"] = "cancelled";
  // The attendee marked as self has declined, which is what makes the event hidden as declined;
  // its own status stays "confirmed".
  mine[3]["attendees"] = Json::array({{{"email", kAnn}, {"self", true}, {"responseStatus", "declined"}}});
  Json team = Json::array({google_event("t1", "Conference in San Francisco", "2026-05-08T09:00:00Z",
                                        "2026-05-08T17:00:00Z")});
  Json many = Json::array();
  // One slot of 30 seconds a minute from 08:00Z: slot 249 falls at 12:09, since 249 / 60 is 4 and
  // 249 % 60 is 9. There are 50 more than the default cap of 200, so capping shows.
  for (int i = 0; i < 250; ++i)
    many.push_back(google_event(fmt::format("b{}", i), fmt::format("Slot {}", i),
                                fmt::format("2026-05-05T{:02}:{:02}:00Z", 8 + i / 60, i % 60),
                                fmt::format("2026-05-05T{:02}:{:02}:30Z", 8 + i / 60, i % 60)));
  // Events are keyed by calendar id, and a primary calendar's id is the account's address. Ann's
  // primary has an empty summary, so the digest must fall back to her address as its label.
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts",
           {{{"email", kAnn},
             {"refresh_tokens", Json::array({"r-ann"})},
             {"calendars", Json::array({{{"id", kAnn}, {"summary", ""}, {"primary", true}, {"accessRole", "owner"}},
                                        {{"id", "team@group"}, {"summary", "Team"}, {"accessRole", "reader"}}})},
             {"events", {{kAnn, mine}, {"team@group", team}}}},
            {{"email", kBob},
             {"refresh_tokens", Json::array({"r-bob"})},
             {"calendars", Json::array({{{"id", kBob}, {"summary", "Bob's"}, {"primary", true}}})},
             {"events", {{kBob, many}}}}}}};
}

korvelith_agent::config::GoogleConfig config_for(const GoogleStandin& standin) {
  korvelith_agent::config::GoogleConfig c;
  c.client_id_setting = "cid";
  c.client_secret_setting = SecretString("cs");
  c.api_base = standin.base();
  return c;
}

// A Monday in Berlin, this computer's calendar holding the shared meeting and a trip, and
// a roster with Ann (and Bob when asked) over the stand-in.
struct Calendars {
  LocalZone zone{"Europe/Berlin"};
  GoogleStandin standin{standin_fixture()};
  GoogleRoster roster{config_for(standin)};
  // Shared with the context, so a change to the list or the failure through this pointer is seen
  // by the next call.
  std::shared_ptr<MemoryCalendar> local = std::make_shared<MemoryCalendar>();
  ToolContext ctx;

  // Any address other than Ann's is given Bob's refresh token, so just these two work. Both get
  // the read-only calendar scope and no mail scope; a test that needs another adds the account
  // again.
  explicit Calendars(std::vector<std::string> shared = {kAnn}) {
    for (const auto& email : shared)
      EXPECT_TRUE(roster->add(email, SecretString(email == kAnn ? "r-ann" : "r-bob"),
                              {"https://www.googleapis.com/auth/calendar.readonly"}, kclock::LocalTime::now()));
    local->list = {named("home", "Home"), named("work", "Work")};
    // The Planning event here and the one on Ann's calendar share a uid, while the trip exists on
    // this computer alone. That makes it a marker for whether local calendars were read.
    local->events_held = {
        local_event("l1", "work", "Planning", "2026-05-06T11:00:00+02:00", "2026-05-06T12:00:00+02:00", "shared-uid"),
        local_event("l2", "home", "Trip to the lake", "2026-05-09T08:00:00+02:00", "2026-05-09T18:00:00+02:00")};
    ctx.google = roster.accounts;
    ctx.local_calendar = local;
    // A Monday, so the default window of this week runs from 4 to 11 May and holds all the fixture
    // events, which lie between 5 and 9 May.
    ctx.now = at("2026-05-04T10:00:00+02:00");
    ctx.result_budget = 20'000;
  }
  // Runs through the registry's dispatch instead of calling the tool directly, so the answer is
  // what a model would get, errors included. It waits for the coroutine to finish.
  ToolResult call(Json args = Json::object()) const {
    return rt::block_on(korvelith_agent::tools::ToolRegistry::dispatch(std::make_shared<gt::ListCalendarEvents>(), ctx,
                                                                      {"c", "list_calendar_events", std::move(args)}));
  }
  // Counts all requests of a route so far, so tests compare the number before and after a call.
  std::size_t asked(std::string_view route) const { return standin.requests_of(route).size(); }
};

bool has(const ToolResult& r, std::string_view text) { return r.text.find(text) != std::string::npos; }

}  // namespace

TEST(GoogleToolFrame, WhichToolsAreOfferedAndWhichAccountsACallSees) {
  Calendars c({kAnn, kBob});
  // Scopes count byte for byte, over the whole roster.
  ASSERT_TRUE(c.roster->add(kBob, SecretString("r-bob"), {std::string(kSend)}, kclock::LocalTime::now()));
  // A reference to the context that c.call() uses, so changes made here also apply to the calls
  // below.
  ToolContext& ctx = c.ctx;
  // Written in another case than the roster's address on purpose: the filter must still match Ann.
  ctx.allowed_accounts = std::vector<std::string>{"ANN@example.com"};
  EXPECT_TRUE(gt::scope_available(ctx, kSend)) << "a scope held outside the filter still offers the tool";
  // Ann's read-only calendar scope does not stand in for the events scope, although both concern
  // calendars.
  EXPECT_FALSE(gt::scope_available(ctx, gt::kCalendarEventsScope));
  // Adding an account again replaces its scopes. If they were merged, Bob would still hold the
  // send scope from the first time and the next check would fail.
  ASSERT_TRUE(c.roster->add(kBob, SecretString("r-bob"), {"https://www.googleapis.com/auth/Gmail.send",
                                                          std::string(kSend) + "/"},
                            kclock::LocalTime::now()));
  EXPECT_FALSE(gt::scope_available(ctx, kSend)) << "another case or a trailing slash is another scope";

  // A heartbeat reads calendars but no mail.
  EXPECT_TRUE(gt::mail_available(ctx));
  ctx.origin = korvelith_agent::run::Origin::heartbeat();
  EXPECT_FALSE(gt::mail_available(ctx));
  EXPECT_TRUE(gt::calendar_available(ctx));
  // Back to an ordinary origin, because mail is expected to be offered again further down.
  ctx.origin = korvelith_agent::run::Origin::app();

  EXPECT_EQ(gt::shared(ctx).size(), 1u);
  struct Case {
    std::optional<std::string> id;
    std::string want;  // the address chosen, or the error
  };
  // An id is trimmed and compared without regard to case, and an empty one counts as none. The
  // refusal quotes the id trimmed but in the case it was written in, and lists just the accounts
  // the filter lets through, so Bob is refused although the roster has him.
  const Case one[] = {{std::nullopt, kAnn}, {"  mE ", kAnn}, {"", kAnn}, {" ANN@example.COM ", kAnn},
                      {" Bob@Example.com", "account_id \"Bob@Example.com\" is not shared; shared accounts: ann@example.com"}};
  for (const auto& k : one) {
    auto got = gt::resolve(ctx, k.id);
    EXPECT_EQ(got ? got->email : got.error(), k.want) << k.id.value_or("(none)");
  }
  ctx.allowed_accounts.reset();
  // Without the filter two accounts are visible. A call that needs one account must not pick for
  // the caller, so it fails and names both; with one visible account the same call succeeded
  // above.
  auto two = gt::resolve(ctx, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "more than one account is shared; pass account_id: ann@example.com, bob@example.com");
  // The counterpart for tools that read several accounts: "me" selects all visible ones, where
  // resolve() settles on one.
  auto every = gt::accounts_for(ctx, Json{{"account_id", "ME"}});
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 2u) << "\"me\" covers every visible account";

  // A filter that names no shared address: the tools stay offered, the calls find nobody.
  ctx.allowed_accounts = std::vector<std::string>{"cy@example.com"};
  EXPECT_TRUE(gt::mail_available(ctx));
  auto none = gt::accounts_for(ctx, Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Error: " + std::string(gt::kNoAccount));
  // With this computer's calendar gone too, the calendar tool has no source left and gives the
  // same error as the other Google calls.
  ctx.local_calendar = nullptr;
  EXPECT_EQ(c.call().text, "Error: " + std::string(gt::kNoAccount));
  auto token = rt::block_on(gt::account_and_token(ctx, Json::object()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "Error: no Google account is shared with the assistant");
}

// Each case gives the arguments and a fixed now, and expects either the two bounds or an error.
// Nothing depends on the day the test runs.
TEST(CalendarEvents, WindowsComeFromTheContextsNow) {
  LocalZone zone("Europe/Berlin");
  const auto monday = at("2026-05-04T10:30:00+02:00");
  const auto sunday = at("2026-05-10T23:00:00+02:00");
  // The week starts at midnight +01:00 and lasts seven times 24 hours. As this Sunday has just 23,
  // the end falls at 01:00+02:00 on Monday instead of midnight.
  const auto dst = at("2026-03-29T12:00:00+02:00");  // the clocks went forward at 02:00
  // One more than the largest signed 64-bit number. The parser keeps it as an unsigned value, so
  // it has to be turned down without being wrapped to a negative one.
  const Json big = Json::parse("9223372036854775808");
  struct Case {
    const char* name;
    kclock::LocalTime now;
    Json args;
    // An empty `end` marks a case that must fail; `start` then holds the error text.
    std::string start, end;  // or the error in `start`
  };
  // A usable `from` beats `days`, which beats `range`; a `to` without `from` is ignored. `days`
  // counts today: 3 gives 4 May to 7 May, -3 gives 2 May to 5 May, and 0 and -1 both give today
  // alone. A value that is no integer in range falls back to `range`. A plain date in `to` is
  // inclusive, so 2026-05-06 ends at midnight on 7 May.
  const Case cases[] = {
      {"default", monday, Json::object(), "2026-05-04T00:00:00+02:00", "2026-05-11T00:00:00+02:00"},
      {"today", monday, {{"range", "today"}}, "2026-05-04T00:00:00+02:00", "2026-05-05T00:00:00+02:00"},
      {"tomorrow", monday, {{"range", "tomorrow"}}, "2026-05-05T00:00:00+02:00", "2026-05-06T00:00:00+02:00"},
      {"yesterday", monday, {{"range", "yesterday"}}, "2026-05-03T00:00:00+02:00", "2026-05-04T00:00:00+02:00"},
      {"next_week", monday, {{"range", "next_week"}}, "2026-05-11T00:00:00+02:00", "2026-05-18T00:00:00+02:00"},
      {"last_week", monday, {{"range", "last_week"}}, "2026-04-27T00:00:00+02:00", "2026-05-04T00:00:00+02:00"},
      {"next_7_days", monday, {{"range", "next_7_days"}}, "2026-05-04T10:30:00+02:00", "2026-05-11T10:30:00+02:00"},
      {"next_30_days", monday, {{"range", "next_30_days"}}, "2026-05-04T10:30:00+02:00", "2026-06-03T10:30:00+02:00"},
      {"past_7_days", monday, {{"range", "past_7_days"}}, "2026-04-27T10:30:00+02:00", "2026-05-04T10:30:00+02:00"},
      {"this_week on a Sunday", sunday, {{"range", "this_week"}}, "2026-05-04T00:00:00+02:00",
       "2026-05-11T00:00:00+02:00"},
      {"this_week over the change", dst, Json::object(), "2026-03-23T00:00:00+01:00", "2026-03-30T01:00:00+02:00"},
      {"range as a number", monday, {{"range", 3}}, "2026-05-04T00:00:00+02:00", "2026-05-11T00:00:00+02:00"},
      {"days 0", monday, {{"days", 0}}, "2026-05-04T00:00:00+02:00", "2026-05-05T00:00:00+02:00"},
      {"days -1", monday, {{"days", -1}}, "2026-05-04T00:00:00+02:00", "2026-05-05T00:00:00+02:00"},
      {"days 3", monday, {{"days", 3}}, "2026-05-04T00:00:00+02:00", "2026-05-07T00:00:00+02:00"},
      {"days -3", monday, {{"days", -3}}, "2026-05-02T00:00:00+02:00", "2026-05-05T00:00:00+02:00"},
      {"days 2.5", monday, {{"days", 2.5}, {"range", "today"}}, "2026-05-04T00:00:00+02:00",
       "2026-05-05T00:00:00+02:00"},
      {"days \"3\"", monday, {{"days", "3"}, {"range", "today"}}, "2026-05-04T00:00:00+02:00",
       "2026-05-05T00:00:00+02:00"},
      {"days 2^63", monday, {{"days", big}, {"range", "today"}}, "2026-05-04T00:00:00+02:00",
       "2026-05-05T00:00:00+02:00"},
      {"days 2^63-1", monday, {{"days", INT64_MAX}}, "\"9223372036854775807\" is out of range", ""},
      {"days -2^63", monday, {{"days", INT64_MIN}}, "\"-9223372036854775808\" is out of range", ""},
      {"from and to", monday, {{"from", "2026-05-04"}, {"to", " 2026-05-06 "}, {"days", 3}},
       "2026-05-04T00:00:00+02:00", "2026-05-07T00:00:00+02:00"},
      {"from alone", monday, {{"from", "2026-05-04T08:00:00Z"}}, "2026-05-04T10:00:00+02:00",
       "2026-05-11T10:00:00+02:00"},
      {"to without from", monday, {{"to", "2026-05-06"}, {"range", "today"}}, "2026-05-04T00:00:00+02:00",
       "2026-05-05T00:00:00+02:00"},
      {"an offsetless timestamp", monday, {{"from", "2026-05-04T10:00"}},
       "invalid date \"2026-05-04T10:00\": use YYYY-MM-DD or an ISO 8601 timestamp", ""},
      {"a date out of the clock's reach", monday, {{"from", "9999-12-31"}}, "\"9999-12-31\" is out of range", ""},
      {"a timestamp beyond the clock", monday, {{"from", "9999-01-01T00:00:00Z"}},
       "\"9999-01-01T00:00:00Z\" is out of range", ""},
      {"a timestamp before the clock", monday, {{"from", "2026-05-04"}, {"to", "1000-01-01T00:00:00+01:00"}},
       "\"1000-01-01T00:00:00+01:00\" is out of range", ""},
      {"Today", monday, {{"range", "Today"}},
       "invalid `range`: \"Today\". Valid: today, tomorrow, yesterday, this_week, next_week, last_week, "
       "next_7_days, next_30_days, past_7_days, or pass `days` / `from`/`to`.",
       ""},
  };
  for (const auto& c : cases) {
    auto w = gt::resolve_range(c.args, c.now);
    // Failing cases end here, before the bounds are read, because a failed result has none.
    if (c.end.empty()) {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.error(), c.start) << c.name;
      continue;
    }
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    // Both bounds are restated in the local zone before comparing, so the table checks instants
    // and local days. The offset that the bound itself carries is checked separately below.
    EXPECT_EQ(cal::local_instant(w->start.rfc3339()), c.start) << c.name;
    EXPECT_EQ(cal::local_instant(w->end.rfc3339()), c.end) << c.name;
  }
  // A timestamp bound is carried with the local offset, whatever it was written with.
  auto utc = gt::resolve_range({{"from", "2026-05-04T08:00:00Z"}, {"to", "2026-05-05T08:00:00-05:00"}}, monday);
  // Here the bounds are compared as carried, without restating them: 08:00Z is 10:00+02:00, and
  // 08:00-05:00 is 13:00Z, so 15:00+02:00.
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->start.rfc3339(), "2026-05-04T10:00:00+02:00");
  EXPECT_EQ(utc->end.rfc3339(), "2026-05-05T15:00:00+02:00");
  // A day whose midnight the clock skips.
  LocalZone brazil("America/Sao_Paulo");
  auto skipped = gt::resolve_range(Json::object(), at("2018-11-04T12:00:00-02:00"));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "no local midnight");
  // Now is 1 November, whose midnight exists, so it is the bound that fails, and the error names
  // the date as given. In the case before it was today itself.
  auto bound = gt::resolve_range({{"from", "2018-11-04"}}, at("2018-11-01T12:00:00-03:00"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "\"2018-11-04\" has no local midnight");
  // Today's midnight must exist even when the bounds are given.
  auto given = gt::resolve_range({{"from", "2018-11-05"}}, at("2018-11-04T12:00:00-02:00"));
  // 5 November has a midnight, yet the call fails with the message about today: today's midnight
  // is worked out before the bounds are looked at.
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error(), "no local midnight");
}

// Compares names, descriptions and parameters word for word, because a model decides from this
// text when and how to call the tool. A change of wording has to be made here as well.
TEST(CalendarEvents, TheSchemaIsTheModelsOwnText) {
  const auto schema = gt::ListCalendarEvents().schema();
  EXPECT_EQ(schema.name, "list_calendar_events");
  EXPECT_EQ(schema.description,
            "List calendar events within a date range — this computer's calendars (the iCalendar files in the calendar "
            "folders you named) where turned on, and shared Google accounts — as a text digest sorted by start "
            "(cancelled and declined events hidden by default). Prefer `range` (named windows) or `days` over "
            "computing `from`/`to`. Defaults: every source; every calendar; this_week. To find an event by what it "
            "was (a conference, a trip, a dentist), pass `query` with a wide range — a whole year is fine — rather "
            "than listing a window and reading through it; and if the owner's date turns up nothing, search wider "
            "before concluding it isn't there. If the result notes a source was not read, tell the owner rather than "
            "reporting an empty calendar.");
  // The dump has its keys in alphabetical order, whatever order the schema is built in. The raw
  // strings join without anything between them, so each piece must end exactly where the next
  // begins.
  EXPECT_EQ(
      schema.parameters.dump(),
      R"({"additionalProperties":false,"properties":{"account_id":{"description":"Optional email of a shared account; omit for every shared account.","type":"string"},)"
      R"("calendar_id":{"description":"Optional calendar display name. Omit for every calendar.","type":"string"},)"
      R"("days":{"description":"Relative window inclusive of today: 3 = today and the next 2 days, -3 = today and the previous 2. Overrides `range`.","type":"integer"},)"
      R"("from":{"description":"Start: YYYY-MM-DD (local midnight) or an ISO 8601 timestamp. Overrides `range` and `days`.","type":"string"},)"
      R"("include_cancelled":{"type":"boolean"},"include_declined":{"type":"boolean"},)"
      R"("max_results":{"description":"Optional cap (default 200).","type":"integer"},)"
      R"("query":{"description":"Optional words to find in an event's title, location or description, e.g. \"conference\" or \"San Francisco\". Events with every word are returned; if none has them all, those with any.","type":"string"},)"
      R"("range":{"description":"Common windows in local time. Weeks run Monday to Monday. Default: this_week.","enum":["today","tomorrow","yesterday","this_week","next_week","last_week","next_7_days","next_30_days","past_7_days"],"type":"string"},)"
      R"("to":{"description":"End: YYYY-MM-DD (inclusive) or an ISO 8601 timestamp (exclusive). Defaults to `from` + 7 days.","type":"string"}},"type":"object"})");
}

TEST(CalendarEvents, EverySourceMergedHiddenAndCounted) {
  Calendars c;
  c.ctx.allowed_accounts.reset();
  auto all = c.call();
  ASSERT_FALSE(all.is_error) << all.text;
  // The meeting in both sources once, under this computer's calendar; the cancelled and
  // the declined one hidden and counted; the untitled primary under Ann's address.
  EXPECT_TRUE(has(all, "Calendar: This computer, ann@example.com / all")) << all.text;
  // The four are Dentist, Planning (once for its two copies), the conference and the trip. The two
  // hidden ones are not part of the 4.
  EXPECT_TRUE(has(all, "Events: 4 (2 cancelled or declined hidden)")) << all.text;
  EXPECT_TRUE(has(all, "[Work]")) << all.text;
  EXPECT_TRUE(has(all, "[ann@example.com]")) << all.text;
  EXPECT_TRUE(has(all, "[Team]")) << all.text;
  EXPECT_FALSE(has(all, "Old plan"));
  EXPECT_FALSE(has(all, "Declined talk"));
  // Dentist is on 5 May and Planning on 6 May. They come from different sources, so this shows
  // that the sort runs over the merged list and not within one source.
  EXPECT_LT(all.text.find("Dentist"), all.text.find("Planning"));
  // Showing both kinds brings back the two hidden events, 4 + 2 = 6.
  auto shown = c.call({{"include_cancelled", true}, {"include_declined", true}});
  EXPECT_TRUE(has(shown, "Events: 6")) << shown.text;

  struct Case {
    const char* name;
    Json args;
    std::string want;      // a text the answer holds
    std::string not_want;  // one it must not
  };
  // A query first looks for events with all its words. "dentist lake" has none, so events with
  // either word are listed under a note; a single unknown word gets no such note, because "some of
  // them" would mean nothing. Stop words alone leave no terms, so nothing is filtered out. A cap
  // of 0 is raised to 1, which lists Dentist as the earliest.
  const Case cases[] = {
      {"ME reads every source", {{"account_id", "ME"}}, "Calendar: This computer, ann@example.com", ""},
      {"blank reads every source", {{"account_id", "  "}}, "Calendar: This computer, ann@example.com", ""},
      {"this computer", {{"account_id", "this COMPUTER"}}, "Calendar: This computer / all", "Dentist"},
      {"an address", {{"account_id", "Ann@example.com"}}, "Calendar: ann@example.com / all", "Trip to the lake"},
      {"an unknown one", {{"account_id", "cy@example.com"}},
       "Error: account_id \"cy@example.com\" is not shared; shared accounts: ann@example.com", ""},
      {"a calendar by name in another case", {{"calendar_id", "team"}}, "Calendar: This computer, ann@example.com / Team",
       "Trip"},
      {"no such calendar", {{"calendar_id", "Gym"}},
       "Error: calendar \"Gym\" not found; calendars: Home, Work, ann@example.com, Team", ""},
      {"every word", {{"query", "conference francisco"}}, "Conference in San Francisco", "Dentist"},
      {"some words", {{"query", "dentist lake"}}, "(Note: no event has every word of the query; these have some of them.)",
       "Planning"},
      {"only stop words", {{"query", "the and of"}}, "Events: 4", ""},
      {"one word nothing has", {{"query", "zebra"}}, "(no events)", "(Note: no event has every word"},
      {"max_results 0", {{"max_results", 0}}, "(Note: 4 events matched; only the first 1 are listed", "Planning"},
  };
  for (const auto& k : cases) {
    auto got = c.call(k.args);
    EXPECT_TRUE(has(got, k.want)) << k.name << ": " << got.text;
    // An empty text is found in any string, so cases that forbid nothing must skip this check.
    if (!k.not_want.empty()) {
      EXPECT_FALSE(has(got, k.not_want)) << k.name << ": " << got.text;
    }
  }
  // Taken after the cases above, which did ask Google; just the difference made by the next call
  // counts. Tokens are included, since even fetching one would be a request.
  const auto asked = c.asked("token") + c.asked("events.list");
  c.call({{"account_id", "this computer"}});
  EXPECT_EQ(c.asked("token") + c.asked("events.list"), asked) << "this computer alone asks Google nothing";
  // An error in the window reaches the model as the tool's own text, with "Error: " in front.
  EXPECT_EQ(c.call({{"days", INT64_MAX}}).text, "Error: \"9223372036854775807\" is out of range");
}

TEST(CalendarEvents, UnreadSourcesAreNamedAndTheWithheldCalendarNoted) {
  Calendars c({kAnn, kBob});
  // Breaks one source of three. The call must still succeed with the other two and name the one it
  // could not read.
  c.local->failure = "the calendar folder is gone";
  auto one = c.call();
  ASSERT_FALSE(one.is_error) << one.text;
  EXPECT_TRUE(has(one, "(Note: not read — This computer: the calendar folder is gone)")) << one.text;
  // Each calendar is asked for at most 200; Ann's three and Bob's 200 are cut to 200.
  EXPECT_TRUE(has(one, "Events: 200 (2 cancelled or declined hidden)")) << one.text;
  // Ann's three are Dentist, Planning and the conference. Planning now comes from her calendar, as
  // the local copy was not read: 3 + 200 = 203. The hidden two are not counted as matched.
  EXPECT_TRUE(has(one, "(Note: 203 events matched; only the first 200 are listed")) << one.text;
  struct Cap {
    Json max;
    std::string events;
    std::string asked;  // the maxResults Google is asked for
  };
  // Large values are limited to 500, including 2^64-1, which read as a signed number would be -1
  // and end up at 200 as -5 does. Negative values and 2.0, which is not an integer in JSON terms
  // here, fall back to the default of 200. Bob's 250 events fit under 500, so all are listed.
  for (const auto& cap : {Cap{1000, "Events: 250\n", "500"}, Cap{Json::parse("9223372036854775808"), "Events: 250\n", "500"},
                          Cap{Json::parse("18446744073709551615"), "Events: 250\n", "500"},
                          Cap{-5, "Events: 200\n", "200"}, Cap{2.0, "Events: 200\n", "200"},
                          Cap{250, "Events: 250\n", "250"}}) {
    auto got = c.call({{"account_id", kBob}, {"max_results", cap.max}});
    EXPECT_TRUE(has(got, cap.events)) << cap.max << ": " << got.text.substr(0, 200);
    // Even the answer with 200 has no note about a cut: Google was asked for 200 and sent no more,
    // so the tool matched exactly as many as it lists.
    EXPECT_FALSE(has(got, "events matched")) << cap.max;
    // Requests are kept in the order they came, so the last one belongs to the call just made.
    const auto sent = c.standin.requests_of("events.list");
    ASSERT_FALSE(sent.empty());
    // Stays empty when the parameter was not sent, which then fails the comparison instead of
    // passing unseen.
    std::string asked;
    for (const auto& [k, v] : sent.back().query)
      if (k == "maxResults") asked = v;
    EXPECT_EQ(asked, cap.asked) << cap.max;
  }

  // Listing the calendars now fails for both accounts, up to ten times. With the local failure
  // still set, no source is left to read.
  google_standin::Fault refused;
  refused.route = "calendarList.list";
  refused.status = 500;
  refused.body = "down";
  refused.count = 10;
  c.standin.add_fault(refused);
  auto none = c.call();
  // The call as a whole is an error only now that all sources failed. The text joins the reasons
  // with "; ", this computer first and then the accounts in roster order.
  ASSERT_TRUE(none.is_error);
  EXPECT_TRUE(none.text.starts_with("Error: list_calendar_events failed: This computer: the calendar folder is gone; "
                                    "ann@example.com: calendars"))
      << none.text;
  EXPECT_TRUE(has(none, "; bob@example.com: calendars")) << none.text;
  // Without this, failures left over from the ten could reach the calls below.
  c.standin.clear_faults();

  // Google readable, this computer's calendars not turned on here.
  c.ctx.local_calendar = nullptr;
  // Tells apart a calendar that exists but is turned off from having none; the owner can do
  // something about the first, so the answer says so.
  c.ctx.local_calendar_withheld = true;
  const std::string note = fmt::format("\n\n(Note: {})", gt::kLocalCalendarOff);
  // The note goes at the very end of a digest that was meant to cover all sources.
  EXPECT_TRUE(c.call({{"account_id", "me"}}).text.ends_with(note));
  // A call that names one account did not ask for this computer's calendar, so it is not told
  // about it.
  EXPECT_FALSE(has(c.call({{"account_id", kAnn}}), note));
  // Nothing at all to read: only the withheld calendar keeps the tool offered, to say
  // how to turn it on.
  c.ctx.google = nullptr;
  EXPECT_EQ(c.call().text, "Error: " + std::string(gt::kLocalCalendarOff));
  c.ctx.local_calendar_withheld = false;
  EXPECT_FALSE(gt::calendar_available(c.ctx));
  // Called on the tool itself and not through the registry, to see its answer when it has no
  // source and nothing withheld.
  auto direct = rt::block_on(gt::ListCalendarEvents().call(c.ctx, Json::object()));
  EXPECT_EQ(direct.text, "Error: " + std::string(gt::kNoCalendar));
}

// Syncs Ann's calendars into a store on disk first, then checks by counting requests which windows
// are answered from it and which go to Google.
TEST(CalendarEvents, ASyncedMirrorAnswersWithoutAskingGoogle) {
  Calendars c;
  korvelith_testing::TempDir dir;
  auto tokens = std::make_shared<korvelith_agent_testing::StandinTokens>(
      c.standin, std::map<std::string, std::string>{{"ann", kAnn}});
  auto mirror = korvelith_agent::calendar_store::Calendars::create(dir.path() / "calendar", c.standin.calendar_base(),
                                                                   korvelith_agent::http::client(), tokens);
  // The mirror has its own clock. It is set to the same moment as the context's now, so what it
  // holds does not depend on the day the test runs.
  mirror->set_wall_clock([] { return at("2026-05-04T10:00:00+02:00").instant; });
  auto synced = rt::block_on(mirror->sync("ann", kAnn, true, std::nullopt));
  ASSERT_TRUE(synced) << synced.error();
  c.ctx.calendars = mirror;
  // Leaves Ann's account as the one source, so the counts below come from the mirror alone.
  c.ctx.local_calendar = nullptr;
  // Both counts are taken after the sync, so its own requests do not blur the comparison.
  const auto listed = c.asked("events.list");
  const auto tokens_asked = c.asked("token");
  auto stored = c.call({{"from", "2026-05-04"}, {"to", "2026-05-10"}});
  ASSERT_FALSE(stored.is_error) << stored.text;
  EXPECT_TRUE(has(stored, "Dentist")) << stored.text;
  // The mirror keeps no cancelled event; the declined one is hidden.
  EXPECT_TRUE(has(stored, "Events: 3 (1 cancelled or declined hidden)")) << stored.text;
  EXPECT_EQ(c.asked("events.list"), listed) << "the mirror holds the window";
  // No new token either: an answer from the mirror must work without signing in to Google.
  EXPECT_EQ(c.asked("token"), tokens_asked);
  // A window the mirror does not hold is read live.
  auto live = c.call({{"from", "2027-05-04"}});
  // Nothing in the fixture lies a year ahead, so the contents prove nothing here. What counts is
  // that the call succeeds and that Google was asked again.
  ASSERT_FALSE(live.is_error) << live.text;
  EXPECT_GT(c.asked("events.list"), listed);
}

TEST(CalendarEvents, AModelListsTheCalendarThroughTheTurnLoop) {
  LocalZone zone("Europe/Berlin");
  run_fixture::World w;
  auto local = std::make_shared<MemoryCalendar>();
  local->list = {named("home", "Home")};
  local->events_held = {local_event("l1", "home", "Dentist", "2026-05-05T09:00:00+02:00", "2026-05-05T10:00:00+02:00")};
  // The host stands between the calendar and the tool in this test. The calendar is set, marked
  // readable and given a fixed Monday, so that this week holds the dentist on Tuesday.
  w.host->calendar = local;
  w.host->local_calendar_readable = true;
  w.host->clock = at("2026-05-04T10:00:00+02:00");
  w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  w.open();
  // The scripted model answers in the order pushed: first with a tool call, then, once it has the
  // result, with the closing text.
  w.client->push(run_fixture::calls({run_fixture::call("c1", "list_calendar_events", {{"range", "this_week"}})}));
  w.client->push(run_fixture::text("You see the dentist on Tuesday."));
  auto out = w.run("what is on this week?");
  EXPECT_EQ(out.text, "You see the dentist on Tuesday.");
  const auto requests = w.client->requests();
  ASSERT_FALSE(requests.empty());
  // The tools of the first request are those offered before anything was called.
  const auto& offered = requests[0].tools;
  // Collected just for the failure message, to show which tools were offered instead.
  std::string names;
  for (const auto& t : offered) names += t.name + " ";
  EXPECT_TRUE(std::any_of(offered.begin(), offered.end(), [](const auto& t) { return t.name == "list_calendar_events"; }))
      << names;
  auto rows = w.rows();
  // The question, the tool call, its result and the reply, in that order, so index 2 is the
  // result. The size check comes first, since the lines below index into the rows.
  ASSERT_EQ(rows.size(), 4u);
  // The flag may be unset on a row, and unset is read as no error.
  EXPECT_FALSE(rows[2].is_error.value_or(false)) << rows[2].content;
  EXPECT_NE(rows[2].content.find("[Home]"), std::string::npos) << rows[2].content;
  EXPECT_NE(rows[2].content.find("Dentist"), std::string::npos) << rows[2].content;
}

// Both accounts are shared with the agent, but the workspace holds a calendar of Ann's and just
// the mail of Bob's. No way of naming accounts may bring up Bob's events.
TEST(CalendarEvents, AWorkspaceShowsOnlyTheCalendarsItHolds) {
  namespace ws = korvelith_agent::workspace_scope;
  LocalZone zone("Europe/Berlin");
  GoogleStandin standin(standin_fixture());
  GoogleRoster roster(config_for(standin));
  // Both are added without any scope, and Ann's calendar is still read below, so here it is the
  // workspace that decides what is shown.
  for (const auto& [email, token] : {std::pair{kAnn, "r-ann"}, std::pair{kBob, "r-bob"}})
    ASSERT_TRUE(roster->add(email, SecretString(token), {}, kclock::LocalTime::now()));
  run_fixture::World w;
  w.host->clock = at("2026-05-04T10:00:00+02:00");
  w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  w.open();
  w.agent->accounts().set_google(roster.accounts);
  ws::WorkspaceSnapshot only_ann{"w", {}};
  only_ann.contexts.push_back({ws::SnapshotContext::Gmail{kBob}});  // Bob's mail, not his calendar
  only_ann.contexts.push_back({ws::SnapshotContext::Calendar{kAnn}});
  w.host->workspace_list = std::vector<ws::WorkspaceSnapshot>{only_ann};
  const auto& tools = w.agent->workspace_tools();
  // Looked up by the snapshot's id, "w". The workspace list has to be set before this, or there
  // would be no such scope to find.
  auto scope = tools.workspace_scope("w");
  ASSERT_TRUE(scope);
  // The three ways to name accounts: none, "me" and Bob's address outright. The first two mean all
  // visible accounts, which in this workspace is Ann alone.
  for (const Json& args : {Json::object(), Json{{"account_id", "me"}}, Json{{"account_id", kBob}}}) {
    auto got = rt::block_on(tools.run_workspace_tool("list_calendar_events", *scope, args, 8000));
    // "Slot " begins the title of all of Bob's events and of none of Ann's, so a single hit would
    // show that his calendar was read.
    EXPECT_FALSE(has(got, "Slot ")) << args << ": " << got.text.substr(0, 300);
    if (!args.contains("account_id") || args["account_id"] == "me") {
      EXPECT_TRUE(has(got, "Dentist")) << got.text.substr(0, 300);
    } else {
      // Bob's address gets the same refusal as one that was never shared, and the list of shared
      // accounts names Ann alone.
      EXPECT_EQ(got.text, "Error: account_id \"bob@example.com\" is not shared; shared accounts: ann@example.com");
    }
  }
}
