// The Calendar API client against the calendar half of the Google stand-in on loopback.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/tools/google/calendar.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace calendar = korvelith_agent::tools::google::calendar;
namespace rt = korvelith_core::rt;
using google_standin::Fault;
using google_standin::Json;
using korvelith_core::SecretString;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kTeam = "team#1@group.calendar.example";

// An event in the API's own JSON spelling, with the summary made from the id: "e2" gives "Event
// e2". It seeds the fixture and also replaces e2 later, where the same id makes it an update.
Json timed(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id}, {"status", "confirmed"}, {"summary", "Event " + id},
          {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// One account with three calendars. Each calendar carries a different set of optional keys, so the
// list test can tell a value that is false or empty from one that is absent.
Json fixture() {
  Json calendars = Json::array();
  calendars.push_back({{"id", kAnn}, {"summary", kAnn}, {"primary", true}, {"accessRole", "owner"},
                       {"backgroundColor", "#9fe1e7"}, {"timeZone", "Europe/Berlin"}});
  calendars.push_back({{"id", kTeam}, {"summary", "Team"}, {"summaryOverride", "My team"}, {"accessRole", "reader"},
                       {"hidden", false}, {"selected", true}});
  calendars.push_back({{"id", "holidays"}, {"accessRole", "reader"}});  // no summary
  Json mine = Json::array();
  // The format has room for one digit only: day 6 gives 2026-03-06, while 10 would give the
  // invalid 2026-03-010. Start times rise with the ids, so lists ordered by start read e1 to e6.
  for (int day = 1; day <= 6; ++day) {
    const std::string d = fmt::format("2026-03-0{}", day);
    mine.push_back(timed("e" + std::to_string(day), d + "T09:00:00Z", d + "T10:00:00Z"));
  }
  // t1 runs from 11:00Z to 12:00Z, inside the window the query test asks for, which is
  // 2026-03-01T23:00Z to 2026-03-03T00:00Z.
  Json team = Json::array({timed("t1", "2026-03-02T12:00:00+01:00", "2026-03-02T13:00:00+01:00")});
  return {{"accounts", {{{"email", kAnn}, {"calendars", calendars}, {"events", {{kAnn, mine}, {kTeam, team}}}}}}};
}

// Member order matters: base and token are taken from standin in their initializers, and members
// are initialized in the order they are declared, so standin must stay first. The HTTP client is
// only referred to, not owned.
struct World {
  google_standin::GoogleStandin standin{fixture()};
  const korvelith_agent::http::Client& client = korvelith_agent::http::client();
  std::string base = standin.calendar_base();
  SecretString token{standin.issue_access_token(kAnn)};

  // Sends one request for one page and does not follow next_page_token; the tests that need more
  // pages loop themselves or call list_events. It always uses Ann's token.
  std::expected<calendar::EventsPage, calendar::CalError> page(std::string id, calendar::EventsQuery q) {
    return rt::block_on(calendar::list_events_page(client, base, token, std::move(id), std::move(q)));
  }
  // The pairs keep the order in which they were sent, and callers index into them by position:
  // singleEvents is at 0 and maxResults at 1. Without any request on the route the result is
  // empty, so make the request before indexing.
  Pairs last_query(std::string_view route) {
    auto seen = standin.requests_of(route);
    return seen.empty() ? Pairs{} : seen.back().query;
  }
  // Queues a canned reply for the next count requests on the route. Status 0 stands for no reply
  // of its own: those requests get the normal answer but still use up the count, which is how a
  // test places a failure on a later page.
  void fault(std::string route, int status, std::string body, int count = 1) {
    Fault f;
    f.route = std::move(route);
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    standin.add_fault(std::move(f));
  }
};

// Keeps the order of the events, so comparing the result checks order as well as content.
std::vector<std::string> ids(const std::vector<calendar::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(CalendarClient, ListsCalendarsOverEveryPage) {
  World w;
  // With one calendar to a page, the three calendars take three requests, which the request count
  // below relies on.
  w.standin.set_calendar_page_cap(1);
  auto all = rt::block_on(calendar::list_calendars(w.client, w.base, w.token));
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(0).primary, true);
  EXPECT_EQ(all->at(0).background_color, "#9fe1e7");
  EXPECT_EQ(all->at(1).summary_override, "My team");
  // The comparison holds only for a value that is present and false; an absent key would be
  // nullopt, which is not equal to false.
  EXPECT_EQ(all->at(1).hidden, false);
  EXPECT_EQ(all->at(2).summary, "") << "a missing summary is the empty text";
  EXPECT_EQ(all->at(2).primary, std::nullopt) << "absent stays absent";
  const auto seen = w.standin.requests_of("calendarList.list");
  ASSERT_EQ(seen.size(), 3u);
  // The first request must carry no pageToken at all; the following ones add it after maxResults.
  EXPECT_EQ(seen[0].query, (Pairs{{"maxResults", "250"}}));
  EXPECT_EQ(seen[1].query.size(), 2u);
  EXPECT_EQ(seen[1].query[1].first, "pageToken");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(w.token.view()));

  // The third page failing gives the error alone.
  w.standin.clear_requests();
  // The count of 2 covers pages one and two, so the 503 queued next meets the third request.
  w.fault("calendarList.list", 0, "", 2);  // two pass through untouched
  w.fault("calendarList.list", 503, google_standin::google_error(503, "Backend Error", "backendError", "UNAVAILABLE"));
  auto failed = rt::block_on(calendar::list_calendars(w.client, w.base, w.token));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("calendars: HTTP 503 Service Unavailable {")) << failed.error();
  // Exactly three requests also shows that the 503 was not tried again.
  EXPECT_EQ(w.standin.requests_of("calendarList.list").size(), 3u);

  // An entry without an id makes the whole list unreadable.
  w.standin.clear_faults();
  w.fault("calendarList.list", 200, R"({"items":[{"id":"a"},{"summary":"no id"}]})");
  auto unreadable = rt::block_on(calendar::list_calendars(w.client, w.base, w.token));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("calendars: ")) << unreadable.error();
  EXPECT_NE(unreadable.error().find("missing field `id`"), std::string::npos) << unreadable.error();
}

