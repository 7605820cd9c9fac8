// The tracking checks: how the services' answers are read (flights, parcels, tracked
// orders), and whole checks against the HTTPS stand-in of both services: what is sent,
// what a refusal, a redirect, a closed port, an untrusted certificate or a stall gives,
// and that the owner's key shows up nowhere but in its one header.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "korvelith_agent/organizer/tracking.hpp"
#include "korvelith_agent_testing/local_zone.hpp"
#include "korvelith_testing/testing.hpp"
#include "tracking_standin/tracking_standin.hpp"

namespace {

using namespace korvelith_agent;
using organizer::Date;
using organizer::Item;
using organizer::ItemKind;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using tracking::Json;
using tracking_standin::json_answer;
using SJson = tracking_standin::Json;

clock::LocalTime at(std::string_view text) { return *clock::parse_rfc3339(text); }
Date date(std::string_view text) { return *Date::parse(text); }

// Departure is two hours before the usual "now". A landing at 11:00 UTC is therefore plausible,
// while one at 12:10 still lies in the future.
const clock::LocalTime kDeparture = at("2026-03-10T10:00:00Z");
const clock::LocalTime kNow = at("2026-03-10T12:00:00Z");

// The destination is in lower case on purpose: the answers spell it LHR, so a match shows that
// case is ignored. The notes reappear as the last line of the landing notice.
Item flight_item(std::optional<std::string> provider_id = std::nullopt) {
  Item it;
  it.id = "item-f";
  it.watch = {ItemKind::Flight{"BA117", kDeparture, "lhr"}};
  it.created_at = kDeparture.plus(-hours(72));
  it.provider_id = std::move(provider_id);
  it.notes = "Pick up Ann";
  return it;
}
// Created 24 hours before kNow, so the 30-day limit of a package falls 29 days after kNow. The two
// away dates are optional and decide whether a delivery estimate is worth a notice.
Item package_item(std::string tracking_id = "pkg1", std::optional<Date> away_from = std::nullopt,
                  std::optional<Date> away_until = std::nullopt) {
  Item it;
  it.id = "item-p";
  it.watch = {ItemKind::Package{std::move(tracking_id), away_from, away_until}};
  it.created_at = kNow.plus(-hours(24));
  return it;
}
// The window starts ten days after kNow, so a check at kNow finds the stage "waiting". A provider
// id stands for an order already registered; without one, the tracking number is what can be
// registered.
Item order_item(std::optional<std::string> provider_id, std::optional<organizer::Tracking> tracking = std::nullopt) {
  ItemKind::Order o;
  o.merchant = "Acme";
  o.expected_from = date("2026-03-20");
  o.expected_until = date("2026-03-22");
  o.tracking = std::move(tracking);
  o.track_wanted = true;
  o.account = "ann@example.com";
  o.message_id = "m1";
  o.thread_id = "t1";
  Item it;
  it.id = "item-o";
  it.watch = {o};
  it.created_at = kNow.plus(-hours(24));
  it.provider_id = std::move(provider_id);
  return it;
}

Json a_flight(std::string id, std::string scheduled_out) {
  return Json{{"fa_flight_id", std::move(id)},
              {"destination", {{"code", "EGLL"}, {"code_iata", "LHR"}, {"code_icao", "EGLL"}}},
              {"scheduled_out", std::move(scheduled_out)}};
}

// ---- reading the answers ----

TEST(TrackingAnswers, FlightsMatchByRouteAndTimeOnceAndThenById) {
  run_fixture::LocalZone utc("UTC");
  const auto departs = kDeparture.rfc3339();
  // 12:00:59 is 2 h 0 min 59 s after the departure and still matches, while the first case below,
  // two seconds later in effect at 12:01:00, does not. The limit behaves like two hours counted in
  // whole minutes.
  auto ok = tracking::flight(Json{{"flights", {a_flight("F1", "2026-03-10T12:00:59Z")}}}, flight_item(), kNow);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->provider_id, "F1");
  EXPECT_EQ(ok->status, "Waiting for confirmed landing");
  EXPECT_EQ(ok->fingerprint, "flying");
  EXPECT_FALSE(ok->next_check);

