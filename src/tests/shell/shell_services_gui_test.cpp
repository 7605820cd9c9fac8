// The shell's own services in real windows: the menu's key presses reaching the page as
// events, the About window, the navigation guard's decisions, the engine's context menu,
// and the dictation indicator's window as the X server sees it.

#include "korvelith_core/json.hpp"
#include "korvelith_lib/shell/app_menu.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/shell/tray.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_native/desktop_services.hpp"

#include "support/desktop_run.hpp"
#include "support/page_script.hpp"
#include "support/toplevels.hpp"
#include "korvelith_native/web_shell_testing.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using korvelith_core::json::Json;
using namespace std::chrono_literals;

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;
using korvelith_lib::desktop_run::with_desktop;

GtkWidget* toplevel_named(std::string_view name) { return korvelith_lib::toplevels::named(name); }

// Finds the dialog by its type among the toolkit's toplevels, and gives null when none is open.
// The list is the caller's to free, the windows in it are not.
GtkAboutDialog* about_dialog() {
  GtkAboutDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_ABOUT_DIALOG(it->data)) found = GTK_ABOUT_DIALOG(it->data);
  }
  g_list_free(all);
  return found;
}

// The input region the X server holds for a window, as rectangles.
std::vector<XRectangle> input_shape(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A widget has no X window until it is realized. The empty result then looks the same as an
  // empty region, so callers check that the window is showing first.
  if (!gdk) return {};
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  // Waits until the server has handled the requests sent so far, so that the answer includes a
  // shape set just before.
  XSync(display, False);
  int count = 0, ordering = 0;
  // A window that never had an input region set is reported as one rectangle of its full size. No
  // rectangles at all therefore means that the region was emptied on purpose.
  XRectangle* rects = XShapeGetRectangles(display, GDK_WINDOW_XID(gdk), ShapeInput, &count, &ordering);
  std::vector<XRectangle> out(rects, rects + count);
  if (rects) XFree(rects);
  return out;
}

