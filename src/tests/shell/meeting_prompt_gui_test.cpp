// The meeting prompt in its real window: where it stands, how big it is, what its page
// shows, and the warning of a page that never reports.

#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_native/web_shell_testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"
#include "support/toplevels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <string>

namespace {

using korvelith_core::json::Json;
using namespace std::chrono_literals;
namespace mp = korvelith_lib::meeting_prompt;
using korvelith_lib::desktop_run::with_desktop;

constexpr auto kLabel = korvelith_lib::manifest::kMeetingPromptWindow;

Json view(std::string key, Json error = nullptr) {
  return {{"key", std::move(key)}, {"head", "Calendar"}, {"title", "Weekly sync"}, {"starting", false},
          {"error", std::move(error)}};
}

void show(korvelith_lib::Core& core, const Json& v) {
  auto r = core.call_blocking("meeting_prompt_show", {{"view", v}}, "main");
  ASSERT_TRUE(r) << r.error();
}

void settle(korvelith_native::WebShell& shell) { korvelith_native::testing(shell).pump_until([] { return false; }, 300ms); }

bool pump_until(korvelith_native::WebShell& shell, const std::function<bool()>& done) {
  return korvelith_native::testing(shell).pump_until(done, 5s);
}

// Runs what the main thread has queued so far: idles run in the order they were added.
void drain(korvelith_native::WebShell& shell) {
  bool ran = false;
  shell.post([&] { ran = true; });
  ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return ran; }, 30s));
}

// Where the window's corner stands, in physical pixels.
std::pair<int, int> corner(korvelith_native::WebShell& shell) {
  auto state = shell.window_state(kLabel);
  EXPECT_TRUE(state);
  if (!state) return {};
  const int scale = static_cast<int>(state->scale_factor);
  return {state->x * scale, state->y * scale};
}

TEST(MeetingPromptWindow, ShowsTheOfferAtItsPlaceGrowsForAnErrorAndMovesOnlyForANewOne) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    mp::warm(shell, core.app());
    ASSERT_TRUE(shell.has_window(kLabel));
    EXPECT_FALSE(shell.is_visible(kLabel));
    auto state = core.app().state<mp::PromptState>();
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return state->page_ready(); }, 60s))
        << "the prompt page never reported ready";

    // The owner is typing in another window when the offer comes.
    ASSERT_TRUE(shell.show("main"));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shell.window_state("main")->focused; }, 30s));

    show(core, view("cal:1"));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shell.is_visible(kLabel); }, 30s));
    // Under a bare X server the work area is the whole screen: 6 logical pixels from its
    // right edge, 4 below its top.
    const auto screen_width = shell.primary_monitor_width();
    ASSERT_TRUE(screen_width) << "the test's X server has a monitor";
    const int scale = static_cast<int>(shell.window_state(kLabel)->scale_factor);
    const std::pair at{(*screen_width - 366) * scale, 4 * scale};
    EXPECT_TRUE(pump_until(shell, [&] { return corner(shell) == at; })) << corner(shell).first << "," << corner(shell).second;
    // A focus change would come in as an event of its own: give it the time to.
    settle(shell);
    auto st = shell.window_state(kLabel);
    ASSERT_TRUE(st);
    EXPECT_EQ(std::pair(st->width, st->height), std::pair(360, 136));
    EXPECT_FALSE(st->focused) << "the offer took the keys from the window the owner types in";
    EXPECT_TRUE(shell.window_state("main")->focused);
    GtkWidget* window = korvelith_lib::toplevels::named(kLabel);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window))) << "no taskbar entry for each offer";
    EXPECT_FALSE(st->decorated);
    EXPECT_FALSE(st->resizable);
    EXPECT_TRUE(korvelith_lib::page_script::wait_for(
        shell, "return document.querySelector('.title')?.textContent === 'Weekly sync';", kLabel));
    korvelith_lib::desktop_run::snapshot(shell, "meeting-prompt.png", kLabel, 1'000);

    // The same offer with an error grows where it stands, even where the owner's desktop
    // put it meanwhile.
    ASSERT_TRUE(shell.move_to(kLabel, 40, 200));
    const std::pair moved{40, 200};
    ASSERT_TRUE(pump_until(shell, [&] { return corner(shell) == moved; }));
    show(core, view("cal:1", "Could not start the recording"));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until(
        [&] { return shell.size(kLabel) == std::pair(360, 176); }, 30s))
        << shell.size(kLabel)->second;
    // Nothing to wait for when it stays: give a wrong move the time to show.
    settle(shell);
    EXPECT_EQ(corner(shell), moved);
    EXPECT_TRUE(korvelith_lib::page_script::wait_for(
        shell, "return document.querySelector('.error')?.textContent === 'Could not start the recording';", kLabel));

    // A new offer is placed again, at the height without an error.
    show(core, view("mic:proc:parecord"));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until(
        [&] { return shell.size(kLabel) == std::pair(360, 136); }, 30s));
    EXPECT_TRUE(pump_until(shell, [&] { return corner(shell) == at; }));

    auto hidden = core.call_blocking("meeting_prompt_hide", Json::object(), "main");
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_TRUE(korvelith_native::testing(shell).pump_until([&] { return !shell.is_visible(kLabel); }, 30s));
    EXPECT_TRUE(shell.has_window(kLabel)) << "kept for the next offer";
    EXPECT_TRUE(korvelith_lib::page_script::wait_for(
        shell, "return document.querySelector('[aria-label=\"Record meeting\"]') === null;", kLabel));
    EXPECT_EQ(*core.call_blocking("meeting_prompt_current", Json::object(), "main"), nullptr);
    mp::attach(core.app(), nullptr);
  });
}

