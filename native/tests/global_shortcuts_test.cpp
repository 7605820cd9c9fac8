#include "korvelith_native/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace gs = korvelith_native::global_shortcuts;

TEST(Accelerators, ParseWhatTheWebUiSends) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  for (const Case& c : {
           Case{"CommandOrControl+E", "Control+E"},  // the UI's dictation default
           {"F8", "F8"},                              // its push-to-talk default
           {"cmdorctrl+shift+l", "Control+Shift+L"},
           {"Ctrl+Alt+Space", "Control+Alt+Space"},
           {"Option+Super+F24", "Alt+Super+F24"},
           {"Command+Comma", "Control+Comma"},
           {"Control+,", "Control+Comma"},
           {"Shift+Plus", "Shift+Plus"},
           {" Alt + 5 ", "Alt+5"},
           {"Meta+PageDown", "Super+PageDown"},
           {"Ctrl+Backslash", "Control+Backslash"},
           {"Ctrl+LeftBracket", "Control+LeftBracket"},
           {"ArrowUp", "Up"},
           {"Esc", "Escape"},
       }) {
    auto hotkey = gs::parse(c.text);
    ASSERT_TRUE(hotkey.has_value()) << c.text << ": " << hotkey.error();
    EXPECT_EQ(gs::describe(*hotkey), c.canonical) << c.text;
  }
}

TEST(Accelerators, RefuseWhatNamesNoSingleKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"Ctrl+", "\"Ctrl+\" has an empty part: no key after the last \"+\""},
           {"Foo", "\"Foo\" is not a key or modifier name"},
           {"Ctrl+E+F", "\"Ctrl+E+F\" names more than one key"},
           {"Ctrl+Shift", "\"Ctrl+Shift\" has no key"},
           {"", "empty accelerator"},
           {"Ctrl++E", "\"Ctrl++E\" has an empty part"},
           {"F25", "\"F25\" is not a key or modifier name"},
           {"F0", "\"F0\" is not a key or modifier name"},
       }) {
    auto hotkey = gs::parse(c.text);
    ASSERT_FALSE(hotkey.has_value()) << c.text;
    EXPECT_EQ(hotkey.error(), c.error) << c.text;
  }
}

TEST(Accelerators, EqualWhenModifiersAndKeyAre) {
  EXPECT_EQ(gs::parse("CommandOrControl+E"), gs::parse("ctrl+e"));
  EXPECT_EQ(gs::parse("Shift+Alt+X"), gs::parse("Alt+Shift+X"));
  EXPECT_NE(gs::parse("Ctrl+E"), gs::parse("Ctrl+Shift+E"));
  EXPECT_NE(gs::parse("Ctrl+E"), gs::parse("Ctrl+R"));
}

TEST(GlobalShortcuts, RegisteringWithoutADisplayFails) {
  const char* saved = std::getenv("DISPLAY");
  std::string before = saved ? saved : "";
  setenv("DISPLAY", "", 1);
  gs::GlobalShortcuts shortcuts([](const gs::Hotkey&, gs::KeyState) {});
  auto registered = shortcuts.register_hotkey(*gs::parse("F8"));
  if (saved) setenv("DISPLAY", before.c_str(), 1); else unsetenv("DISPLAY");
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), "no X display: global hotkeys need an X11 session");
  EXPECT_TRUE(shortcuts.unregister(*gs::parse("F8")).has_value());
}

}  // namespace