// The states a window asks of the window manager (_NET_WM_STATE), by atom name.
std::vector<std::string> wm_states(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return {};
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XSync(display, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  // Reads up to 64 atoms without deleting the property. A property that is not set also counts as
  // Success, which is why `data` is checked as well.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    // Xlib hands out 32-bit properties as an array of longs, whatever the size of a long, and that
    // is what an Atom is; the cast would be wrong for an array of 32-bit integers.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The icon name of an item of the application menu as the toolkit holds it; "" for none.
std::string menu_icon(int section, int item) {
  GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
  // A text of its own, so that a test expecting "" for an item without an icon does not pass just
  // because there is no menu.
  if (!bar) return "no menu bar";
  GMenuModel* app_menu = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
  // Section and item count from 0 inside the first submenu. Each lookup passes a null on, so a
  // missing section ends as "" too. The links are references of our own and are released below,
  // while the bar is only borrowed.
  GMenuModel* part = app_menu ? g_menu_model_get_item_link(app_menu, section, G_MENU_LINK_SECTION) : nullptr;
  std::string name;
  if (GVariant* value = part ? g_menu_model_get_item_attribute_value(part, item, G_MENU_ATTRIBUTE_ICON, nullptr)
                             : nullptr) {
    if (GIcon* icon = g_icon_deserialize(value)) {
      // A themed icon may list several names in order of preference; the first is copied before
      // the icon that owns it is released.
      if (G_IS_THEMED_ICON(icon)) name = g_themed_icon_get_names(G_THEMED_ICON(icon))[0];
      g_object_unref(icon);
    }
    g_variant_unref(value);
  }
  if (part) g_object_unref(part);
  if (app_menu) g_object_unref(app_menu);
  return name;
}

TEST(ShellServices, MenuKeysReachThePageAndAboutShowsTheVersion) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    ASSERT_TRUE(korvelith_lib::app_menu::install(shell, core.app().events()));
    EXPECT_EQ(menu_icon(0, 0), "");
    // The icons come after the menu, which keeps its handler (the keys below still arrive).
    ASSERT_TRUE(korvelith_lib::apply_menu_symbols(shell));
    EXPECT_EQ(menu_icon(0, 0), "help-about");
    EXPECT_EQ(menu_icon(1, 0), "preferences-system");
    // An item that is given no symbol stays without one.
    EXPECT_EQ(menu_icon(2, 0), "");
    ASSERT_TRUE(wait_for(shell, "return typeof window.__korvelith === 'object';"));
    // Both `listen` calls are awaited, so the listeners are in place before the first key is
    // pressed and no event can slip by.
    ASSERT_TRUE(eval(shell,
                     "window.__menu = [];"
                     "await window.__korvelith.listen('menu://settings', e => window.__menu.push(['settings', e.payload]));"
                     "await window.__korvelith.listen('menu://new-session', e => window.__menu.push(['new', e.payload]));"
                     "return true;"));
    ASSERT_TRUE(korvelith_native::testing(shell).press_key("main", "CmdOrCtrl+,"));
    // Waiting for each event before the next key fixes their order in the list that is compared at
    // the end.
    ASSERT_TRUE(wait_for(shell, "return window.__menu.length === 1;"));
    ASSERT_TRUE(korvelith_native::testing(shell).press_key("main", "CmdOrCtrl+N"));
    ASSERT_TRUE(wait_for(shell, "return window.__menu.length === 2;"));
    // A plain key that is no accelerator sends nothing.
    ASSERT_TRUE(korvelith_native::testing(shell).press_key("main", "N"));
    // There is nothing to wait for when no event comes, so a wrong one gets 300 ms to show up as a
    // third entry.
    korvelith_native::testing(shell).pump_until([] { return false; }, 300ms);
    EXPECT_EQ(*eval(shell, "return window.__menu;"), Json::parse(R"([["settings",null],["new",null]])"));

    // Calls the menu's handler directly with the item's id, since this part is about the window it
    // opens and not about a key.
    korvelith_lib::app_menu::handle_menu_event("about", core.app().events(), shell);
    korvelith_native::testing(shell).pump_until([] { return false; }, 200ms);
    GtkAboutDialog* about = about_dialog();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(about)));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Korvelith");
    EXPECT_EQ(std::string(gtk_about_dialog_get_version(about)), "Version " + std::string(korvelith_lib::manifest::kVersion));
    EXPECT_EQ(std::string(gtk_about_dialog_get_copyright(about)), std::string(korvelith_lib::kCopyright));
    EXPECT_NE(gtk_about_dialog_get_logo(about), nullptr) << "the app's glyph";
  });
}