  const std::string no_match =
      "No unique flight match. Check the flight number, scheduled departure time, and destination.";
  struct Case {
    const char* what;
    Json response;
    std::optional<std::string> provider_id;
    std::string error;
  };
  // Without an id the match has to be unique. Two flights in range fail, and so does a single one
  // when the answer links to a further page, since another match could be there. The landing cases
  // carry the id and reach the time check; the future landing is also marked cancelled, which
  // shows that the time is checked before the cancellation.
  const Case cases[] = {
      {"2 h 1 min away", Json{{"flights", {a_flight("F1", "2026-03-10T12:01:00Z")}}}, std::nullopt, no_match},
      {"two to the same airport", Json{{"flights", {a_flight("F1", departs), a_flight("F2", "2026-03-10T11:00:00Z")}}},
       std::nullopt, no_match},
      {"a further page", Json{{"flights", {a_flight("F1", departs)}}, {"links", {{"next", "/more"}}}}, std::nullopt,
       no_match},
      {"no list", Json{{"flights", "none"}}, std::nullopt, "Flight provider returned no flight list"},
      {"no id", Json{{"flights", {a_flight("", departs)}}}, std::nullopt, "Flight has no stable identifier"},
      {"landing in ten minutes",
       Json{{"flights", {Json{{"fa_flight_id", "F1"}, {"actual_on", "2026-03-10T12:10:00Z"}, {"cancelled", true}}}}},
       "F1", "Provider returned an inconsistent landing time"},
      {"landing before departure", Json{{"flights", {Json{{"fa_flight_id", "F1"}, {"actual_on", "2026-03-10T07:59:59Z"}}}}},
       "F1", "Provider returned an inconsistent landing time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = tracking::flight(c.response, flight_item(c.provider_id), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // With the id known, a further page does not matter.
  EXPECT_TRUE(tracking::flight(Json{{"flights", {Json{{"fa_flight_id", "F1"}}}}, {"links", {{"next", "/more"}}}},
                               flight_item("F1"), kNow));
  // The kind of the item is checked even with a valid, empty flight list, so the error speaks of
  // the item and not of a missing match.
  EXPECT_EQ(tracking::flight(Json{{"flights", Json::array()}}, package_item(), kNow).error(), "Not a flight");
}

TEST(TrackingAnswers, FlightOutcomesLandedCancelledDivertedAndEstimated) {
  // The zone makes the conversion visible: landing times arrive in UTC and are shown locally, so
  // 11:00 UTC becomes 16:30 at +05:30.
  run_fixture::LocalZone kolkata("Asia/Kolkata");
  // Builds an answer with one flight of id F1 and lays the given fields over it. The items in this
  // test already hold that id, so route and departure time need not match.
  auto with = [](Json fields) {
    Json f = {{"fa_flight_id", "F1"}};
    f.update(fields);
    return Json{{"flights", {f}}};
  };
  // A cancellation wins over a landing time reported in the same record.
  auto both = tracking::flight(with({{"cancelled", true}, {"actual_on", "2026-03-10T11:00:00Z"}}), flight_item("F1"), kNow);
  EXPECT_EQ(both->status, "Cancelled");
  EXPECT_EQ(both->notice, "Your flight was cancelled. The landing reminder has stopped.");
  EXPECT_TRUE(both->finished);

  auto landed = tracking::flight(with({{"diverted", true}, {"actual_on", "2026-03-10T11:00:00Z"}}), flight_item("F1"), kNow);
  EXPECT_EQ(landed->status, "Landed at 2026-03-10T16:30:00+05:30 (diverted)");
  // For a landing the fingerprint is the status text itself, so a different landing time would
  // give a different fingerprint.
  EXPECT_EQ(landed->fingerprint, landed->status);
  EXPECT_EQ(landed->notice, "FlightAware reports: Landed at 2026-03-10T16:30:00+05:30 (diverted).\nPick up Ann");
  EXPECT_TRUE(landed->finished);
  Item quiet = flight_item("F1");
  quiet.notes.clear();
  // With empty notes the notice still ends in the line break that would have come before them.
  EXPECT_TRUE(tracking::flight(with({{"actual_on", "2026-03-10T11:00:00Z"}}), quiet, kNow)->notice->ends_with(".\n"));

  // A diversion without a landing time does not end the watch. It has its own fingerprint,
  // different from "flying", so the change of state can be told apart.
  auto diverted = tracking::flight(with({{"diverted", true}}), flight_item("F1"), kNow);
  EXPECT_EQ(diverted->fingerprint, "diverted");
  EXPECT_EQ(diverted->notice, "Your flight was diverted. The landing watch is still active.");
  EXPECT_FALSE(diverted->finished);

  // An estimate that cannot be read is passed over and the scheduled landing takes its place:
  // 13:00 UTC is shown as 18:30 at +05:30, under the same "Estimated landing" wording.
  auto estimated = tracking::flight(with({{"estimated_on", "nonsense"}, {"scheduled_on", "2026-03-10T13:00:00Z"}}),
                                    flight_item("F1"), kNow);
  EXPECT_EQ(estimated->status, "Estimated landing 2026-03-10T18:30:00+05:30");
  EXPECT_EQ(estimated->fingerprint, "flying");
  EXPECT_FALSE(estimated->notice);
}

TEST(TrackingAnswers, ParcelRecordsTheirDatesTagsAndAwayDays) {
  // The record is placed either under data.tracking or directly in data, as both shapes have to be
  // read. An argument of {} arrives as a null value, which must not be merged, so the basic record
  // is then left as it is.
  auto record = [](Json fields, bool nested = true) {
    Json r = {{"id", "pkg1"}, {"tag", "InTransit"}};
    if (!fields.is_null()) r.update(fields);
    return nested ? Json{{"data", {{"tracking", r}}}} : Json{{"data", r}};
  };
  auto window = Json{{"latest_estimated_delivery", {{"datetime_min", "2026-03-01"}, {"datetime_max", "2026-03-03"}}}};
  auto s = tracking::shipment(record(window), "pkg1", std::nullopt);
  EXPECT_EQ(s->text, "In transit \u00b7 estimated 2026-03-01\u20132026-03-03");
  // A full timestamp is cut to its date. With a single day the text shows that day once instead of
  // a range.
  auto flat = tracking::shipment(record({{"latest_estimated_delivery", {{"datetime", "2026-03-01T10:00:00Z"}}}}, false),
                                 "pkg1", std::nullopt);
  EXPECT_EQ(flat->from, date("2026-03-01"));
  EXPECT_EQ(flat->text, "In transit \u00b7 estimated 2026-03-01");
  // "2026-3-1" lacks the padded digits and is no date, so the courier's own estimate is used.
  // There the first ten characters form a valid date and the character after them is ignored.
  auto bad_date = tracking::shipment(record({{"latest_estimated_delivery", {{"datetime", "2026-3-1"}}},
                                             {"courier_estimated_delivery_date", {{"estimated_delivery_date", "2026-03-05é"}}}}),
                                     "pkg1", std::nullopt);
  EXPECT_EQ(bad_date->from, date("2026-03-05"));
  // The accented letter takes two bytes in UTF-8 and starts at the tenth, so a cut after ten bytes
  // falls in its middle. The result has to be no date, not a failure.
  EXPECT_FALSE(tracking::shipment(record({{"latest_estimated_delivery", {{"datetime", "2026-03-0\u00e9"}}}}), "pkg1",
                                  std::nullopt)
                   ->from);

  // The id in the answer is compared with the requested one, so a record of another package is
  // refused before its status is used.
  EXPECT_EQ(tracking::shipment(record({}), "pkg2", std::nullopt).error(),
            "Tracking response did not match the requested package");
  // A tag that is not text and a tag that is text but not known give different errors; neither is
  // shown to the owner as a status.
  EXPECT_EQ(tracking::shipment(record({{"tag", 3}}), "pkg1", std::nullopt).error(), "Package status is unavailable");
  EXPECT_EQ(tracking::shipment(record({{"tag", "InfoPending"}}), "pkg1", std::nullopt).error(),
            "Package provider returned an unknown status");

  // The estimate, 1 to 3 March, overlaps the away days, 2 to 10 March. That adds the suffix to the
  // status, sets the last field of the fingerprint to true and causes the notice; the same parcel
  // without away days has none.
  auto away = tracking::package(record(window), package_item("pkg1", date("2026-03-02"), date("2026-03-10")));
  EXPECT_EQ(away->status, "In transit \u00b7 estimated 2026-03-01\u20132026-03-03 \u00b7 may arrive while you\u2019re away");
  EXPECT_EQ(away->notice, "AfterShip reports: " + away->status + ".");
  EXPECT_EQ(away->fingerprint, "InTransit|Some(2026-03-01)|Some(2026-03-03)|true");
  EXPECT_FALSE(tracking::package(record(window), package_item("pkg1"))->notice);

  // The dates still overlap, but a delivered parcel can no longer arrive during the absence. The
  // flag goes back to false, the suffix disappears and the notice reports the delivery.
  auto delivered = window;
  delivered["tag"] = "Delivered";
  auto done = tracking::package(record(delivered), package_item("pkg1", date("2026-03-02"), date("2026-03-10")));
  EXPECT_TRUE(done->finished);
  EXPECT_EQ(done->fingerprint, "Delivered|Some(2026-03-01)|Some(2026-03-03)|false");
  EXPECT_EQ(done->notice, "AfterShip reports: Delivered \u00b7 estimated 2026-03-01\u20132026-03-03.");
}

TEST(TrackingAnswers, TrackedOrdersNoticeEstimateAndStageChangesOnce) {
  run_fixture::LocalZone utc("UTC");
  // Without a day the record has no estimate at all, which the fingerprint then shows as None in
  // both date fields.
  auto answer = [](std::optional<std::string> day) {
    Json r = {{"id", "as1"}, {"tag", "InTransit"}};
    if (day) r["latest_estimated_delivery"] = {{"datetime", *day}};
    return Json{{"data", {{"tracking", r}}}};
  };
  // The stored fingerprint is the memory of the previous check. order_tracked compares with it to
  // decide whether the estimate or the stage has changed.
  auto with_fingerprint = [](std::string fp) {
    Item it = order_item("as1");
    it.fingerprint = std::move(fp);
    return it;
  };
  // This is the day before the order's own window, which starts on 2026-03-20. The service gives
  // no estimate here, so the stage is worked out from the order's dates.
  const auto tomorrow_now = at("2026-03-19T12:00:00Z");
  // Just registered: the stage's reminder, never an estimate change.
  auto first = tracking::order_tracked(answer(std::nullopt), with_fingerprint("registered"), tomorrow_now);
  // The fields are the tag, the two ends of the service's estimate, a flag and the stage. The
  // dates are None although the order has its own window, because they hold the service's estimate
  // alone.
  EXPECT_EQ(first->fingerprint, "InTransit|None|None|false|tomorrow");
  EXPECT_EQ(first->notice, "Acme: arriving tomorrow (2026-03-20\u20132026-03-22)");
  // On the day before the window the next check comes after one hour, while inside the window no
  // time is given.
  EXPECT_EQ(first->next_check->instant, tomorrow_now.instant + hours(1));
  EXPECT_FALSE(first->provider_id);
  // The same stage again: nothing.
  EXPECT_FALSE(tracking::order_tracked(answer(std::nullopt), with_fingerprint(first->fingerprint), tomorrow_now)->notice);
  // A first estimate after none is not a change.
  EXPECT_FALSE(tracking::order_tracked(answer("2026-03-20"), with_fingerprint("InTransit|None|None|false|waiting"),
                                       at("2026-03-18T12:00:00Z"))
                   ->notice);
  // The earlier date in the notice is read back from the stored fingerprint, 2026-03-01, and the
  // new one from the answer. Changing the layout of the fingerprint would therefore break this
  // comparison for items already stored.
  auto moved = tracking::order_tracked(answer("2026-03-04"),
                                       with_fingerprint("InTransit|Some(2026-03-01)|Some(2026-03-01)|false|window"),
                                       at("2026-03-01T12:00:00Z"));
  EXPECT_EQ(moved->notice, "Acme: delivery estimate changed to 2026-03-04 (was 2026-03-01)");
  // Inside the window the default interval applies.
  EXPECT_FALSE(tracking::order_tracked(answer(std::nullopt), with_fingerprint(""), at("2026-03-21T12:00:00Z"))->next_check);

  EXPECT_EQ(tracking::order_tracked(answer(std::nullopt), order_item(std::nullopt), kNow).error(),
            "Order has no tracking id");
  EXPECT_EQ(tracking::order_tracked(answer(std::nullopt), package_item(), kNow).error(), "Not an order");
  EXPECT_TRUE(tracking::tag_actionable("OutForDelivery"));
  EXPECT_FALSE(tracking::tag_actionable("InTransit"));
}

// ---- whole checks against the stand-in ----

class TrackingCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets->set("tracking-flightaware", korvelith_core::SecretString(kFaKey)));
    ASSERT_TRUE(secrets->set("tracking-aftership", korvelith_core::SecretString(kAsKey)));
    auto org = organizer::Organizer::open(dir / "inbox.json", secrets);
    ASSERT_TRUE(org) << org.error();
    store = *org;
    standin.write_ca(dir / "ca.pem");
    standin.expect_keys(kAsKey, kFaKey);
    client = tracking::Client::from_environment();
    client.aftership_base = standin.aftership_base();
    client.flightaware_base = standin.flightaware_base();
    client.options.ca_file = dir / "ca.pem";
  }
  // Runs a check to its end and keeps its visible text, whether result or error, so that tests can
  // search all of it for a key afterwards.
  organizer::CheckOutcome run(const Item& item, clock::LocalTime now = kNow) {
    auto outcome = korvelith_core::rt::block_on(tracking::check(client, store, item, now));
    texts.push_back(outcome ? outcome->status + "|" + outcome->fingerprint + "|" + outcome->notice.value_or("") + "|" +
                                  outcome->provider_id.value_or("")
                            : outcome.error());
    return outcome;
  }
  std::vector<tracking_standin::Seen> seen() const { return standin.requests(); }
  // Clears the stand-in's log once its requests have been checked.
  void clear() {
    // The headers are checked before the log is emptied. TearDown sees just the requests still in
    // the log, so the ones removed here would otherwise go unchecked.
    expect_only_service_headers();
    standin.clear_requests();
  }
  void TearDown() override { expect_only_service_headers(); }

  // Each request carries the one key header of its own service, Content-Type only on a
  // POST, and otherwise only what HTTP itself needs: nothing of the app's own.
  void expect_only_service_headers() const {
    // Header names do not depend on case. The characters are taken as unsigned because
    // std::tolower is undefined for negative values other than EOF.
    auto same = [](std::string_view a, std::string_view b) {
      return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    };
    for (const auto& r : seen()) {
      SCOPED_TRACE(r.method + " " + r.target);
      // The path tells which service was addressed. The other service's key header is not counted
      // here and falls through to the last branch, where it fails the test like any unexpected
      // header.
      const std::string key = r.path.starts_with(tracking_standin::kFlightawarePath) ? "x-apikey" : "as-api-key";
      int keys = 0, hosts = 0, types = 0;
      for (const auto& [name, value] : r.headers) {
        if (same(name, key)) ++keys;
        else if (same(name, "Host")) ++hosts;
        else if (same(name, "Content-Type")) ++types;
        else EXPECT_TRUE(same(name, "Accept") || (r.method == "POST" && same(name, "Content-Length")))
            << "header " << name << ": " << value;
      }
      EXPECT_EQ(keys, 1);
      EXPECT_EQ(hosts, 1);
      EXPECT_EQ(types, r.method == "POST" ? 1 : 0);
    }
  }

  static constexpr const char* kFaKey = "fa-secret-key-7731";
  static constexpr const char* kAsKey = "as-secret-key-9902";
  korvelith_testing::TempDir dir;
  std::shared_ptr<host::MemorySecretStore> secrets = std::make_shared<host::MemorySecretStore>();
  std::shared_ptr<organizer::Organizer> store;
  tracking_standin::TrackingStandin standin;
  tracking::Client client;
  std::vector<std::string> texts;  // every text a check produced
};

