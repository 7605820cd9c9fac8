#pragma once

// A GTK window of the test's own whose entry holds the keyboard focus, as the application
// a person pastes into, and the clipboard as other X clients (xclip) own and read it.
// Everything here runs on the test's thread, which runs the window's main loop while it
// waits.

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/command.hpp"

namespace focused_entry {

// Runs the window's pending work until `condition` holds, or `limit` has passed.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The one window of the test program, made on the first call.
class Window {
 public:
  // Fails the calling test when there is no display or the focus never comes.
  static Window& get() {
    static Window* window = new Window;
    return *window;
  }
  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
  void clear() const { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
  bool ready() const { return ready_; }

 private:
  Window() {
    if (!gtk_init_check(nullptr, nullptr)) {
      ADD_FAILURE() << "no display";
      return;
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(entry_);
    ready_ = pump_until([this] { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_); });
    if (!ready_) ADD_FAILURE() << "the test window never got the keyboard focus";
    // The toolkit's first clipboard read in a process is slow to start; the entry's reads
    // must beat the 150 ms restore, as an application that is already running does.
    g_free(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
  }
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  bool ready_ = false;
};

// What another application reads from the clipboard; absent when nobody offers text, or
// when the owner does not answer within a few seconds (xclip itself waits for ever: an
// owner that is this process's own toolkit, blocked in this very call, never would).
inline std::optional<std::string> read_from_outside() {
  auto run = korvelith_testing::run_program("/usr/bin/timeout",
                                            {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"});
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// Another application owning the clipboard with a text; it ends when it loses the
// clipboard, or with this object.
class OwnerElsewhere {
 public:
  explicit OwnerElsewhere(const std::string& text) {
    namespace proc = korvelith_core::process;
    auto child = proc::Child::spawn(proc::Command("/usr/bin/xclip")
                                        .args({"-quiet", "-selection", "clipboard", "-i"})
                                        .std_in(proc::Stdio::Piped)
                                        .std_out(proc::Stdio::Null)
                                        .std_err(proc::Stdio::Null)
                                        .kill_on_drop(true));
    if (!child) {
      ADD_FAILURE() << "xclip did not start";
      return;
    }
    proc::Fd in = child->take_stdin();
    EXPECT_EQ(write(in.get(), text.data(), text.size()), ssize_t(text.size()));
    in.reset();
    child_.emplace(std::move(*child));
    EXPECT_TRUE(pump_until([&] { return read_from_outside() == text; }));
  }

 private:
  std::optional<korvelith_core::process::Child> child_;
};

}  // namespace focused_entry