TEST(ShellServices, TheGuardKeepsViewsOnTheAppsPagesAndSendsWebLinksToTheBrowser) {
  korvelith_lib::Core core;
  std::vector<std::string> opened;
  korvelith_lib::desktop::Options options;
  // Collects the links instead of starting a browser. `opened` is declared outside the run because
  // the callback holds it by reference.
  options.open_in_browser = [&](const std::string& url) { opened.push_back(url); };
  with_desktop(core, std::move(options), [&](korvelith_native::WebShell& shell) {
    ASSERT_TRUE(wait_for(shell, "return typeof window.__korvelith === 'object';"));
    const std::string home = eval(shell, "return location.href;")->get<std::string>();
    ASSERT_EQ(home, "korvelith://app/");

    struct Case {
      std::string script;
      // The full list of links opened so far, not just the new one. Empty means that this case
      // must open nothing.
      std::vector<std::string> opened_after;
    };
    const std::vector<Case> cases = {
        {"location.href = 'https://example.com/a?b=1#c';", {"https://example.com/a?b=1#c"}},
        {"location.href = 'http://example.org/';", {"https://example.com/a?b=1#c", "http://example.org/"}},
        // Another loopback server is a web page too, never shown inside the app.
        {"location.href = 'http://127.0.0.1:8080/v1';",
         {"https://example.com/a?b=1#c", "http://example.org/", "http://127.0.0.1:8080/v1"}},
        {"location.href = 'file:///etc/hostname';", {}},
        {"location.href = 'mailto:owner@example.com';", {}},
        {"location.href = 'korvelith://elsewhere/';", {}},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      // A case that opens nothing keeps the list of the one before: after the three web links, the
      // file, mail and foreign host cases each still expect those three.
      if (!c.opened_after.empty()) expected = c.opened_after;
      // Setting the location only starts a navigation; the added return gives `eval` a value to
      // report.
      ASSERT_TRUE(eval(shell, c.script + " return true;")) << c.script;
      if (c.opened_after.empty()) {
        // A link that is rightly dropped gives no sign, so a wrong one gets half a second to
        // arrive.
        korvelith_native::testing(shell).pump_until([] { return false; }, 500ms);
      } else {
        // The outcome of the wait is not checked here: if it runs out, the comparison below fails
        // and prints both lists.
        korvelith_native::testing(shell).pump_until([&] { return opened.size() == expected.size(); }, 30s);
      }
      EXPECT_EQ(opened, expected) << c.script;
      // Opened in the browser or dropped, the link must leave the view on the page it was showing.
      EXPECT_EQ(*eval(shell, "return location.href;"), home) << c.script;
    }
    EXPECT_EQ(shell.labels().size(), 1u) << "no window was opened for a link";

    // about:blank is allowed.
    ASSERT_TRUE(eval(shell, "location.href = 'about:blank'; return true;"));
    EXPECT_TRUE(korvelith_native::testing(shell).pump_until(
        [&] {
          // A script can fail while the page is being replaced; an empty result counts as not
          // there yet and is tried again.
          auto where = eval(shell, "return location.href;");
          return where && *where == "about:blank";
        },
        30s));
  });
}

TEST(ShellServices, TheEnginesMenuKeepsOnlyCopyForSelectedTextAndTheEditItemsInAField) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    ASSERT_TRUE(wait_for(shell, "return typeof window.__korvelith === 'object';"));
    GtkWidget* window = toplevel_named("main");
    ASSERT_NE(window, nullptr);
    // The web view is the window's direct child. The signal has to be emitted on the view, as that
    // is where the engine raises it.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(view));
    struct Case {
      const char* where;
      unsigned context;
      // The items left, or none when the menu does not open at all.
      std::vector<WebKitContextMenuAction> left;
    };
    // The context is a set of bits. The document bit is there in each case, and selection or field
    // comes on top of it.
    const unsigned document = WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT;
    const std::vector<Case> cases = {
        {"the page", document, {}},
        {"selected text", document | WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION, {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        {"a text field",
         document | WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE,
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
    };
    for (const Case& c : cases) {
      // Stands in for the menu the engine would build, with navigation items that must go and edit
      // items that may stay. The handler changes this object in place, so what is left can be read
      // from it afterwards.
      WebKitContextMenu* menu = webkit_context_menu_new();
      for (WebKitContextMenuAction a :
           {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
            WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
            WEBKIT_CONTEXT_MENU_ACTION_PASTE})
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
      auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", c.context, nullptr));
      GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
      gboolean handled = FALSE;
      // The handler's return value lands in `handled`. For this signal TRUE means that the engine
      // shows no menu, so it is expected exactly where no items are listed.
      g_signal_emit_by_name(view, "context-menu", menu, event, hit, &handled);
      std::vector<WebKitContextMenuAction> left;
      for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next)
        left.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
      EXPECT_EQ(handled == TRUE, c.left.empty()) << c.where;
      // What a suppressed menu still holds does not matter, so it is not compared. Otherwise the
      // order counts too: cut, copy, paste, as they were appended.
      if (!c.left.empty()) {
        EXPECT_EQ(left, c.left) << c.where;
      }
      gdk_event_free(event);
      g_object_unref(hit);
      g_object_unref(menu);
    }
  });
}