TEST(CalendarClient, EventsPageQueryAndPaths) {
  World w;
  // Ids travel percent-encoded; the context names them as they are.
  calendar::EventsQuery window;
  // The offset holds a plus sign on purpose. In a query string a bare plus is commonly read as a
  // space, so it has to travel as %2B; the raw target is checked for that below, since the
  // recorded query is already decoded.
  window.time_min = "2026-03-02T00:00:00+01:00";
  window.time_max = "2026-03-03T00:00:00Z";
  window.order_by_start = true;
  auto team = w.page(kTeam, window);
  ASSERT_TRUE(team) << std::move(team.error()).text();
  EXPECT_EQ(ids(team->events), std::vector<std::string>{"t1"});
  // timed() puts no calendar id into the item, so the client has to fill it in from the id that
  // was asked for.
  EXPECT_EQ(team->events[0].calendar_id, kTeam);
  auto seen = w.standin.requests_of("events.list").back();
  // The id's "#" must become %23, as a bare one would start the URL fragment and cut off the rest
  // of the path; "@" becomes %40.
  EXPECT_TRUE(seen.target.starts_with("/calendar/v3/calendars/team%231%40group.calendar.example/events?")) << seen.target;
  EXPECT_EQ(seen.query, (Pairs{{"singleEvents", "true"}, {"maxResults", "250"}, {"timeMin", "2026-03-02T00:00:00+01:00"},
                               {"timeMax", "2026-03-03T00:00:00Z"}, {"orderBy", "startTime"}}));
  EXPECT_NE(seen.target.find("timeMin=2026-03-02T00%3A00%3A00%2B01%3A00"), std::string::npos) << seen.target;
  EXPECT_TRUE(team->next_sync_token);

  // A requested page size and the text that must go out for it. An unset size gives 250, and set
  // sizes are held to 1 through 2500, so 0 is sent as 1 and 5000 as 2500.
  struct Size {
    std::optional<std::uint32_t> asked;
    const char* sent;
  };
  for (const auto& s : std::vector<Size>{{std::nullopt, "250"}, {0, "1"}, {1, "1"}, {2500, "2500"}, {5000, "2500"}}) {
    calendar::EventsQuery q;
    q.max_results = s.asked;
    ASSERT_TRUE(w.page(kAnn, q));
    EXPECT_EQ(w.last_query("events.list")[1], (std::pair<std::string, std::string>{"maxResults", s.sent}));
  }

  // A sync token sends no window; the rest is sent as usual.
  calendar::EventsQuery first;
  auto initial = w.page(kAnn, first);
  ASSERT_TRUE(initial);
  // Starts from the windowed query so that timeMin, timeMax and orderBy are all set; the expected
  // query shows that the sync token drops all three.
  calendar::EventsQuery both = window;
  both.sync_token = initial->next_sync_token;
  both.show_deleted = true;
  // An empty page token is still sent. Being set decides, not having content.
  both.page_token = "";
  ASSERT_TRUE(w.page(kAnn, both));
  EXPECT_EQ(w.last_query("events.list"), (Pairs{{"singleEvents", "true"}, {"maxResults", "250"}, {"showDeleted", "true"},
                                                 {"syncToken", *initial->next_sync_token}, {"pageToken", ""}}));
}

