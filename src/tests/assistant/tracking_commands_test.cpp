// Watches checked by the organizer's ticks against the HTTPS stand-in of the tracking
// services, as the window drives them: korvelithctl's shell on a home of its own, the
// owner's keys stored through the command, the services' bases and certificate from the
// settings; an order from mail accepted for tracking, registered and followed to its
// delivery notice.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"
#include "tracking_standin/tracking_standin.hpp"

namespace {

using korvelith_testing::CtlSession;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using SJson = tracking_standin::Json;
using tracking_standin::json_answer;

// The shell's settings for a home of its own with both services at the stand-in, which
// demands the keys "aftership-key" and "flightaware-key"; ticks every second.
std::vector<std::string> standin_env(const TempDir& home, tracking_standin::TrackingStandin& standin) {
  standin.write_ca(home / "ca.pem");
  standin.expect_keys("aftership-key", "flightaware-key");
  std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                   "KORVELITH_VAULT_KEY_STORE=file", "KORVELITH_SCHEDULER_TICK_SECS=1", "TZ=UTC",
                                   "KORVELITH_TRACKING_CA_FILE=" + (home / "ca.pem").string(),
                                   "KORVELITH_AFTERSHIP_BASE=" + standin.aftership_base(),
                                   "KORVELITH_FLIGHTAWARE_BASE=" + standin.flightaware_base()};
  for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
  return vars;
}

// Opens the assistant (with a model nothing here asks) and stores each provider's key.
void open_with_keys(CtlSession& s, std::initializer_list<const char*> providers) {
  s.ok("assistant_configure",
       {{"prefs",
         {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"}}},
          {"heartbeat_every", "off"}}}});
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  for (const char* provider : providers)
    EXPECT_EQ(s.ok("assistant_tracking_key", {{"provider", provider}, {"input", {{"key", std::string(provider) + "-key"}}}}),
              (Json{{"configured", true}}));
}

TEST(TrackingCommands, PackagesAndFlightsAreObservedOnTheNextTickAndADeliveredPackageEnds) {
  TempDir home;
  tracking_standin::TrackingStandin standin;
  const auto vars = standin_env(home, standin);

  const auto utc = *korvelith_agent::clock::Zone::named("UTC");
  const auto now = korvelith_agent::clock::LocalTime::now(utc);
  const auto departure = korvelith_agent::clock::LocalTime::at(
      std::chrono::floor<std::chrono::seconds>(now.instant) + std::chrono::hours(1), utc);
  const auto landing = departure.plus(std::chrono::hours(2), utc);
  auto landing_text = landing.rfc3339();
  landing_text.replace(landing_text.size() - 1, 1, "+00:00");
  standin.script("GET", "/aeroapi/flights/BA117",
                 json_answer(200, SJson{{"flights", {SJson{{"fa_flight_id", "BA117-1"},
                                                           {"destination", {{"code_iata", "LHR"}}},
                                                           {"scheduled_out", departure.rfc3339()},
                                                           {"estimated_on", landing.rfc3339()}}}}}));
  standin.script("GET", "/tracking/2026-07/trackings/pkg1",
                 json_answer(200, SJson{{"data", {{"tracking", {{"id", "pkg1"}, {"tag", "InTransit"}}}}}}));
  standin.script("GET", "/tracking/2026-07/trackings/pkg2",
                 json_answer(200, SJson{{"data", {{"tracking", {{"id", "pkg2"}, {"tag", "Delivered"}}}}}}));

  CtlSession s(vars);
  open_with_keys(s, {"aftership", "flightaware"});

  auto observed = [&](const std::string& id) {
    return s.event("assistant:event", [&](const Json& e) {
      return e.value("type", "") == "inbox" && e.value("change", "") == "observed" && e.value("id", "") == id;
    })["item"];
  };
  const auto flight = s.ok("assistant_inbox_create",
                           {{"input",
                             {{"title", "BA117"},
                              {"watch", {{"kind", "flight"}, {"ident", "BA117"}, {"departure_at", departure.rfc3339()},
                                         {"destination", "LHR"}}}}}});
  const auto package = s.ok("assistant_inbox_create",
                            {{"input", {{"title", "Boots"}, {"watch", {{"kind", "package"}, {"tracking_id", "pkg1"}}}}}});
  // The two checks of one tick end in either order.
  std::map<std::string, Json> seen;
  while (seen.size() < 2) {
    auto e = s.event("assistant:event", [&](const Json& e) {
      return e.value("type", "") == "inbox" && e.value("change", "") == "observed";
    });
    ASSERT_TRUE(e.is_object());
    seen[e["id"]] = e["item"];
  }
  const auto seen_flight = seen[flight["id"]];
  const auto seen_package = seen[package["id"]];
  EXPECT_EQ(seen_flight["status"], "Estimated landing " + landing_text) << seen_flight;
  EXPECT_EQ(seen_flight["provider_id"], "BA117-1");
  EXPECT_EQ(seen_package["status"], "In transit") << seen_package;
  EXPECT_EQ(seen_package["monitoring_finished"], false);

  const auto delivered = s.ok("assistant_inbox_create",
                              {{"input", {{"title", "Tent"}, {"watch", {{"kind", "package"}, {"tracking_id", "pkg2"}}}}}});
  const auto ended = observed(delivered["id"]);
  EXPECT_EQ(ended["status"], "Delivered") << ended;
  EXPECT_EQ(ended["monitoring_finished"], true);
  EXPECT_TRUE(ended["next_check"].is_null());
  const auto notice = s.event("assistant:event", [](const Json& e) {
    return e.value("type", "") == "notice" && e.value("body", "").find("AfterShip reports: Delivered.") != std::string::npos;
  });
  EXPECT_TRUE(notice.is_object());

  // Each request carried its own service's key and nothing else of the app's.
  for (const auto& r : standin.requests()) {
    const bool flight_api = r.path.starts_with("/aeroapi/");
    EXPECT_EQ(r.header(flight_api ? "x-apikey" : "as-api-key"), flight_api ? "flightaware-key" : "aftership-key");
    EXPECT_FALSE(r.header(flight_api ? "as-api-key" : "x-apikey"));
  }
  EXPECT_EQ(s.end(), 0);
}

