// The calendar records: their one JSON form, the questions asked of an event, and the
// Calendar API event record with its conversion.

#include <gtest/gtest.h>

#include <korvelith_agent/tools/google/calendar.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_core/decode.hpp>

#include <string>
#include <vector>

namespace calendar = korvelith_agent::tools::google::calendar;
namespace decode = korvelith_core::decode;
namespace kclock = korvelith_agent::clock;
using calendar::Attendee;
using calendar::Event;
using calendar::EventTime;
using namespace std::chrono_literals;

namespace {

// Checks the calendar records without any network: their JSON form, the cancelled, declined and
// span questions on Event, and the conversion of API items through RawEvent. Text goes through
// decode::from_bytes into a record, and to_json turns it back into text. Event and RawEvent differ
// in key spelling and in how they treat null, so each has its own table of reading faults. This
// helper reports a failed read as a test failure and then returns an empty Event, so the calling
// test carries on with its other checks.
Event read_event(std::string_view text) {
  auto e = decode::from_bytes<Event>(text);
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().text());
  return e.value_or(Event{});
}

// The result is compared as exact text, so the order of keys and the writing of unset fields are
// part of what is tested.
std::string write(const Event& e) { return korvelith_core::json::dump(calendar::to_json(e)); }

// Sets only what is_cancelled and the title rule of is_declined_by look at; the id is the same for
// each event and plays no part.
Event titled(std::optional<std::string> summary, std::optional<std::string> status = std::nullopt) {
  Event e;
  e.id = "e";
  e.summary = std::move(summary);
  e.status = std::move(status);
  return e;
}

// Takes the three fields the declined cases vary. An unset email and an empty one are different
// inputs, as are an unset self_ and false.
Attendee attendee(std::optional<std::string> email, std::optional<std::string> status, std::optional<bool> self) {
  Attendee a;
  a.email = std::move(email);
  a.response_status = std::move(status);
  a.self_ = self;
  return a;
}

kclock::Instant utc(std::string_view text) { return korvelith_agent_testing::at(text).instant; }

}  // namespace

