// Hotkeys seen from outside: key presses sent through the X server by xdotool, as a
// person's keyboard would send them.

#include "korvelith_native/global_shortcuts.hpp"

#include "korvelith_testing/command.hpp"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace gs = korvelith_native::global_shortcuts;

struct Seen {
  gs::Hotkey hotkey;
  gs::KeyState state;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& seen, std::ostream* out) {
    *out << gs::describe(seen.hotkey) << (seen.state == gs::KeyState::pressed ? " pressed" : " released");
  }
};

class Recorder {
 public:
  gs::ShortcutCallback callback() {
    return [this](const gs::Hotkey& hotkey, gs::KeyState state) {
      std::lock_guard lock(mutex_);
      seen_.push_back({hotkey, state});
      changed_.notify_all();
    };
  }
  // The events once `count` have come (or after a generous wait).
  std::vector<Seen> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

void xdotool(const std::vector<std::string>& args) {
  auto run = korvelith_testing::run_program("/usr/bin/xdotool", args);
  ASSERT_EQ(run.status, 0) << run.err;
}

gs::Hotkey parsed(const char* accelerator) {
  auto hotkey = gs::parse(accelerator);
  EXPECT_TRUE(hotkey.has_value()) << accelerator;
  return hotkey.value_or(gs::Hotkey{});
}

TEST(GlobalShortcuts, HeldKeyGivesOnePressAndOneRelease) {
  // The server repeats a held key quickly here, so the hold below spans many repeats.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no display";
  unsigned delay = 660, interval = 40;
  XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
  XAutoRepeatOn(display);
  XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 100, 20);
  XSync(display, False);

  Recorder recorder;
  gs::GlobalShortcuts shortcuts(recorder.callback());
  gs::Hotkey f8 = parsed("F8");
  ASSERT_TRUE(shortcuts.register_hotkey(f8).has_value());
  xdotool({"keydown", "F8"});
  EXPECT_EQ(recorder.wait_for(1), (std::vector<Seen>{{f8, gs::KeyState::pressed}}));
  std::this_thread::sleep_for(600ms);
  xdotool({"keyup", "F8"});
  recorder.wait_for(2);
  std::this_thread::sleep_for(200ms);  // room for a stray repeat to show up
  EXPECT_EQ(recorder.wait_for(2), (std::vector<Seen>{{f8, gs::KeyState::pressed}, {f8, gs::KeyState::released}}));
  XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
  XCloseDisplay(display);
}

TEST(GlobalShortcuts, ModifiedHotkeyIsSeenWithNumLockOn) {
  Recorder recorder;
  gs::GlobalShortcuts shortcuts(recorder.callback());
  gs::Hotkey ctrl_e = parsed("CommandOrControl+E");
  ASSERT_TRUE(shortcuts.register_hotkey(ctrl_e).has_value());
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "ctrl+e"});
  auto seen = recorder.wait_for(2);
  xdotool({"key", "Num_Lock"});
  EXPECT_EQ(seen, (std::vector<Seen>{{ctrl_e, gs::KeyState::pressed}, {ctrl_e, gs::KeyState::released}}));
}

TEST(GlobalShortcuts, KeyGrabbedByAnotherClientFailsToRegister) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr) << "no display";
  XGrabKey(other, XKeysymToKeycode(other, XK_F9), ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  Recorder recorder;
  gs::GlobalShortcuts shortcuts(recorder.callback());
  auto refused = shortcuts.register_hotkey(parsed("Shift+F9"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Shift+F9 is already taken by another application");
  // Without Shift the key is free, and the failed attempt left nothing behind.
  EXPECT_TRUE(shortcuts.register_hotkey(parsed("F9")).has_value());
  XCloseDisplay(other);
  EXPECT_TRUE(shortcuts.register_hotkey(parsed("Shift+F9")).has_value());
}

TEST(GlobalShortcuts, UnregisteredHotkeyIsNoLongerReported) {
  Recorder recorder;
  gs::GlobalShortcuts shortcuts(recorder.callback());
  gs::Hotkey f7 = parsed("F7"), f6 = parsed("F6");
  ASSERT_TRUE(shortcuts.register_hotkey(f7).has_value());
  ASSERT_TRUE(shortcuts.register_hotkey(f7).has_value());  // twice: one unregister keeps it
  ASSERT_TRUE(shortcuts.register_hotkey(f6).has_value());
  ASSERT_TRUE(shortcuts.unregister(f7).has_value());
  xdotool({"key", "F7"});
  EXPECT_EQ(recorder.wait_for(2).size(), 2u);
  recorder.clear();

  ASSERT_TRUE(shortcuts.unregister(f7).has_value());
  xdotool({"key", "F7"});
  xdotool({"key", "F6"});  // the marker: once it is seen, F7 had its chance
  EXPECT_EQ(recorder.wait_for(2), (std::vector<Seen>{{f6, gs::KeyState::pressed}, {f6, gs::KeyState::released}}));
}

}  // namespace
