#pragma once

// The app's side of the calendar mirror: the one `Calendars` of the process (the
// assistant's calendar tools read the same one), the commands with which the pages sync,
// stop and forget an account, and the bridge of its progress to `calendar:sync-progress`.

#include "korvelith_agent/calendar/store.hpp"
#include "korvelith_core/broadcast.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

#include <memory>
#include <optional>
#include <string>

namespace korvelith_lib::calendar {

struct CalendarState {
  std::shared_ptr<korvelith_agent::calendar_store::Calendars> calendars;
  // As for the mail mirror: a refused KORVELITH_GOOGLE_BASE fails every sync with its text.
  std::optional<std::string> refused;
  // The root is in the temporary folder: every sync first claims it.
  bool temporary_root = false;
};

// Built once at start-up, right after the mail mirror; creates nothing on disk.
std::shared_ptr<CalendarState> new_state();
// Forwards each record of `progress` to every window; lost records are skipped silently.
void spawn_progress_bridge(AppState& app, korvelith_core::Subscriber<korvelith_agent::calendar_store::SyncProgress> progress);

void install_calendar_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::calendar