TEST_F(TrackingCheck, AFlightIsSearchedByRouteAndTimeThenFetchedById) {
  ::testing::internal::CaptureStderr();
  {
    run_fixture::LocalZone kolkata("Asia/Kolkata");
    // The id in this answer contains a slash on purpose: fetching by it later shows that it is
    // escaped into one path segment.
    standin.script("GET", "/aeroapi/flights/BA117",
                   json_answer(200, SJson{{"flights", {SJson{{"fa_flight_id", "BA117-1/x"},
                                                             {"destination", {{"code_iata", "LHR"}}},
                                                             {"scheduled_out", "2026-03-10T10:00:00Z"}}}}}));
    auto first = run(flight_item());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->provider_id, "BA117-1/x");
  }
  {
    run_fixture::LocalZone utc("UTC");
    // The slash of the stored id has to arrive as %2F. Left as it is, it would split the id into
    // two segments and this script would not match.
    standin.script("GET", "/aeroapi/flights/BA117-1%2Fx",
                   json_answer(200, SJson{{"flights", {SJson{{"fa_flight_id", "BA117-1/x"}}}}}));
    EXPECT_TRUE(run(flight_item("BA117-1/x")));
    // The same search again, now in UTC. Its result does not matter here; its query is compared
    // with the first one below.
    run(flight_item());
  }
  // The capture covers all three checks, so the key can be searched for in whatever they wrote to
  // stderr.
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/aeroapi/flights/BA117");
  using Q = std::vector<std::pair<std::string, std::string>>;
  // The search runs from 12 hours before to 12 hours after departure, written with the local
  // offset. 10:00 UTC less 12 hours is 22:00 UTC the day before, which is 03:30 at +05:30.
  EXPECT_EQ(requests[0].query, (Q{{"start", "2026-03-10T03:30:00+05:30"}, {"end", "2026-03-11T03:30:00+05:30"},
                                  {"max_pages", "1"}}));
  EXPECT_EQ(requests[1].path, "/aeroapi/flights/BA117-1%2Fx");
  EXPECT_EQ(requests[1].query, (Q{{"ident_type", "fa_flight_id"}}));
  // The same two instants as in the first search, written at +00:00: the zone changes the text but
  // not the range.
  EXPECT_EQ(requests[2].query, (Q{{"start", "2026-03-09T22:00:00+00:00"}, {"end", "2026-03-10T22:00:00+00:00"},
                                  {"max_pages", "1"}}));
  for (const auto& r : requests) {
    int keys = 0;
    for (const auto& [name, value] : r.headers) {
      if (name == "x-apikey") {
        ++keys;
        EXPECT_EQ(value, kFaKey);
      }
      EXPECT_NE(name, "as-api-key");
      EXPECT_NE(name, "User-Agent");
    }
    EXPECT_EQ(keys, 1);
  }
  for (const auto& t : texts) EXPECT_EQ(t.find(kFaKey), std::string::npos) << t;
  EXPECT_EQ(log.find(kFaKey), std::string::npos);
}