TEST(MeetingPromptWindow, WithoutWarmTheFirstShowBuildsTheWindow) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    mp::attach(core.app(), &shell);
    ASSERT_FALSE(shell.has_window(kLabel));
    show(core, view("cal:2"));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shell.is_visible(kLabel); }, 30s));
    EXPECT_EQ(shell.size(kLabel), std::pair(360, 136));
    // The page asks for the view when it loads, after the event went out.
    EXPECT_TRUE(korvelith_lib::page_script::wait_for(
        shell, "return document.querySelector('[aria-label=\"Record meeting\"]')?.dataset.key === 'cal:2';", kLabel));
    mp::attach(core.app(), nullptr);
  });
}

TEST(MeetingPromptWindow, WorkQueuedForAShellThatWasLetGoIsDropped) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    mp::attach(core.app(), &shell);
    // Queued for this shell, which is let go (as when it is going away) before the main
    // thread gets to it.
    show(core, view("cal:3"));
    mp::attach(core.app(), nullptr);
    drain(shell);
    EXPECT_FALSE(shell.has_window(kLabel)) << "a show reached a shell it was no longer attached to";
    EXPECT_EQ(core.call_blocking("meeting_prompt_current", Json::object(), "main")->value("key", ""), "cal:3")
        << "the view is kept for the next shell";
  });
}

TEST(MeetingPromptWindow, APageThatNeverReportsGetsOneWarning) {
  korvelith_lib::Core core;
  // The page reports to the app it runs in; this one is another, so it never hears.
  korvelith_lib::AppState deaf;
  mp::install_state(deaf);
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    testing::internal::CaptureStderr();
    mp::warm(shell, deaf, 1s);
    mp::warm(shell, deaf, 1s);  // built already: nothing more
    korvelith_native::testing(shell).pump_until([] { return false; }, 3s);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t warnings = 0;
    for (std::size_t at = 0;
         (at = log.find("[meeting-prompt] WARNING: webview did not report ready within 1s.", at)) != std::string::npos;
         ++at)
      ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("meeting-prompt/index.html"), std::string::npos) << log;
    EXPECT_FALSE(deaf.state<mp::PromptState>()->page_ready());
    mp::attach(deaf, nullptr);
  });
}

}  // namespace