TEST(TrackingCommands, AnAcceptedOrderIsRegisteredFollowedAndItsDeliveryNoticedOnce) {
  namespace org = korvelith_agent::organizer;
  namespace clock = korvelith_agent::clock;
  TempDir home;
  tracking_standin::TrackingStandin standin;
  auto vars = standin_env(home, standin);
  // The assistant's clock starts as a day begins and runs twenty minutes a second, so the
  // hour a parcel on its way waits for its next check passes in three ticks and the day
  // lasts 72 s of the test (a finished card of an earlier day would expire).
  const auto start = *clock::parse_rfc3339("2026-07-01T00:00:00Z");
  constexpr int kRate = 1200;
  vars.push_back("KORVELITH_TEST_CLOCK_START=" + start.rfc3339());
  vars.push_back("KORVELITH_TEST_CLOCK_RATE=" + std::to_string(kRate));
  std::string order_id;
  {
    auto store = org::Organizer::open(home / "state/inbox.json", nullptr);
    ASSERT_TRUE(store) << store.error();
    auto order = (*store)->propose_order({.merchant = "Acme",
                                          .items = {"Tent"},
                                          .summary = "Your tent has shipped.",
                                          .account = "ann@example.com",
                                          .message_id = "m1",
                                          .thread_id = "t1",
                                          .subject = "Shipped",
                                          .tracking = org::Tracking{"ups", "1Z999AA10123456784"}},
                                         start);
    ASSERT_TRUE(order) << order.error();
    order_id = std::get<org::ProposalOutcome::Proposed>(order->value).item.id;
  }
  standin.script("POST", "/tracking/2026-07/trackings",
                 json_answer(201, SJson{{"data", {{"tracking", {{"id", "as-1"}, {"tag", "Pending"}}}}}}));
  // The registration's check comes due at once and finds the parcel on its way; the next
  // one, an hour later on the assistant's clock, finds it delivered, and so do any after.
  standin.script("GET", "/tracking/2026-07/trackings/as-1",
                 {json_answer(200, SJson{{"data", {{"tracking", {{"id", "as-1"}, {"tag", "InTransit"}}}}}}),
                  json_answer(200, SJson{{"data", {{"tracking", {{"id", "as-1"}, {"tag", "Delivered"}}}}}})});

  // The assistant's clock starts after this, so it never reads past start + real time × rate.
  const auto launched = std::chrono::steady_clock::now();
  CtlSession s(vars);
  open_with_keys(s, {"aftership"});
  auto in = [&](const Json& items) {
    for (const auto& item : items)
      if (item["id"] == order_id) return item;
    ADD_FAILURE() << order_id << " is not in " << items;
    return Json();
  };
  const auto accepted =
      s.ok("assistant_inbox_action", {{"id", order_id}, {"action", {{"action", "accept"}, {"track", true}}}});
  EXPECT_EQ(in(accepted["items"])["status"], "Tracking registered with AfterShip") << accepted;
  EXPECT_EQ(in(accepted["items"])["provider_id"], "as-1");

  auto inbox = [&](const std::string& change, const std::string& tag) {
    return s.event("assistant:event", [&](const Json& e) {
      return e.value("type", "") == "inbox" && e.value("change", "") == change && e.value("id", "") == order_id &&
             e["item"].value("fingerprint", "").starts_with(tag + "|");
    });
  };
  const auto in_transit = inbox("observed", "InTransit")["item"];
  ASSERT_TRUE(in_transit.is_object());
  EXPECT_EQ(in_transit["status"], "In transit") << in_transit;
  EXPECT_EQ(in_transit["monitoring_finished"], false);
  // The hour's wait as the assistant's clock counts it: from the check's start, which came
  // a moment (minutes, at this clock's rate) before its outcome was stored.
  const auto shifted_bound = start.instant + (std::chrono::steady_clock::now() - launched) * kRate;
  const auto checked = clock::parse_rfc3339(in_transit.value("last_checked", ""));
  const auto next = clock::parse_rfc3339(in_transit.value("next_check", ""));
  ASSERT_TRUE(checked && next) << in_transit;
  EXPECT_LE(next->instant - checked->instant, std::chrono::hours(1)) << in_transit;
  EXPECT_GE(next->instant, start.instant + std::chrono::hours(1)) << in_transit;
  EXPECT_GE(checked->instant, start.instant);
  EXPECT_LE(checked->instant, shifted_bound) << in_transit;

  const auto observed = inbox("observed", "Delivered");
  ASSERT_TRUE(observed.is_object());
  EXPECT_EQ(observed["item"]["status"], "Delivered") << observed;
  const auto notice = s.event("assistant:event", [](const Json& e) {
    return e.value("type", "") == "notice" && e.value("body", "").starts_with("AfterShip reports: Delivered");
  });
  ASSERT_TRUE(notice.is_object());
  EXPECT_EQ(notice["title"], in(accepted["items"])["title"]);
  const auto noticed = inbox("noticed", "Delivered")["item"];
  EXPECT_EQ(noticed["monitoring_finished"], true) << noticed;
  EXPECT_TRUE(noticed["next_check"].is_null());
  EXPECT_TRUE(noticed["pending_notice"].is_null());

  // The post may wait for "main" to be free a moment, so it is awaited.
  Json main;
  auto posted = [&] {
    main = s.ok("assistant_messages", {{"key", "main"}, {"after", nullptr}});
    return std::ranges::count_if(main["messages"], [](const Json& m) {
      return m.value("content", "").starts_with("AfterShip reports: Delivered");
    });
  };
  EXPECT_TRUE(korvelith_testing::eventually([&] { return posted() > 0; })) << main;
  // A duplicate would come from a later tick, and no tick of this app announces itself when
  // it has nothing to do: at least two more ticks (one a second) are let pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(posted(), 1) << main;
  // One registration and two lookups: a finished card is checked no more.
  EXPECT_EQ(standin.requests().size(), 3u);
  const auto listed = in(s.ok("assistant_inbox_list")["items"]);
  EXPECT_EQ(listed["monitoring_finished"], true);
  EXPECT_TRUE(listed["next_check"].is_null());
  EXPECT_EQ(s.end(), 0);
}

}  // namespace
