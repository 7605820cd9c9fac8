// Pasting into a real focused entry of a GTK window, with other X clients (xclip) owning
// and reading the clipboard as a person's applications would.

#include "korvelith_lib/dictation/paste.hpp"

#include "korvelith_native/clipboard.hpp"
#include "support/focused_entry.hpp"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using focused_entry::pump_until;
using focused_entry::read_from_outside;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  return pump_until(condition, limit);
}

class PasteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(focused_entry::Window::get().ready()); }

  void SetUp() override { focused_entry::Window::get().clear(); }
  void TearDown() override {
    std::this_thread::sleep_for(300ms);  // a restore still pending would fall into the next test
    owner_.reset();  // ended by losing the clipboard, or killed
  }

  static std::string entry_text() { return focused_entry::Window::get().text(); }

  // Another application owns the clipboard with `text`; it ends when it loses it.
  void own_elsewhere(const std::string& text) { owner_.emplace(text); }

  // Nobody owns the clipboard: any client may take the ownership away.
  static void empty_clipboard() {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), 0, CurrentTime);
    XCloseDisplay(display);
    ASSERT_TRUE(eventually([] { return !read_from_outside(); }));
  }

  // Pastes on another thread while this one runs the window; the clipboard's text as it was
  // right after the call.
  static std::optional<std::string> paste(std::string text) {
    auto done = std::async(std::launch::async, [text = std::move(text)]() -> std::optional<std::string> {
      auto pasted = korvelith_lib::dictation::paste_into_focused_app(text);
      EXPECT_TRUE(pasted.has_value()) << pasted.error();
      return (*korvelith_native::clipboard::open())->get_text();
    });
    eventually([&] { return done.wait_for(0s) == std::future_status::ready; });
    return done.get();
  }

  std::optional<focused_entry::OwnerElsewhere> owner_;
};

TEST_F(PasteTest, TextLandsInTheFocusedEntryAndTheEarlierTextComesBack) {
  own_elsewhere("abc");
  const std::string text = "héllo\nworld";
  EXPECT_EQ(paste(text), text);
  EXPECT_TRUE(eventually([&] { return entry_text() == text; })) << entry_text();
  EXPECT_TRUE(eventually([] { return read_from_outside() == "abc"; }, 3s)) << read_from_outside().value_or("(none)");
}

TEST_F(PasteTest, PastedTextStaysWhenTheClipboardWasEmpty) {
  empty_clipboard();
  EXPECT_EQ(paste("solo"), "solo");
  EXPECT_TRUE(eventually([] { return entry_text() == "solo"; })) << entry_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_from_outside(), "solo");
}

TEST_F(PasteTest, SecondPasteWithinTheDelayLeavesTheFirstPastesText) {
  own_elsewhere("abc");
  EXPECT_EQ(paste("one"), "one");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(paste("two"), "two");
  // What the entry shows is left open: it asks for the first paste's text whenever it gets to
  // it, which may be after the second paste.
  std::this_thread::sleep_for(1s);  // both restores are done by now
  EXPECT_EQ(read_from_outside(), "one");
}

TEST_F(PasteTest, EmptyTextIsStillPasted) {
  own_elsewhere("abc");
  EXPECT_EQ(paste(""), "");
  EXPECT_TRUE(eventually([] { return read_from_outside() == "abc"; }, 3s));
  EXPECT_EQ(entry_text(), "");
}

TEST(Accessibility, TrustedWhereTheDisplayHasXtest) {
  EXPECT_TRUE(korvelith_lib::dictation::check_accessibility(false));
  EXPECT_TRUE(korvelith_lib::dictation::check_accessibility(true));
}

}  // namespace