TEST(CalendarRecords, JsonFormWritesEveryKeyAndReadsBack) {
  // Only id is required. Unset optional fields are written as null, lists as [], and all_day as
  // false, so no key is ever left out.
  const Event bare = read_event(R"({"id":"e1"})");
  EXPECT_EQ(write(bare),
            R"({"id":"e1","calendar_id":"","status":null,"summary":null,"description":null,"location":null,)"
            R"("start":null,"end":null,"attendees":[],"organizer":null,"html_link":null,"recurring_event_id":null,)"
            R"("recurrence":[],"updated":null,"created":null,"ical_uid":null,"hangout_link":null,"url":null,"all_day":false})");

  // Mixes set and unset fields, a timed start with a dated end, and a fully empty second attendee,
  // so that the round trip would show any field that is dropped or changes between unset and
  // empty.
  Event full;
  full.id = "e2";
  full.calendar_id = "ann@example.com";
  full.status = "confirmed";
  // The quotes must be escaped on writing and the accented letter must survive, or the event read
  // back would differ.
  full.summary = "Caf\u00e9 \"sync\"";
  full.start = EventTime{"2026-03-01T10:00:00+02:00", std::nullopt, "Europe/Berlin"};
  full.end = EventTime{std::nullopt, "2026-03-02", std::nullopt};
  full.attendees = {Attendee{"a@x", "A", "accepted", true, false, std::nullopt}, Attendee{}};
  full.organizer = calendar::Organizer{std::nullopt, "Org", false};
  full.recurrence = {"RRULE:FREQ=WEEKLY"};
  full.all_day = true;
  const std::string text = write(full);
  // The local form spells the key "self_", with the underscore, unlike the API's "self".
  EXPECT_NE(text.find(R"("attendees":[{"email":"a@x","display_name":"A","response_status":"accepted","organizer":true,"optional":false,"self_":null},)"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_event(text), full);

  calendar::Calendar cal;
  cal.id = "c1";
  // primary is written as false while the untouched hidden is written as null; the two must not be
  // merged.
  cal.primary = false;
  EXPECT_EQ(korvelith_core::json::dump(calendar::to_json(cal)),
            R"({"id":"c1","summary":"","summary_override":null,"description":null,"primary":false,"time_zone":null,)"
            R"("background_color":null,"foreground_color":null,"access_role":null,"hidden":null,"selected":null})");
  calendar::Calendar just_id;
  just_id.id = "c1";
  EXPECT_EQ(decode::from_bytes<calendar::Calendar>(R"({"id":"c1"})").value(), just_id);
}

TEST(CalendarRecords, ReadingRules) {
  // One text to read and a part of the fault it must give. A null fault marks a text that must
  // read without error.
  struct Case {
    const char* text;
    const char* fault;  // none: reads
  };
  // Faults name the key's path; a value where a record belongs names the record.
  const std::vector<Case> cases = {
      {R"({"summary":"x"})", "missing field `id`"},
      {R"({"id":"e","summary":"a","summary":"b"})", "duplicate field `summary`"},
      {R"({"id":"e","attendees":null})", "attendees: invalid type: null, expected a sequence"},
      {R"({"id":"e","recurrence":null})", "recurrence: invalid type: null, expected a sequence"},
      {R"({"id":"e","all_day":null})", "all_day: invalid type: null, expected a boolean"},
      {R"({"id":null})", "id: invalid type: null, expected a string"},
      {R"({"id":"e","calendar_id":null})", "calendar_id: invalid type: null, expected a string"},
      {R"({"id":"e","start":"2026-01-01"})", "start: invalid type: string \"2026-01-01\", expected struct EventTime"},
      {R"({"id":"e","attendees":["a@x"]})", "attendees[0]: invalid type: string \"a@x\", expected struct Attendee"},
      {R"({"id":"e","attendees":[{"self_":"yes"}]})", "attendees[0].self_: invalid type: string \"yes\""},
      {R"({"id":"e","organizer":5})", "organizer: invalid type: integer `5`, expected struct Organizer"},
      {R"({"id":"e","organizer":null,"start":null,"Summary":"skipped","extra":{"deep":[1]}})", nullptr},
  };
  for (const auto& c : cases) {
    auto e = decode::from_bytes<Event>(c.text);
    if (!c.fault) {
      ASSERT_TRUE(e) << c.text << ": " << e.error().text();
      // The one readable text has "Summary" with a capital, which is an unknown key and is
      // skipped, so summary stays unset. Its null organizer and start also read as unset.
      EXPECT_FALSE(e->organizer);
      EXPECT_FALSE(e->start);
      EXPECT_FALSE(e->summary);
      continue;
    }
    ASSERT_FALSE(e) << c.text;
    // Looks for a part of the text, so the message may say more around the fault, such as a
    // position.
    EXPECT_NE(e.error().text().find(c.fault), std::string::npos) << c.text << " gave " << e.error().text();
  }
  // The API spelling "self" is an unknown key of the local record.
  auto spelled = read_event(R"({"id":"e","attendees":[{"self":true,"email":"a@x"}]})");
  ASSERT_EQ(spelled.attendees.size(), 1u);
  EXPECT_EQ(spelled.attendees[0].self_, std::nullopt);
  auto cal = decode::from_bytes<calendar::Calendar>(R"({"summary":"x"})");
  ASSERT_FALSE(cal);
  EXPECT_NE(cal.error().text().find("missing field `id`"), std::string::npos);
  // A missing summary reads as the empty text, but an explicit null is refused, since the field is
  // a plain string and not optional.
  EXPECT_FALSE(decode::from_bytes<calendar::Calendar>(R"({"id":"c","summary":null})"));
  auto list = decode::from_bytes<std::vector<calendar::Calendar>>(R"([{"id":"c"},"d"])");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("[1]: invalid type: string \"d\", expected struct Calendar"), std::string::npos)
      << list.error().text();
}