TEST(CalendarClient, PagesAndChanges) {
  World w;
  // Six events at two a page make three pages, although the query asks for the default of 250.
  w.standin.set_calendar_page_cap(2);
  // Pages of two whatever was asked; the sync token comes with the last one.
  calendar::EventsQuery q;
  std::vector<std::string> got;
  std::optional<std::string> sync;
  // The bound ends the loop should the page tokens never run out; sync would then stay unset and
  // the check after the loop would fail instead of the test hanging.
  for (int i = 0; i < 5; ++i) {
    auto page = w.page(kAnn, q);
    ASSERT_TRUE(page);
    for (const auto& e : page->events) got.push_back(e.id);
    // Each page has exactly one of the two tokens: a page token while more follows, a sync token
    // at the end.
    EXPECT_EQ(page->next_sync_token.has_value(), !page->next_page_token.has_value());
    if (!page->next_page_token) {
      sync = page->next_sync_token;
      break;
    }
    // Only the page token changes between requests; the rest of the query stays as it was for the
    // first page.
    q.page_token = page->next_page_token;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));
  ASSERT_TRUE(sync);

  // The changes since the token: an update and a deletion, shown as cancelled.
  w.standin.put_event(kAnn, kAnn, timed("e2", "2026-03-02T11:00:00Z", "2026-03-02T12:00:00Z"));
  w.standin.delete_event(kAnn, kAnn, "e5");
  calendar::EventsQuery changes;
  changes.sync_token = sync;
  auto changed = w.page(kAnn, changes);
  ASSERT_TRUE(changed);
  // Both changes fit on one page under the cap of two, so a single request is enough. A third
  // change would need paging here.
  ASSERT_EQ(ids(changed->events), (std::vector<std::string>{"e2", "e5"}));
  EXPECT_TRUE(changed->events[1].is_cancelled());

  // An expired token, and a 410 on a window request, are the one error told apart.
  w.standin.expire_sync_tokens(kAnn);
  auto expired = w.page(kAnn, changes);
  ASSERT_FALSE(expired);
  // The kind is read first because text() is called on the moved error and may use it up.
  EXPECT_EQ(expired.error().kind, calendar::CalError::Kind::SyncTokenExpired);
  EXPECT_EQ(std::move(expired.error()).text(), "sync token expired; re-backfill required");
  // list_events sends a window and no sync token, yet a 410 gives it the same text. Its error is a
  // plain string, so there is no kind to check.
  w.fault("events.list", 410, "{}");
  auto listed = rt::block_on(calendar::list_events(w.client, w.base, w.token, kAnn, "2026-03-01T00:00:00Z",
                                                   "2026-04-01T00:00:00Z", 10));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "sync token expired; re-backfill required");
}