TEST_F(TrackingCheck, AgeLimitsEndWatchesWithoutARequestOrAKey) {
  // With the key removed, a check that got as far as reading it would fail with the "Connect"
  // error. The expiry results therefore show that the age is looked at first.
  ASSERT_TRUE(store->set_key("flightaware", ""));
  // The age of a flight counts from its departure, not from the creation of the item, which lies
  // 72 hours earlier and would already be over the limit.
  auto late = run(flight_item(), kDeparture.plus(hours(48) + seconds(1)));
  EXPECT_EQ(late->status, "Flight watch expired after 48 hours. Review the flight manually.");
  EXPECT_EQ(late->notice, late->status);
  EXPECT_EQ(late->fingerprint, "expired");
  EXPECT_TRUE(late->finished);
  // At exactly 48 hours the flight is still asked about: here the key is missing.
  EXPECT_EQ(run(flight_item(), kDeparture.plus(hours(48))).error(), "Connect flightaware in tracking settings first");
  // Created 24 hours before kNow, so 29 days and one second later the age is 30 days and one
  // second. The order below reaches 60 days and one second in the same way.
  EXPECT_EQ(run(package_item(), kNow.plus(hours(24 * 29) + seconds(1))).value().status,
            "Package watch expired after 30 days. Review the shipment manually.");
  EXPECT_EQ(run(order_item("as1"), kNow.plus(hours(24 * 59) + seconds(1))).value().status,
            "Order watch expired after 60 days. Review the shipment manually.");
  // A commitment is an item with nothing to track. It gives an error, while an expired watch gives
  // a finished result.
  Item note;
  note.watch = {ItemKind::Commitment{}};
  EXPECT_EQ(run(note).error(), "Not a tracking watch");
  EXPECT_TRUE(seen().empty());
}