TEST(CalendarRecords, CancelledAndDeclined) {
  // An event and whether it must count as cancelled, by its status or by its title.
  struct Case {
    Event event;
    bool cancelled;
  };
  // The status must be exactly "cancelled", so "Cancelled" does not count. The title rule ignores
  // case and takes the spelling with one l or two, but the word must stand at the very start and
  // be followed directly by a colon. "Cancelled:" alone is enough, while a leading space or " - "
  // in place of the colon is not.
  const std::vector<Case> cancelled = {
      {titled("Lunch", "cancelled"), true},
      {titled("Lunch", "Cancelled"), false},
      {titled("cAnCeLeD: lunch"), true},
      {titled("CANCELLED: lunch"), true},
      {titled("Cancelled:"), true},
      {titled("Cancelled - lunch"), false},
      {titled(" Cancelled: lunch"), false},
      {titled("Cancelled"), false},
      {titled(""), false},
      {titled(std::nullopt), false},
  };
  for (const auto& c : cancelled) EXPECT_EQ(c.event.is_cancelled(), c.cancelled) << c.event.summary.value_or("(none)");

  // The title is unset by default, so that only the attendee list can decide; the first two cases
  // pass a title and no attendees.
  auto with = [](std::vector<Attendee> attendees, std::optional<std::string> summary = std::nullopt) {
    Event e = titled(std::move(summary));
    e.attendees = std::move(attendees);
    return e;
  };
  // The address is the person asked about; what only labels the case in a failure message.
  struct Declined {
    const char* what;
    Event event;
    std::string address;
    bool declined;
  };
  // A title starting with "declined:" in any case counts for everyone. Otherwise some attendee
  // must have the exact status "declined" and be either marked as self or have the address as
  // email, ignoring case. An empty address matches an empty email but not an unset one. The search
  // goes past a matching attendee who accepted, so in "accepted then declined" the second entry
  // still decides.
  const std::vector<Declined> declined = {
      {"declined prefix, no attendees", with({}, "DECLINED: sync"), "anyone@x", true},
      {"bare word", with({}, "Declined"), "anyone@x", false},
      {"self without email", with({attendee(std::nullopt, "declined", true)}), "anyone@x", true},
      {"email in other case", with({attendee("Ann@Example.COM", "declined", false)}), "ann@example.com", true},
      {"capital D", with({attendee("ann@example.com", "Declined", false)}), "ann@example.com", false},
      {"empty address, empty email", with({attendee("", "declined", std::nullopt)}), "", true},
      {"empty address, other email", with({attendee("b@x", "declined", std::nullopt)}), "", false},
      {"no email, not self", with({attendee(std::nullopt, "declined", std::nullopt)}), "", false},
      {"accepted then declined", with({attendee("a@x", "accepted", true), attendee("a@x", "declined", std::nullopt)}),
       "a@x", true},
      {"someone else declined", with({attendee("b@x", "declined", false)}), "a@x", false},
  };
  for (const auto& c : declined) EXPECT_EQ(c.event.is_declined_by(c.address), c.declined) << c.what;
}

