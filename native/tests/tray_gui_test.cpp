// The desktop's reduced-motion setting as the tray's busy state sees it: read on the main
// thread, followed as it changes, and answered from any thread without touching GTK.

#include "korvelith_native/tray.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

bool asked_from_another_thread() {
  bool answer = false;
  std::thread([&] { answer = korvelith_native::reduce_motion(); }).join();
  return answer;
}

TEST(ReduceMotion, FollowsTheDesktopSettingForEveryThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  korvelith_native::follow_reduce_motion();
  EXPECT_TRUE(asked_from_another_thread());
  for (bool animations : {true, false, true}) {
    g_object_set(settings, "gtk-enable-animations", gboolean(animations), nullptr);
    EXPECT_EQ(asked_from_another_thread(), !animations);
  }
}

}  // namespace