TEST_F(TrackingCheck, AnOrderIsRegisteredWithItsCarrierOrFollowedByItsDates) {
  const std::string url = "/tracking/2026-07/trackings";
  standin.script("POST", url, json_answer(201, SJson{{"data", {{"tracking", {{"id", "as-new"}}}}}}));
  auto registered = run(order_item(std::nullopt, organizer::Tracking{"ups", "1Z999"}));
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->status, "Tracking registered with AfterShip");
  EXPECT_EQ(registered->fingerprint, "registered");
  EXPECT_EQ(registered->provider_id, "as-new");
  // The next check is due at once: registering brings back an id but no delivery status, which
  // takes a further request.
  EXPECT_EQ(registered->next_check, kNow);
  EXPECT_FALSE(registered->notice);
  EXPECT_TRUE(run(order_item(std::nullopt, organizer::Tracking{std::nullopt, "1Z998"})));
  auto posts = seen();
  ASSERT_EQ(posts.size(), 2u);
  // The carrier is sent as the slug. When it is not known, the field is left out altogether, as
  // the second body shows, and not sent empty or null.
  EXPECT_EQ(Json::parse(posts[0].body), (Json{{"tracking_number", "1Z999"}, {"slug", "ups"}}));
  EXPECT_EQ(Json::parse(posts[1].body), (Json{{"tracking_number", "1Z998"}}));
  for (const auto& p : posts) {
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.header("as-api-key"), kAsKey);
    EXPECT_FALSE(p.header("x-apikey"));
  }

  // Three failures in a row: the dates, and no request.
  clear();
  // With the failure count at three, the order falls back to its own dates. The fingerprint then
  // starts with "schedule" and has the form that order_schedule produces.
  Item failing = order_item(std::nullopt, organizer::Tracking{"ups", "1Z999"});
  failing.failures = 3;
  EXPECT_EQ(run(failing)->fingerprint, "schedule|Some(2026-03-20)|Some(2026-03-22)|waiting");
  // Without a key the service is not configured: the dates too.
  ASSERT_TRUE(store->set_key("aftership", " "));
  // A key of blanks counts as no key. For an order this leads to its dates, unlike a flight, where
  // a missing key is an error, because an order can still be followed by its window.
  EXPECT_EQ(run(order_item(std::nullopt, organizer::Tracking{"ups", "1Z999"}))->fingerprint,
            "schedule|Some(2026-03-20)|Some(2026-03-22)|waiting");
  EXPECT_TRUE(seen().empty());
}

