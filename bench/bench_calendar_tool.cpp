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
#include "calendar_owner.hpp"
#include "timing.hpp"

namespace store = korvelith_agent::calendar_store;
namespace gt = korvelith_agent::tools::google_tools;
namespace kclock = korvelith_agent::clock;
using google_standin::Json;
using bench::report;

using namespace bench::calendar_owner;

int main() {
  korvelith_testing::TempDir dir;
  Json owner = fixture(3, 5000);
  owner["client_id"] = "cid";
  owner["client_secret"] = "cs";
  owner["accounts"][0]["refresh_tokens"] = Json::array({"r"});
  google_standin::GoogleStandin standin(owner);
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
  // The roster is opened first, and add runs only if that succeeded, so the dereference is valid.
  if (!roster || !(*roster)->add(kOwner, korvelith_core::SecretString("r"), {}, kclock::LocalTime::now())) {
    std::printf("roster failed\n");
    return 1;
  }
  korvelith_agent::tools::ToolContext ctx;
  ctx.google = *roster;
  ctx.now = kclock::LocalTime::now();
  ctx.result_budget = 12'000;
  const auto tool = std::make_shared<gt::ListCalendarEvents>();
  // Holds ctx by reference, so a change to ctx.calendars between reports takes effect on the next
  // call. A tool error is printed but does not stop the timing.
  auto run = [&](const Json& args) {
    auto r = korvelith_core::rt::block_on(tool->call(ctx, args));
    if (r.is_error) std::printf("%s\n", r.text.c_str());
  };
  const Json month = {{"range", "next_30_days"}, {"max_results", 500}};
  ctx.calendars = mirror;
  // Counted after the sync, which itself sent events.list requests; only requests made from here
  // on count against the mirror.
  const auto live_reads = standin.requests_of("events.list").size();
  report("30 days, 3 x 5,000 events, from the mirror", 5, [&] { run(month); });
  report("the same with a query, from the mirror", 5, [&] { run(Json{{"range", "next_30_days"}, {"query", "plan dates"}}); });
  // Figures that timed live reads are no figures of the mirror.
  if (standin.requests_of("events.list").size() != live_reads) {
    std::printf("the mirror did not answer: events were read from Google\n");
    return 1;
  }
  // The live runs come after the check because their own requests would raise the count and fail
  // it.
  ctx.calendars = nullptr;
  report("30 days, 3 x 5,000 events, live (250/page)", 3, [&] { run(month); });
  report("the same with a query, live (2,500 a calendar)", 3,
         [&] { run(Json{{"range", "next_30_days"}, {"query", "plan dates"}}); });
  return 0;
}
