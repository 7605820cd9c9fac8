// Pasting into a real focused entry of a GTK window, with other X clients (xclip) owning
// and reading the clipboard as a person's applications would.

#include "korvelith_lib/dictation/paste.hpp"

#include "korvelith_core/process.hpp"
#include "korvelith_native/clipboard.hpp"
#include "korvelith_testing/command.hpp"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace proc = korvelith_core::process;

// What another application reads from the clipboard; absent when nobody offers text.
std::optional<std::string> read_from_outside() {
  auto run = korvelith_testing::run_program("/usr/bin/xclip", {"-o", "-selection", "clipboard"});
  if (run.status != 0) return std::nullopt;
  return run.out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

class PasteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(entry_);
    ASSERT_TRUE(eventually([] { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_); }))
        << "the test window never got the keyboard focus";
    // The toolkit's first clipboard read in a process is slow to start; the tests' reads
    // must beat the 150 ms restore, as an application that is already running does.
    g_free(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
  }

  void SetUp() override { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
  void TearDown() override {
    std::this_thread::sleep_for(300ms);  // a restore still pending would fall into the next test
    xclip_.reset();  // ended by losing the clipboard, or killed
  }

  static std::string entry_text() { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

  // Another application owns the clipboard with `text`; it ends when it loses it.
  void own_elsewhere(const std::string& text) {
    auto child = proc::Child::spawn(proc::Command("/usr/bin/xclip")
                                        .args({"-quiet", "-selection", "clipboard", "-i"})
                                        .std_in(proc::Stdio::Piped)
                                        .std_out(proc::Stdio::Null)
                                        .std_err(proc::Stdio::Null)
                                        .kill_on_drop(true));
    ASSERT_TRUE(child.has_value());
    proc::Fd in = child->take_stdin();
    ASSERT_EQ(write(in.get(), text.data(), text.size()), ssize_t(text.size()));
    in.reset();
    xclip_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return read_from_outside() == text; }));
  }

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

  static GtkWidget* window_;
  static GtkWidget* entry_;
  std::optional<proc::Child> xclip_;
};

GtkWidget* PasteTest::window_ = nullptr;
GtkWidget* PasteTest::entry_ = nullptr;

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
