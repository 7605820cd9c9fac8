#include "korvelith_lib/shell/setup.hpp"

#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/meetings/calendar.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/mcp/state.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_lib/serve/serve.hpp"

namespace korvelith_lib::setup {

std::expected<void, std::string> run(AppState& app, const Steps& steps) {
  // Each bridge subscribes here, before the first window can ask for work, so that no
  // progress sent from now on is lost.
  if (auto downloads = app.state<korvelith_core::hf::ProgressSender>())
    hf::spawn_progress_bridge(downloads->subscribe(), app);
  if (steps.load_token) korvelith_core::rt::spawn("hf token load", hf::ensure_token_loaded());
  mailbox::spawn_progress_bridge(app);
  // Whatever the calendar access: a folder made later is watched from then on.
  meetings::start_calendar_watch(app);
  if (auto calendars = app.state<calendar::CalendarState>())
    calendar::spawn_progress_bridge(app, calendars->calendars->subscribe());
  if (auto llama = app.state<korvelith_core::llama::LlamaServer>())
    llama_server::spawn_load_progress_bridge(llama->subscribe_load_progress(), app);
  serve::spawn_address_watch(app);
  mcp::spawn_event_bridge(app);
  if (steps.warm_indicator) steps.warm_indicator();
  if (steps.warm_meeting_prompt) steps.warm_meeting_prompt();
  if (steps.install_menu) {
    if (auto menu = steps.install_menu(); !menu) return menu;
  }
  if (steps.apply_menu_symbols) steps.apply_menu_symbols();
  if (steps.install_tray) {
    if (auto tray = steps.install_tray(); !tray) return tray;
  }
  if (steps.install_notification_click) steps.install_notification_click();
  if (steps.watch_power) steps.watch_power();
  return {};
}

}  // namespace korvelith_lib::setup