TEST_F(TrackingCheck, RegistrationRefusalsAndTheDuplicateLookup) {
  const std::string url = "/tracking/2026-07/trackings";
  const Item item = order_item(std::nullopt, organizer::Tracking{std::nullopt, "ABC123"});
  // A refusal with the code 4003 leads to a lookup by number, and the id found there is used as if
  // it had just been registered. The first entry has another number and is skipped; the second
  // matches although its letters differ in case.
  standin.script("POST", url, json_answer(400, SJson{{"meta", {{"code", 4003}, {"message", "exists"}}}}));
  standin.script("GET", url,
                 json_answer(200, SJson{{"data", {{"trackings", {SJson{{"tracking_number", "zzz"}, {"id", "no"}},
                                                                 SJson{{"tracking_number", "abc123"}, {"id", "as-old"}}}}}}}));
  EXPECT_EQ(run(item)->provider_id, "as-old");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].query, (std::vector<std::pair<std::string, std::string>>{{"tracking_numbers", "ABC123"}}));

  // The number matches but the entry has no id, so there is nothing to follow and the check fails.
  // This list sits at the top level of the answer instead of under data; both places are read.
  standin.script("GET", url, json_answer(200, SJson{{"trackings", {SJson{{"tracking_number", "ABC123"}}}}}));
  EXPECT_EQ(run(item).error(), "AfterShip reports the tracking exists but did not return it");

  const std::string long_message(300, 'm');
  struct Case {
    int status;
    SJson body;
    std::string error;
  };
  // The code must be the integer 4003 to start the lookup: 4001 and the floating-point 4003.0 are
  // plain refusals. A message from the service is cut to 160 characters, and without one the HTTP
  // status is named. A 201 with an empty id is still a failure, since later checks need the id.
  const Case cases[] = {
      {422, SJson{{"meta", {{"code", 4001}}}}, "AfterShip refused the tracking number (HTTP 422)"},
      {422, SJson{{"meta", {{"code", 4003.0}}}}, "AfterShip refused the tracking number (HTTP 422)"},
      {400, SJson{{"meta", {{"message", long_message}}}}, "AfterShip refused the tracking number: " + std::string(160, 'm')},
      {201, SJson{{"data", {{"id", ""}}}}, "AfterShip registered the tracking but returned no id"},
      {401, SJson::object(), "Tracking key was rejected; check credentials and plan access"},
      {429, SJson::object(), "Tracking provider rate limit reached; checks will back off"},
      {503, SJson::object(), "Tracking provider returned HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    standin.script("POST", url, json_answer(c.status, c.body));
    EXPECT_EQ(run(item).error(), c.error);
  }
  // The id is also found when the tracking object stands at the top level instead of under data.
  standin.script("POST", url, json_answer(201, SJson{{"tracking", {{"id", "as-2"}}}}));
  EXPECT_EQ(run(item)->provider_id, "as-2");
}

