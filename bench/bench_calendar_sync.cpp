// The calendar mirror: one sync pass over 3 calendars of 5,000 events each against the
// Google stand-in, at 250 events a page (the backfill asks for 2,500; the stand-in
// serves 250, as the API may), and writing an account of 20,000 events.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "google_standin/google_standin.hpp"
#include "korvelith_agent/calendar/store.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"
#include "calendar_owner.hpp"
#include "timing.hpp"

namespace store = korvelith_agent::calendar_store;
namespace calendar = korvelith_agent::tools::google::calendar;
using google_standin::Json;
using bench::report;

using namespace bench::calendar_owner;

int main() {
  korvelith_testing::TempDir dir;
  google_standin::GoogleStandin standin(fixture(3, 5000));
  standin.set_calendar_page_cap(250);
  auto cals = store::Calendars::create(dir.path(), standin.calendar_base(), korvelith_agent::http::client(),
                                       std::make_shared<StandinTokens>(standin));
  std::uint64_t added = 0;
  report("sync pass, 3 calendars x 5,000 events, 250/page", 3, [&] {
    auto done = korvelith_core::rt::block_on(cals->sync("bench", kOwner, true, std::nullopt));
    if (!done) std::printf("sync failed: %s\n", done.error().c_str());
    // Keeps the last pass's figure; a failed pass sets it to 0 and the timing goes on.
    added = done ? done->added : 0;
  });
  std::printf("%-44s %9llu\n", "events stored per pass", static_cast<unsigned long long>(added));
  // 5,000 events at 250 a page are 20 requests a calendar, 60 for one full read of the three.
  std::printf("%-44s %9zu\n", "events.list requests (all passes)", standin.requests_of("events.list").size());

  auto account = *cals->account("bench", kOwner);
  account->update_store([](store::Store& s) {
    // Copied before the new calendar is added, since operator[] creates an empty one that begin()
    // could land on. The first calendar must already hold an event.
    calendar::Event model = s.events_by_calendar.begin()->second.begin()->second;
    auto& extra = s.events_by_calendar["extra@group.calendar.example"];
    for (int i = 0; i < 5000; ++i) {
      model.id = fmt::format("more{}", i);
      extra.emplace(model.id, model);
    }
  });
  report("persist, 20,000 events", 5, [&] { (void)account->persist(true); });
  std::printf("%-44s %9.1f MB\n", "events.json size",
              static_cast<double>(std::filesystem::file_size(dir.path() / "bench" / "events.json")) / 1e6);
}