TEST(ShellServices, TheIndicatorSitsAtTheTopCentreAndLetsClicksThroughOnlyForDictation) {
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    // Builds the window hidden and starts loading its page, so the first show below finds both in
    // place.
    korvelith_lib::indicator::warm(shell, core.app());
    const auto label = korvelith_lib::manifest::kIndicatorWindow;
    ASSERT_TRUE(shell.has_window(label));
    EXPECT_FALSE(shell.is_visible(label));
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return korvelith_lib::indicator::page_ready(core.app()); }, 60s))
        << "the indicator page never reported ready";

    korvelith_lib::indicator::show(shell, false);
    ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shell.is_visible(label); }, 30s));
    // Being visible comes before the window manager has finished; the pause lets position and
    // states settle before they are read.
    korvelith_native::testing(shell).pump_until([] { return false; }, 200ms);
    auto monitor = shell.primary_monitor_width();
    ASSERT_TRUE(monitor);
    auto state = shell.window_state(label);
    ASSERT_TRUE(state);
    // Centred in logical pixels: on a monitor 1920 wide, (1920 - 160) / 2 puts the left edge at
    // 880.
    EXPECT_EQ(state->x, (*monitor - 160) / 2);
    EXPECT_EQ(state->y, 30);
    EXPECT_EQ(state->width, 160);
    EXPECT_EQ(state->height, 44);
    EXPECT_FALSE(state->decorated);
    EXPECT_FALSE(state->resizable);
    EXPECT_FALSE(state->focused);
    GtkWidget* window = toplevel_named(label);
    ASSERT_NE(window, nullptr);
    // Read from the X server and not from the toolkit, so it shows what really reached the window.
    auto states = wm_states(window);
    EXPECT_TRUE(has(states, "_NET_WM_STATE_ABOVE")) << "always on top";
    EXPECT_TRUE(has(states, "_NET_WM_STATE_STICKY")) << "on every workspace";
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window)));
    EXPECT_TRUE(input_shape(window).empty()) << "dictation: every click passes through";
    // The owner is 1 while dictation shows the window, 2 while a recording does and 0 when neither
    // does. The flag given to `show` and `hide` says which is calling: false for dictation, true
    // for a recording.
    EXPECT_EQ(korvelith_lib::indicator::current_owner(), 1);

    // A recording takes it over and takes clicks; dictation's release leaves it showing.
    korvelith_lib::indicator::show(shell, true);
    korvelith_native::testing(shell).pump_until([] { return false; }, 200ms);
    auto shape = input_shape(window);
    // One rectangle of the window's full size: clicks are taken everywhere, so the empty region
    // from dictation has been undone.
    ASSERT_EQ(shape.size(), 1u);
    EXPECT_EQ(shape[0].width, 160);
    EXPECT_EQ(shape[0].height, 44);
    // Dictation is no longer the owner, so its release must change nothing. Only the recording's
    // own `hide` below takes the window away.
    korvelith_lib::indicator::hide(shell, false);
    korvelith_native::testing(shell).pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(shell.is_visible(label));
    EXPECT_EQ(korvelith_lib::indicator::current_owner(), 2);
    korvelith_lib::indicator::hide(shell, true);
    EXPECT_TRUE(korvelith_native::testing(shell).pump_until([&] { return !shell.is_visible(label); }, 30s));
    EXPECT_EQ(korvelith_lib::indicator::current_owner(), 0);
  });
}