TEST(CalendarClient, ListEventsCountsAndFailures) {
  World w;
  w.standin.set_calendar_page_cap(2);
  // A limit of 0 still sends one request, with maxResults raised to 1, and then returns nothing.
  auto none = rt::block_on(calendar::list_events(w.client, w.base, w.token, kAnn, "2026-03-01T00:00:00Z",
                                                 "2026-04-01T00:00:00Z", 0));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(w.standin.requests_of("events.list").size(), 1u);
  EXPECT_EQ(w.last_query("events.list")[1].second, "1");

  w.standin.clear_requests();
  // Page one brings e1 and e2, and page two supplies e3. Paging stops as soon as the limit is met,
  // hence two requests and no third.
  auto three = rt::block_on(calendar::list_events(w.client, w.base, w.token, kAnn, "2026-03-01T00:00:00Z",
                                                  "2026-04-01T00:00:00Z", 3));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(ids(*three), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(w.standin.requests_of("events.list").size(), 2u);
  // Position 4 follows singleEvents, maxResults, timeMin and timeMax, so this also fixes the order
  // of the parameters.
  EXPECT_EQ(w.last_query("events.list")[4], (std::pair<std::string, std::string>{"orderBy", "startTime"}));

  // A reply without items is an empty last page.
  w.fault("events.list", 200, R"({"kind":"calendar#events"})");
  auto empty = w.page(kAnn, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_FALSE(empty->next_page_token);

  // A bad item fails the page; a failing second page drops the first.
  w.fault("events.list", 200, R"({"items":[{"id":"a"},{"id":"b"},{"summary":"no id"}]})");
  auto bad = w.page(kAnn, {});
  ASSERT_FALSE(bad);
  // Taken into a string once, because the text is needed by two checks and their messages while
  // text() is called on a moved error.
  const std::string bad_text = std::move(bad.error()).text();
  EXPECT_TRUE(bad_text.starts_with("events of ann@example.com: ")) << bad_text;
  EXPECT_NE(bad_text.find("missing field `id`"), std::string::npos) << bad_text;
  // Lets the first page through so that the 500 lands on the second. Of its 1000 body characters
  // the error keeps the first 300.
  w.fault("events.list", 0, "", 1);
  w.fault("events.list", 500, std::string(1000, 'x'));
  auto second = rt::block_on(calendar::list_events(w.client, w.base, w.token, kAnn, "2026-03-01T00:00:00Z",
                                                   "2026-04-01T00:00:00Z", 5));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "events of ann@example.com: HTTP 500 Internal Server Error " + std::string(300, 'x'));

  // The 300 characters are characters, never a split one.
  std::string wide;
  // This letter takes two bytes in UTF-8, so the body is 800 bytes and the kept part 600. A cut at
  // 300 bytes would leave only 150 letters, and an odd cut would split one.
  for (int i = 0; i < 400; ++i) wide += "\u00e9";
  w.fault("events.list", 403, wide);
  auto cut = w.page(kAnn, {});
  ASSERT_FALSE(cut);
  std::string expected = "events of ann@example.com: HTTP 403 Forbidden ";
  for (int i = 0; i < 300; ++i) expected += "\u00e9";
  EXPECT_EQ(std::move(cut.error()).text(), expected);

  // A reply with a Retry-After still gives the plain status text.
  Fault limited;
  // Built by hand because World::fault has no way to set headers.
  limited.route = "events.list";
  limited.status = 429;
  limited.body = "slow down";
  limited.headers = {{"Retry-After", "30"}};
  w.standin.add_fault(limited);
  auto rate = w.page(kAnn, {});
  ASSERT_FALSE(rate);
  EXPECT_EQ(std::move(rate.error()).text(), "events of ann@example.com: HTTP 429 Too Many Requests slow down");
}

TEST(CalendarClient, InsertEvent) {
  World w;
  // The flag set to true makes start and end go out under "date" instead of "dateTime". The API's
  // end date is exclusive, so this event covers 10 and 11 March. The unset location and
  // description and the empty attendee list are left out of the body.
  calendar::NewEvent all_day{"Offsite", "2026-03-10", "2026-03-12", true, std::nullopt, std::nullopt, {}};
  auto made = rt::block_on(calendar::insert_event(w.client, w.base, w.token, kTeam, all_day));
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->id.empty());
  EXPECT_TRUE(made->html_link);
  calendar::NewEvent timed_event{"Review",   "2026-03-10T10:00:00+01:00", "2026-03-10T11:00:00+01:00", false,
                                 "Room 4", "Quarterly", {"b@example.com", "c@example.com"}};
  // Must come before the second insert and after the first, which is expected to have a link.
  w.standin.set_insert_links(false);
  auto second = rt::block_on(calendar::insert_event(w.client, w.base, w.token, kTeam, timed_event));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->html_link) << "a reply without htmlLink gives no link";

  // Events come back in the order they were inserted. They are compared as JSON values here; the
  // exact bytes are checked on the request body further down.
  const auto stored = w.standin.inserted_events(kAnn, kTeam);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], Json::parse(R"({"end":{"date":"2026-03-12"},"start":{"date":"2026-03-10"},"summary":"Offsite"})"));
  EXPECT_EQ(stored[1], Json::parse(R"({"attendees":[{"email":"b@example.com"},{"email":"c@example.com"}],)"
                                   R"("description":"Quarterly","end":{"dateTime":"2026-03-10T11:00:00+01:00"},)"
                                   R"("location":"Room 4","start":{"dateTime":"2026-03-10T10:00:00+01:00"},"summary":"Review"})"));
  const auto seen = w.standin.requests_of("events.insert");
  EXPECT_EQ(seen.back().target, "/calendar/v3/calendars/team%231%40group.calendar.example/events");
  EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
  // Request bodies are written with their keys in byte order.
  EXPECT_EQ(seen.front().body, R"({"end":{"date":"2026-03-12"},"start":{"date":"2026-03-10"},"summary":"Offsite"})");

  // An id that is not a string counts as no id, even though the status is 200 and the body is
  // valid JSON.
  w.fault("events.insert", 200, R"({"id":42})");
  auto numeric = rt::block_on(calendar::insert_event(w.client, w.base, w.token, kTeam, all_day));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), "create event: no id in response");
  w.fault("events.insert", 200, "not json");
  auto garbled = rt::block_on(calendar::insert_event(w.client, w.base, w.token, kTeam, all_day));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("create event: ")) << garbled.error();
  w.fault("events.insert", 404, "");
  auto missing = rt::block_on(calendar::insert_event(w.client, w.base, w.token, "nope", all_day));
  ASSERT_FALSE(missing);
  // The space after the status text stays even when the body is empty, so the expected text ends
  // in one.
  EXPECT_EQ(missing.error(), "create event: HTTP 404 Not Found ");
}

TEST(CalendarClient, SendFailureNamesTheContext) {
  World w;
  // The port is one the helper reports as free, so connecting is expected to fail before there is
  // any HTTP status. What follows the context comes from the transport, so only the start of the
  // text is checked.
  const std::string closed = "http://127.0.0.1:" + std::to_string(korvelith_testing::free_port()) + "/calendar/v3";
  auto calendars = rt::block_on(calendar::list_calendars(w.client, closed, w.token));
  ASSERT_FALSE(calendars);
  EXPECT_TRUE(calendars.error().starts_with("calendars: ")) << calendars.error();
  auto page = rt::block_on(calendar::list_events_page(w.client, closed, w.token, "a@b", {}));
  ASSERT_FALSE(page);
  EXPECT_TRUE(std::move(page.error()).text().starts_with("events of a@b: "));
}