TEST_F(TrackingCheck, AKeyTheServiceDoesNotKnowIsRejected) {
  // Two of the addresses have good answers ready, so a rejection there has to come from the key
  // and not from a missing script.
  standin.script("GET", "/tracking/2026-07/trackings/pkg1",
                 json_answer(200, SJson{{"data", {{"id", "pkg1"}, {"tag", "Pending"}}}}));
  standin.script("GET", "/aeroapi/flights/BA117", json_answer(200, SJson{{"flights", SJson::array()}}));
  // The keys are swapped: each service receives one that is well formed but belongs to the other.
  ASSERT_TRUE(store->set_key("aftership", kFaKey));
  ASSERT_TRUE(store->set_key("flightaware", kAsKey));
  const std::string rejected = "Tracking key was rejected; check credentials and plan access";
  EXPECT_EQ(run(package_item()).error(), rejected);
  EXPECT_EQ(run(order_item(std::nullopt, organizer::Tracking{"ups", "1Z999"})).error(), rejected);
  EXPECT_EQ(run(flight_item()).error(), rejected);
  // Three checks make three requests, so a rejected key is neither tried again nor, for the order,
  // replaced by following its dates.
  EXPECT_EQ(seen().size(), 3u);
}

// The check is copied at the call: the task may be awaited after the tracker is replaced
// (set_tracker), the caller's item is gone and the caller no longer holds the store, whose
// keys the check reads on the blocking pool.
TEST_F(TrackingCheck, ACheckOutlivesItsTrackerTheCallersItemAndItsStore) {
  standin.script("GET", "/tracking/2026-07/trackings/pkg1",
                 json_answer(200, SJson{{"data", {{"id", "pkg1"}, {"tag", "InTransit"}}}}));
  auto tracker = std::make_shared<const tracking::Services>(client);
  auto item = std::make_unique<Item>(package_item());
  auto checking = tracker->check(store, *item, kNow, korvelith_core::CancelToken());
  tracker.reset();
  // The item is changed before it is destroyed. A check that still read the caller's item could
  // then show itself by a "Not a tracking watch" error, even if the freed memory happened to stay
  // readable.
  item->watch = {ItemKind::Commitment{}};
  item.reset();
  // The fixture gives up its own reference too, so the task needs one of its own to reach the
  // keys. TearDown does not use the store.
  store.reset();
  auto outcome = korvelith_core::rt::block_on(std::move(checking));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, "In transit");
}

TEST_F(TrackingCheck, HttpFailuresBodiesAndAddresses) {
  const std::string path = "/tracking/2026-07/trackings/pkg1";
  // Fills a valid answer with blanks up to an exact size. JSON allows them at the end, so the size
  // alone decides between success and failure.
  auto padded = [](size_t size) {
    std::string body = R"({"data":{"id":"pkg1","tag":"Pending"}})";
    body.resize(size, ' ');
    return tracking_standin::text_answer(200, body);
  };
  // The limit of 1,048,576 bytes is inclusive: a body of exactly that size is read, and one byte
  // more is refused.
  standin.script("GET", path, padded(1'048'576));
  EXPECT_TRUE(run(package_item()));
  standin.script("GET", path, padded(1'048'577));
  EXPECT_EQ(run(package_item()).error(), "Tracking response is too large");
  // 300 opened and closed lists are well-formed JSON, so the refusal comes from their depth. It
  // gives the same error as text that is no JSON at all.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  standin.script("GET", path, tracking_standin::text_answer(200, deep));
  EXPECT_EQ(run(package_item()).error(), "Tracking provider returned invalid JSON");
  standin.script("GET", path, tracking_standin::text_answer(200, "not json"));
  EXPECT_EQ(run(package_item()).error(), "Tracking provider returned invalid JSON");
  EXPECT_EQ(run(package_item("pkg-none")).error(), "Tracking not found; check the identifier and provider account");

  // A redirect is an answer, and its target hears nothing.
  auto moved = tracking_standin::text_answer(302, "{}");
  moved.location = standin.base() + "/elsewhere";
  standin.script("GET", path, moved);
  clear();
  EXPECT_EQ(run(package_item()).error(), "Tracking provider returned HTTP 302");
  ASSERT_EQ(seen().size(), 1u);

  // Ids made of dots stay one segment under the API's path.
  clear();
  // The outcome is ignored because the address is what matters. Sent as plain dots, the id could
  // be resolved as a step up and the request would leave the trackings path.
  run(package_item(".."));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/tracking/2026-07/trackings/%2E%2E");
  // The base already ends in a slash and the result has no double one. The space and the slash
  // inside the id are escaped, so it remains a single segment.
  EXPECT_EQ(tracking::join_url("https://h.example/aeroapi/flights/", {"a b/c"}).value(),
            "https://h.example/aeroapi/flights/a%20b%2Fc");

  // A base that is not https (or no URL at all) sends nothing, so the key never travels in the clear.
  clear();
  // One base is a valid address without TLS and the other cannot be parsed. Both are refused with
  // the same error for a package, a registration and a flight, before a connection is made.
  for (const char* base : {"http://127.0.0.1:1/tracking/2026-07", "not a url"}) {
    client.aftership_base = base;
    client.flightaware_base = base;
    EXPECT_EQ(run(package_item()).error(), "Bad tracking provider URL");
    EXPECT_EQ(run(order_item(std::nullopt, organizer::Tracking{std::nullopt, "1Z"})).error(), "Bad tracking provider URL");
    EXPECT_EQ(run(flight_item()).error(), "Bad tracking provider URL");
  }
  EXPECT_TRUE(seen().empty());
  // The texts cover every check run in this test, the failed ones included, so no error message
  // may quote a key.
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kAsKey), std::string::npos) << t;
    EXPECT_EQ(t.find(kFaKey), std::string::npos) << t;
  }
}

