// The calendar events tool: one call over 30 days of 3 calendars of 5,000 events each
// (spread over 80 days), read from a synced calendar mirror and read live from the Google
// stand-in (250 events a page), digest included.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "google_standin/google_standin.hpp"
#include "korvelith_agent/calendar/store.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace store = korvelith_agent::calendar_store;
namespace gt = korvelith_agent::tools::google_tools;
namespace kclock = korvelith_agent::clock;
using google_standin::Json;
using bench::report;

namespace {

constexpr const char* kOwner = "owner@example.com";

class StandinTokens : public store::TokenSource {
 public:
  explicit StandinTokens(google_standin::GoogleStandin& standin) : standin_(standin) {}
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return korvelith_core::SecretString(standin_.issue_access_token(kOwner));
  }

 private:
  google_standin::GoogleStandin& standin_;
};

Json fixture(int calendars, int events) {
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  Json list = Json::array(), held = Json::object();
  for (int c = 0; c < calendars; ++c) {
    const std::string id = c == 0 ? kOwner : fmt::format("team{}@group.calendar.example", c);
    list.push_back({{"id", id}, {"summary", id}, {"accessRole", "owner"}});
    Json items = Json::array();
    for (int i = 0; i < events; ++i) {
      const auto start = now + std::chrono::days(i % 80) + std::chrono::minutes(i % 600);
      const auto end = start + std::chrono::minutes(45);
      items.push_back({{"id", fmt::format("ev{}x{}", c, i)},
                       {"status", "confirmed"},
                       {"summary", fmt::format("Planning session {}", i)},
                       {"description", "Agenda: review the plan, assign the next steps and agree on dates."},
                       {"start", {{"dateTime", kclock::LocalTime::at(start).rfc3339()}}},
                       {"end", {{"dateTime", kclock::LocalTime::at(end).rfc3339()}}},
                       {"iCalUID", fmt::format("uid-{}-{}@example.com", c, i)}});
    }
    held[id] = std::move(items);
  }
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts", {{{"email", kOwner}, {"refresh_tokens", {"r"}}, {"calendars", list}, {"events", held}}}}};
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  google_standin::GoogleStandin standin(fixture(3, 5000));
  standin.set_calendar_page_cap(250);
  auto mirror = store::Calendars::create(dir.path() / "calendar", standin.calendar_base(),
                                         korvelith_agent::http::client(), std::make_shared<StandinTokens>(standin));
  if (auto synced = korvelith_core::rt::block_on(mirror->sync("bench", kOwner, true, std::nullopt)); !synced) {
    std::printf("sync failed: %s\n", synced.error().c_str());
    return 1;
  }
  korvelith_agent::config::GoogleConfig config;
  config.client_id_setting = "cid";
  config.client_secret_setting = korvelith_core::SecretString("cs");
  config.api_base = standin.base();
  auto roster = korvelith_agent::tools::google::GoogleAccounts::open(config, dir.path(), std::make_shared<korvelith_agent::host::MemorySecretStore>());
  if (!roster || !(*roster)->add(kOwner, korvelith_core::SecretString("r"), {}, kclock::LocalTime::now())) {
    std::printf("roster failed\n");
    return 1;
  }
  korvelith_agent::tools::ToolContext ctx;
  ctx.google = *roster;
  ctx.now = kclock::LocalTime::now();
  ctx.result_budget = 12'000;
  const auto tool = std::make_shared<gt::ListCalendarEvents>();
  auto run = [&](const Json& args) {
    auto r = korvelith_core::rt::block_on(tool->call(ctx, args));
    if (r.is_error) std::printf("%s\n", r.text.c_str());
  };
  const Json month = {{"range", "next_30_days"}, {"max_results", 500}};
  ctx.calendars = mirror;
  report("30 days, 3 x 5,000 events, from the mirror", 5, [&] { run(month); });
  report("the same with a query, from the mirror", 5, [&] { run(Json{{"range", "next_30_days"}, {"query", "plan dates"}}); });
  ctx.calendars = nullptr;
  report("30 days, 3 x 5,000 events, live (250/page)", 3, [&] { run(month); });
  report("the same with a query, live (2,500 a calendar)", 3,
         [&] { run(Json{{"range", "next_30_days"}, {"query", "plan dates"}}); });
  return 0;
}