TEST(CalendarRecords, Span) {
  // The zone only matters for dates without a time; a timed value carries its own offset.
  const auto& zone = korvelith_agent_testing::berlin();
  auto event = [](std::optional<EventTime> start, std::optional<EventTime> end) {
    Event e;
    e.id = "e";
    e.start = std::move(start);
    e.end = std::move(end);
    return e;
  };
  // Builds the timed form, with only date_time set. The text is not checked here, so cases can
  // pass unreadable values such as "soon".
  auto timed = [](const char* t) { return EventTime{t, std::nullopt, std::nullopt}; };
  auto dated = [](const char* d) { return EventTime{std::nullopt, d, std::nullopt}; };
  using Span = std::optional<std::pair<kclock::Instant, kclock::Instant>>;
  auto span = [&](kclock::Instant a, kclock::Instant b) { return Span{{a, b}}; };
  // Named after the 10:00 in the event text. At +02:00 that is 08:00Z, although Berlin itself is
  // at +01:00 on that day, so using the zone instead of the written offset would be an hour out.
  const auto ten = utc("2026-03-01T08:00:00Z");
  struct Case {
    const char* what;
    Event event;
    Span span;
  };
  // An unusable start gives no span at all, while an unusable, missing or earlier end falls back
  // to the start and gives a span of zero length. A date_time wins over a date beside it even when
  // it cannot be read. Dates become local midnights in the zone: on 29 March that is 23:00Z the
  // day before to 22:00Z, 23 hours, and on 25 October 22:00Z the day before to 23:00Z, 25 hours.
  // Adding a fixed 24 hours would be wrong on both days.
  const std::vector<Case> cases = {
      {"10:00 at +02:00", event(timed("2026-03-01T10:00:00+02:00"), timed("2026-03-01T11:00:00+02:00")),
       span(ten, ten + 1h)},
      {"no end", event(timed("2026-03-01T10:00:00+02:00"), std::nullopt), span(ten, ten)},
      {"unreadable end", event(timed("2026-03-01T10:00:00+02:00"), timed("soon")), span(ten, ten)},
      {"empty end", event(timed("2026-03-01T10:00:00+02:00"), EventTime{}), span(ten, ten)},
      {"end before start", event(timed("2026-03-01T10:00:00+02:00"), timed("2026-03-01T07:00:00Z")), span(ten, ten)},
      {"end without offset", event(timed("2026-03-01T10:00:00+02:00"), timed("2026-03-01T11:00:00")), span(ten, ten)},
      {"start without offset", event(timed("2026-03-01T10:00:00"), timed("2026-03-01T11:00:00Z")), std::nullopt},
      {"bad date_time beside a date", event(EventTime{"x", "2026-03-01", std::nullopt}, std::nullopt), std::nullopt},
      {"empty start", event(EventTime{}, timed("2026-03-01T11:00:00Z")), std::nullopt},
      {"no start", event(std::nullopt, timed("2026-03-01T11:00:00Z")), std::nullopt},
      {"all day", event(dated("2026-03-01"), dated("2026-03-02")),
       span(utc("2026-02-28T23:00:00Z"), utc("2026-03-01T23:00:00Z"))},
      {"23-hour day", event(dated("2026-03-29"), dated("2026-03-30")),
       span(utc("2026-03-28T23:00:00Z"), utc("2026-03-29T22:00:00Z"))},
      {"25-hour day", event(dated("2026-10-25"), dated("2026-10-26")),
       span(utc("2026-10-24T22:00:00Z"), utc("2026-10-25T23:00:00Z"))},
      {"bad date", event(dated("2026-02-30"), std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.span(zone), c.span) << c.what;

  // Where local midnight is skipped the date has no instant; where it repeats, the earlier.
  const auto& havana = *kclock::Zone::named("America/Havana");  // clocks go from 00:00 to 01:00 in March
  EXPECT_EQ(event(dated("2026-03-08"), std::nullopt).span(havana), std::nullopt);
  // Here the start is a plain instant and only the end falls on the skipped midnight, so the end
  // rule applies and the span survives.
  const auto ended = event(timed("2026-03-07T12:00:00Z"), dated("2026-03-08")).span(havana);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second, ended->first) << "a skipped midnight as the end is the start";
  const auto repeated = event(dated("2026-11-01"), std::nullopt).span(havana);  // 01:00 back to 00:00
  ASSERT_TRUE(repeated);
  // Midnight comes twice that day, first at UTC-4, which is 04:00Z, and again at UTC-5, which is
  // 05:00Z.
  EXPECT_EQ(repeated->first, utc("2026-11-01T04:00:00Z"));
}

TEST(CalendarRecords, ApiEventIntoEvent) {
  // Reads one API item and converts it for the calendar "cal@x". The raw record is moved into
  // into_event, so it is not used afterwards. A failed read is reported and an empty record
  // converted in its place.
  auto convert = [](std::string_view item) {
    auto raw = decode::from_bytes<calendar::RawEvent>(item);
    EXPECT_TRUE(raw) << item << ": " << (raw ? "" : raw.error().text());
    return std::move(raw).value_or(calendar::RawEvent{}).into_event("cal@x");
  };
  Event cancelled = convert(R"({"id":"e1","status":"cancelled"})");
  // An item with only an id and a status must convert, since the API can send deleted events that
  // bare. Comparing whole events shows that nothing else was filled in.
  Event expected;
  expected.id = "e1";
  expected.calendar_id = "cal@x";
  expected.status = "cancelled";
  EXPECT_EQ(cancelled, expected);

  // An API item and the all_day value it must lead to.
  struct AllDay {
    const char* item;
    bool all_day;
  };
  // all_day is true only when the start has a date and no dateTime. The end has no say, as the
  // last item shows, and a null date counts as absent.
  for (const auto& c : std::vector<AllDay>{
           {R"({"id":"e","start":{"date":"2026-03-01"}})", true},
           {R"({"id":"e","start":{"date":"2026-03-01","dateTime":"2026-03-01T10:00:00Z"}})", false},
           {R"({"id":"e"})", false},
           {R"({"id":"e","start":null})", false},
           {R"({"id":"e","start":{}})", false},
           {R"({"id":"e","start":{"date":null}})", false},
           {R"({"id":"e","start":{"date":"2026-03-01"},"end":{"dateTime":"2026-03-01T10:00:00Z"}})", true},
       })
    EXPECT_EQ(convert(c.item).all_day, c.all_day) << c.item;
  EXPECT_TRUE(convert(R"({"id":"e","start":{}})").start) << "an empty start is a start";

  // The first attendee has no email and is known only by "self"; the other two are identical. The
  // creator holds a "self" of the wrong type, which must do no harm because that key is not read
  // at all.
  Event people = convert(
      R"({"id":"e","attendees":[{"self":true,"responseStatus":"declined"},{"email":"b@x","displayName":"B"},)"
      R"({"email":"b@x","displayName":"B"}],"organizer":{},"recurrence":["RRULE:FREQ=DAILY;COUNT=2"],)"
      R"("iCalUID":"uid-1","hangoutLink":"https://meet.example/x","htmlLink":"https://cal.example/e",)"
      R"("recurringEventId":"r","updated":"2026-01-01T00:00:00Z","created":"2025-12-31T00:00:00Z","Status":"x",)"
      R"("kind":"calendar#event","creator":{"email":"c@x","self":"not read"}})");
  ASSERT_EQ(people.attendees.size(), 3u);
  // The fields are email, display_name, response_status, organizer, optional and self_, so the
  // API's "self" ends up in the last one.
  EXPECT_EQ(people.attendees[0], (Attendee{std::nullopt, std::nullopt, "declined", std::nullopt, std::nullopt, true}));
  // Repeated attendees are kept as they came; nothing is merged.
  EXPECT_EQ(people.attendees[1], people.attendees[2]);
  // An empty object gives an organizer with nothing set, whereas null, tested below, gives no
  // organizer.
  EXPECT_EQ(people.organizer, calendar::Organizer{});
  EXPECT_EQ(people.recurrence, std::vector<std::string>{"RRULE:FREQ=DAILY;COUNT=2"});
  EXPECT_EQ(people.ical_uid, "uid-1");
  EXPECT_EQ(people.hangout_link, "https://meet.example/x");
  EXPECT_EQ(people.html_link, "https://cal.example/e");
  EXPECT_EQ(people.recurring_event_id, "r");
  EXPECT_EQ(people.status, std::nullopt) << "a key in another case is unknown";
  // The conversion puts the API's links into html_link and hangout_link and leaves url unset.
  EXPECT_EQ(people.url, std::nullopt);
  // The API record takes a null attendee list as empty, while the local Event record refuses it,
  // as ReadingRules shows.
  for (const char* empty : {R"({"id":"e","attendees":null,"organizer":null})", R"({"id":"e","attendees":[]})"}) {
    Event e = convert(empty);
    EXPECT_TRUE(e.attendees.empty());
    EXPECT_FALSE(e.organizer);
  }

  // One bad item fails the page it stands in.
  using Items = std::vector<calendar::RawEvent>;
  // A whole page of items and a part of the fault that must come back for it.
  struct Bad {
    const char* page;
    const char* fault;
  };
  // The index in the fault says which item was bad, counted from zero. A missing or duplicate key
  // is reported at the item, as in "[2]: missing field", and a value of the wrong type at its own
  // path, as in "[0].recurrence[0]". Paths use the API spelling, so "self" has no underscore here.
  for (const auto& c : std::vector<Bad>{
           {R"([{"id":"a"},{"id":"b"},{"summary":"no id"}])", "[2]: missing field `id`"},
           {R"([{"id":1}])", "[0].id: invalid type: integer `1`"},
           {R"([{"id":"a","summary":"x","summary":"y"}])", "[0]: duplicate field `summary`"},
           {R"([{"id":"a","attendees":[{"self":"yes"}]}])", "[0].attendees[0].self: invalid type"},
           {R"([{"id":"a"},null])", "[1]: invalid type: null, expected struct RawEvent"},
           {R"([{"id":"a","attendees":[null]}])", "expected struct RawAttendee"},
           {R"([{"id":"a","recurrence":[1]}])", "[0].recurrence[0]: invalid type"},
           {R"([{"id":"a","start":"x"}])", "expected struct RawTime"},
           {R"([{"id":"a","organizer":true}])", "expected struct RawOrganizer"},
       }) {
    auto read = decode::from_bytes<Items>(c.page);
    ASSERT_FALSE(read) << c.page;
    EXPECT_NE(read.error().text().find(c.fault), std::string::npos) << c.page << " gave " << read.error().text();
  }
  // Two items with the same id are both kept, so reading a page does not remove duplicates.
  auto twins = decode::from_bytes<Items>(R"([{"id":"a"},{"id":"a"}])");
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->size(), 2u);
}