TEST_F(TrackingCheck, UnreachableServicesAndTheTimeLimit) {
  const std::string path = "/tracking/2026-07/trackings/pkg1";
  // A good answer is ready, so the failures that follow come from the connection and not from the
  // content.
  standin.script("GET", path, json_answer(200, SJson{{"data", {{"id", "pkg1"}, {"tag", "Pending"}}}}));
  {
    tracking::Client untrusted = client;
    untrusted.options.ca_file.reset();
    std::swap(client, untrusted);
    EXPECT_EQ(run(package_item()).error(), "Tracking provider could not be reached");
    std::swap(client, untrusted);
  }
  {
    tracking::Client closed = client;
    // The port is one reported as free, so nothing is expected to listen there and the connection
    // is refused. The owner sees the same text as for the untrusted certificate.
    closed.aftership_base = "https://127.0.0.1:" + std::to_string(korvelith_testing::free_port()) + "/tracking/2026-07";
    std::swap(client, closed);
    EXPECT_EQ(run(package_item()).error(), "Tracking provider could not be reached");
    std::swap(client, closed);
  }
  tracking_standin::Answer slow = json_answer(200, SJson{{"data", {{"id", "pkg1"}, {"tag", "Pending"}}}});
  // The answer would come after 20 seconds and the client gives up after 300 milliseconds. The
  // bound of 10 seconds below leaves room for a slow machine and still tells the two apart.
  slow.delay = std::chrono::seconds(20);
  standin.script("GET", path, slow);
  client.options.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(package_item()).error(), "Tracking provider could not be reached");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the stand-in's 20 s

  // The shared client is one object for all callers, as the comparison of addresses shows. Its
  // limits are 15 seconds and 1,048,576 bytes, and it does not follow redirects.
  const auto& shared = tracking::client();
  EXPECT_EQ(shared.options.timeout, std::chrono::milliseconds(15'000));
  EXPECT_FALSE(shared.options.follow_redirects);
  EXPECT_EQ(shared.options.max_body_bytes, 1'048'576u);
  EXPECT_EQ(&shared, &tracking::client());
}

TEST(TrackingSettings, BasesAndCertificatesComeFromTheEnvironment) {
  {
    // With no value given, the variables are absent for this block, so settings of the machine
    // running the tests cannot change the defaults. The guards need names: a temporary would end
    // with its own statement.
    korvelith_testing::ScopedEnv as(tracking::kAftershipBaseSetting, std::nullopt);
    korvelith_testing::ScopedEnv fa(tracking::kFlightawareBaseSetting, std::nullopt);
    korvelith_testing::ScopedEnv ca(tracking::kCaFileSetting, std::nullopt);
    auto c = tracking::Client::from_environment();
    EXPECT_EQ(c.aftership_base, "https://api.aftership.com/tracking/2026-07");
    // This default ends in a slash and the one for AfterShip does not. Addresses are built from
    // path segments, so both forms work as a base.
    EXPECT_EQ(c.flightaware_base, "https://aeroapi.flightaware.com/aeroapi/flights/");
    EXPECT_FALSE(c.options.ca_file);
    EXPECT_EQ(tracking::aftership_url(c, {"trackings", "x"}).value(), "https://api.aftership.com/tracking/2026-07/trackings/x");
  }
  korvelith_testing::ScopedEnv as(tracking::kAftershipBaseSetting, "https://127.0.0.1:9/tracking/2026-07");
  korvelith_testing::ScopedEnv ca(tracking::kCaFileSetting, "/tmp/ca.pem");
  // The environment is read anew at each call, which is why this client differs from the one built
  // in the block above.
  auto c = tracking::Client::from_environment();
  EXPECT_EQ(c.aftership_base, "https://127.0.0.1:9/tracking/2026-07");
  EXPECT_EQ(c.options.ca_file, std::filesystem::path("/tmp/ca.pem"));
}

}  // namespace
