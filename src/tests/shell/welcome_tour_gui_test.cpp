// The welcome tour in the real WebKitGTK window on a fresh home: it covers the shell from
// the first launch, and its snapshot is kept in the build folder (gui/welcome-tour.png).

#include "korvelith_lib/core/core.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"

#include <gtest/gtest.h>

namespace {

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;

// Handed to with_desktop as the callback. The ASSERT checks return from this void function only,
// so a tour that never shows skips the later checks and the snapshot.
void meet_the_tour(korvelith_native::WebShell& shell) {
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[data-testid=welcome-tour]');"))
      << "the tour never showed";
  // One script gathers all four answers, so they describe the same moment. The last asks for the
  // topmost element 20 px below the top edge at mid-width; a point with no element gives false
  // rather than a script error.
  auto seen = eval(shell,
                   "const tour = document.querySelector('[data-testid=welcome-tour]');"
                   " const box = tour.getBoundingClientRect();"
                   " return { label: tour.getAttribute('aria-label'), count: tour.querySelector('[data-testid=tour-count]').textContent,"
                   " covers: box.width === innerWidth && box.height === innerHeight,"
                   " top: !!document.elementFromPoint(innerWidth / 2, 20)?.closest('[data-testid=welcome-tour]') };");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["label"], "Welcome to Korvelith");
  EXPECT_EQ((*seen)["count"], "1 of 7");
  EXPECT_EQ((*seen)["covers"], true) << seen->dump();
  EXPECT_EQ((*seen)["top"], true) << "something is drawn over the tour";
  korvelith_lib::desktop_run::snapshot(shell, "welcome-tour.png");
}

TEST(WelcomeTour, CoversTheFirstWindowOfAFreshHome) {
  korvelith_testing::TempDir home;
  // The order of the declarations matters: the core is built after both variables point into the
  // temporary directory, and it is destroyed before they and the directory go.
  korvelith_testing::ScopedEnv home_env("HOME", home.path().string());
  korvelith_testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  korvelith_lib::Core core;
  korvelith_lib::desktop_run::with_desktop(core, {}, meet_the_tour);
}

}  // namespace