TEST(ShellServices, AnIndicatorPageThatNeverReportsGetsOneWarning) {
  korvelith_lib::Core core;
  // The page reports to the app it runs in; this one is another, so it never hears.
  korvelith_lib::AppState deaf;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    testing::internal::CaptureStderr();
    korvelith_lib::indicator::warm(shell, deaf, 1s);
    korvelith_lib::indicator::warm(shell, deaf, 1s);  // built already: nothing more
    std::string log;
    // Well past the 1s limit of both calls, so a second warning would be in the log by now.
    korvelith_native::testing(shell).pump_until([] { return false; }, 6s);
    log = testing::internal::GetCapturedStderr();
    std::size_t warnings = 0;
    // Each search starts one character past the last hit, so that the same warning is not found
    // twice.
    for (std::size_t at = 0; (at = log.find("[indicator] WARNING: webview did not report ready", at)) != std::string::npos;
         ++at)
      ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("indicator/index.html"), std::string::npos) << log;
    EXPECT_FALSE(korvelith_lib::indicator::page_ready(deaf));
  });
}

// A desktop notification service of our own on the test's session bus, whose clicks the
// test makes.
bool notification_service_answers() {
  // The exit status is 0 only when the service replied, so a daemon that is still starting counts
  // as no answer.
  return std::system("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                     "/org/freedesktop/Notifications --method org.freedesktop.Notifications.GetServerInformation "
                     ">/dev/null 2>&1") == 0;
}

bool click_notification(unsigned id) {
  // Asks the mock daemon to send the signal a real one sends on a click, with the notification's
  // id and the action "default". The id needs its uint32 mark, because a bare number would be read
  // as a signed one and not fit the signature "us".
  std::string line = "gdbus call --session --dest org.freedesktop.Notifications --object-path "
                     "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.EmitSignal "
                     "org.freedesktop.Notifications ActionInvoked us \"[<uint32 " +
                     std::to_string(id) + ">, <'default'>]\" >/dev/null 2>&1";
  // Success means that the signal went out, not that the app has handled it; the caller still has
  // to run the main loop.
  return std::system(line.c_str()) == 0;
}

TEST(ShellServices, TheTrayStartsIdleAndANotificationClickBringsTheMainWindowBack) {
  korvelith_core::process::Command mock("/usr/bin/python3");
  // Killing on drop ends the daemon on every way out of the test, a failed assertion included.
  mock.args({"-m", "dbusmock", "--template", "notification_daemon"}).std_out(korvelith_core::process::Stdio::Null).kill_on_drop(true);
  auto daemon = korvelith_core::process::Child::spawn(mock);
  ASSERT_TRUE(daemon);
  korvelith_lib::Core core;
  with_desktop(core, {}, [&](korvelith_native::WebShell& shell) {
    // The daemon needs time to start, so it is asked again and again for up to a minute, with the
    // main loop running in between.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!notification_service_answers() && std::chrono::steady_clock::now() < deadline)
      korvelith_native::testing(shell).pump_until([] { return false; }, 50ms);
    ASSERT_TRUE(notification_service_answers());

    ASSERT_TRUE(korvelith_lib::tray::install(core.app(), shell));
    auto activity = core.app().state<korvelith_lib::tray::TrayActivity>();
    // The activity state is there only once the tray is installed, and generation 0 means that
    // nothing has been started yet.
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->current_generation(), 0u);
    korvelith_lib::tray::install_notification_click(core.app(), shell);

    // The first notification of a fresh daemon gets the id 1, which the second click below relies
    // on. Another notification shown before this one would shift it.
    ASSERT_TRUE(korvelith_native::show_notification("Korvelith", "Done", "The workflow finished"));
    shell.hide("main");
    ASSERT_FALSE(shell.is_visible("main"));
    // A click on some other program's notification is not ours.
    ASSERT_TRUE(click_notification(4242));
    // Gives the foreign click time to arrive, so that a window still hidden means the id was
    // compared and not that the signal was late.
    korvelith_native::testing(shell).pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(shell.is_visible("main"));
    ASSERT_TRUE(click_notification(1));
    EXPECT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shell.is_visible("main"); }, 30s));
  });
}

}  // namespace
