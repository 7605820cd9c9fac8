// The composer under real key presses in the WebKitGTK window: xdotool types on the X
// display and the engine turns the presses into edits. After a select-all and delete the
// engine leaves empty text nodes behind, and a line break typed then must still show
// ("alpha", Shift+Enter, "beta" reads as two lines); Tab leaves the composer for Send, or
// for "Attach file" once the workspace holds a folder. A right-click opens no page menu
// (Back, Forward, Stop, Reload would reload the whole UI); a text field keeps its own.
// A hover over an element with a title shows the page's own tooltip and never the
// engine's (a toolkit window that ran past the screen's edge), and the page's goes when
// the pointer leaves the window.

#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_native/web_shell_testing.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;

// Runs xdotool while the window's loop goes on, so each press reaches the page as it is
// made. What the presses do is then waited for by the caller. A run that hangs fails the
// test; its thread is left to end by itself.
void xdotool(korvelith_native::WebShell& shell, const std::vector<std::string>& args) {
  struct Press {
    std::atomic<bool> done = false;
    korvelith_testing::CommandRun run;
  };
  auto press = std::make_shared<Press>();
  std::thread presser([press, args] {
    press->run = korvelith_testing::run_program("/usr/bin/xdotool", args);
    press->done = true;
  });
  if (!korvelith_native::testing(shell).pump_until([&] { return press->done.load(); }, std::chrono::seconds(60))) {
    presser.detach();
    FAIL() << "xdotool " << args.front() << " did not finish within 60 s";
  }
  presser.join();
  ASSERT_EQ(press->run.status, 0) << press->run.err;
}

const std::string kEditor = "document.querySelector('[aria-label=Message]')";

// Once the shell has booted, the X window titled Korvelith, for xdotool.
void booted_window(korvelith_native::WebShell& shell, std::string& id) {
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[data-booted=true]');")) << "the shell never booted";
  auto window = korvelith_testing::run_program("/usr/bin/xdotool", {"search", "--name", "^Korvelith$"});
  ASSERT_EQ(window.status, 0) << window.err;
  id = window.out.substr(0, window.out.find('\n'));
}

// Waits until what the composer would send (as the page reads it) is `expected`; on a
// timeout, the editor's markup shows what the presses left.
void expect_typed(korvelith_native::WebShell& shell, const std::string& expected, const std::string& what) {
  const std::string quoted = korvelith_core::json::Json(expected).dump();
  if (wait_for(shell, "return " + kEditor + ".innerText.replace(/\\n+$/, '') === " + quoted + ";")) return;
  auto html = eval(shell, "return " + kEditor + ".innerHTML;");
  ADD_FAILURE() << what << ": expected " << quoted << ", the editor holds "
                << (html ? html->dump() : "(" + html.error() + ")");
}

// Waits until the focus is on the element named `label` (its aria-label, else its text).
void expect_focus(korvelith_native::WebShell& shell, const std::string& label, const std::string& what) {
  const std::string quoted = korvelith_core::json::Json(label).dump();
  if (wait_for(shell, "const e = document.activeElement; return (e?.getAttribute('aria-label') ?? e?.textContent?.trim()) === " +
                          quoted + ";"))
    return;
  auto active = eval(shell, "return document.activeElement?.outerHTML.slice(0, 200) ?? null;");
  ADD_FAILURE() << what << ": expected the focus on " << quoted << ", it is on "
                << (active ? active->dump() : "(" + active.error() + ")");
}

void focus_the_composer(korvelith_native::WebShell& shell) {
  ASSERT_TRUE(eval(shell, "return " + kEditor + ".focus(), true;"));
  ASSERT_TRUE(wait_for(shell, "return document.activeElement === " + kEditor + ";")) << "the composer never took the focus";
}

void type_in_the_window(korvelith_native::WebShell& shell, const std::filesystem::path& folder) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(booted_window(shell, id));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"windowfocus", "--sync", id}));
  ASSERT_NO_FATAL_FAILURE(focus_the_composer(shell));
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // presses before the select-all
  } cases[] = {
      {"one word", {{"type", "alpha"}}},
      {"two lines", {{"type", "alpha"}, {"key", "shift+Return"}, {"type", "x"}}},
      {"a line break at the end", {{"type", "alpha"}, {"key", "shift+Return"}}},
  };
  for (const auto& c : cases) {
    for (const auto& press : c.before) ASSERT_NO_FATAL_FAILURE(xdotool(shell, press));
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "Delete"}));
    expect_typed(shell, "", std::string(c.name) + ", after the select-all and Delete");
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"type", "alpha"}));
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "shift+Return"}));
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"type", "beta"}));
    expect_typed(shell, "alpha\nbeta", c.name);
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "Delete"}));
    expect_typed(shell, "", std::string(c.name) + ", cleared");
  }
  // Without a folder "Attach file" is disabled and Tab passes it: voice mode, then Send.
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"type", "hello"}));
  expect_typed(shell, "hello", "before Tab");
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "Tab"}));
  expect_focus(shell, "Voice mode", "Tab without a folder");
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "Tab"}));
  expect_focus(shell, "Send", "a second Tab without a folder");

  // With a folder in the workspace it is the first stop after the composer.
  ASSERT_TRUE(eval(shell, "document.querySelector('[aria-label=\"Toggle file browser\"]').click(); return true;"));
  ASSERT_TRUE(wait_for(shell, "const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Add folder…');"
                              " if (!b || b.disabled) return false; b.click(); return true;"))
      << "no enabled \"Add folder…\"";
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[aria-label=\"Attach file\"]:not([disabled])');"))
      << "\"Attach file\" stayed disabled after " << folder << " joined the workspace";
  ASSERT_NO_FATAL_FAILURE(focus_the_composer(shell));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"key", "Tab"}));
  expect_focus(shell, "Attach file", "Tab with a folder");
}

// The window's web view, found among the toolkit's windows.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_web_view(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

WebKitWebView* the_chat_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == "Korvelith") found = find_web_view(GTK_WIDGET(w->data));
  }
  g_list_free(windows);
  return found;
}

// What reached a menu after the shell had its say: the shell's handler runs first and a
// menu it takes (returns true for) never gets here.
struct MenusShown {
  std::vector<std::vector<WebKitContextMenuAction>> menus;
};

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* shown = static_cast<MenusShown*>(data);
  std::vector<WebKitContextMenuAction> actions;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
    actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
  shown->menus.push_back(std::move(actions));
  return TRUE;  // the test's record stands in for the menu itself
}

// Moves the pointer to the middle of the element `selector` picks, through the X server.
void point_at(korvelith_native::WebShell& shell, WebKitWebView* view, const std::string& window,
              const std::string& selector) {
  auto rect = eval(shell, "const r = document.querySelector(" + korvelith_core::json::Json(selector).dump() +
                              ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                              "Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(rect) << selector << ": " << rect.error();
  int x = 0;
  int y = 0;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), top, static_cast<int>((*rect)[0].get<double>()),
                                               static_cast<int>((*rect)[1].get<double>()), &x, &y));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"mousemove", "--window", window, std::to_string(x), std::to_string(y)}));
}

// Right-clicks the middle of the element `selector` picks, through the X server.
void right_click(korvelith_native::WebShell& shell, WebKitWebView* view, const std::string& window,
                 const std::string& selector) {
  ASSERT_NO_FATAL_FAILURE(point_at(shell, view, window, selector));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"click", "3"}));
}

// Disconnects a signal handler when the scope ends, a failed step's early return included,
// so no handler outlives the record it writes to.
struct ConnectedHandler {
  gpointer instance;
  gulong id;
  ~ConnectedHandler() { g_signal_handler_disconnect(instance, id); }
};

void right_click_in_the_window(korvelith_native::WebShell& shell) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(booted_window(shell, id));
  WebKitWebView* view = the_chat_view();
  ASSERT_NE(view, nullptr) << "no web view in the window titled Korvelith";
  MenusShown shown;
  std::optional<ConnectedHandler> handler;
  handler.emplace(view, g_signal_connect(view, "context-menu", G_CALLBACK(&record_menu), &shown));
  // On the page itself (the empty conversation's heading): no menu at all. Then in the
  // composer: its menu, without the page's entries. The composer's menu coming first in
  // the record would mean the page's went through; the events arrive in order, so once
  // one menu is recorded the page's right-click has been decided.
  // The page counts the right-clicks it is given, so a click that never arrived cannot pass
  // for a menu the shell kept shut.
  ASSERT_TRUE(eval(shell, "window.__rightClicks = 0; addEventListener('contextmenu', () => window.__rightClicks++, true);"
                          " return true;"));
  ASSERT_NO_FATAL_FAILURE(right_click(shell, view, id, "main h1, main h2, main p"));
  ASSERT_TRUE(wait_for(shell, "return window.__rightClicks === 1;")) << "the right-click on the page never arrived";
  ASSERT_NO_FATAL_FAILURE(focus_the_composer(shell));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"type", "some text"}));
  expect_typed(shell, "some text", "before the right-click");
  ASSERT_NO_FATAL_FAILURE(right_click(shell, view, id, "[aria-label=Message]"));
  ASSERT_TRUE(wait_for(shell, "return window.__rightClicks === 2;")) << "the right-click on the composer never arrived";
  // Up to five seconds for the composer's menu; the count below tells whether it came.
  korvelith_native::testing(shell).pump_until([&] { return !shown.menus.empty(); }, std::chrono::seconds(5));
  handler.reset();
  ASSERT_EQ(shown.menus.size(), 1U) << "a right-click on the page itself opened a menu, or the composer's never came";
  const auto& actions = shown.menus.front();
  EXPECT_FALSE(actions.empty());
  for (auto page_action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                           WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
    EXPECT_EQ(std::ranges::count(actions, page_action), 0) << "the composer's menu offers page action " << page_action;
  EXPECT_EQ(std::ranges::count(actions, WEBKIT_CONTEXT_MENU_ACTION_PASTE), 1) << "the composer's menu lost Paste";
}

// The toolkit's tooltip window, when one is on screen.
bool an_engine_tooltip_is_shown() {
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* w = windows; w && !shown; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    const std::string type = G_OBJECT_TYPE_NAME(widget);
    const char* name = gtk_widget_get_name(widget);
    shown = (type == "GtkTooltipWindow" || (name && std::string(name) == "gtk-tooltip")) && gtk_widget_get_mapped(widget);
  }
  g_list_free(windows);
  return shown;
}

// Counts the toolkit's asks for the view's tooltip. A hook sees every emission before any
// handler, the shell's included, so an ask the shell then turns down still counts: it
// shows the engine had a tooltip to give.
struct TooltipAsks {
  WebKitWebView* view = nullptr;
  int count = 0;
};

gboolean count_tooltip_ask(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  auto* asks = static_cast<TooltipAsks*>(data);
  if (n > 0 && g_value_get_object(&params[0]) == asks->view) ++asks->count;
  return TRUE;
}

void hover_in_the_window(korvelith_native::WebShell& shell) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(booted_window(shell, id));
  WebKitWebView* view = the_chat_view();
  ASSERT_NE(view, nullptr) << "no web view in the window titled Korvelith";
  // Room beside the window, for the pointer to leave it to. The window holds the keys
  // throughout, as under a desktop's window manager: the tooltip must go because the
  // pointer left, not because the window lost the focus.
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"windowmove", "--sync", id, "60", "60"}));
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"windowfocus", "--sync", id}));
  ASSERT_TRUE(wait_for(shell, "return document.hasFocus();")) << "the window never took the focus";
  // The first element on screen with a title, marked for the look-ups below.
  auto title = eval(shell,
                    "const e = [...document.querySelectorAll('[title]')].find(e => { const r = e.getBoundingClientRect();"
                    " return r.width > 0 && r.height > 0 && r.right < innerWidth && r.bottom < innerHeight &&"
                    " e.getAttribute('title').trim(); });"
                    " if (!e) return null; e.dataset.hovered = 'yes'; return e.getAttribute('title').trim();");
  ASSERT_TRUE(title && title->is_string()) << "no element with a title on screen";
  const std::string text = title->get<std::string>();

  TooltipAsks asks{view, 0};
  const guint signal = g_signal_lookup("query-tooltip", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(signal, 0, &count_tooltip_ask, &asks, nullptr);
  point_at(shell, view, id, "[data-hovered=yes]");
  if (::testing::Test::HasFatalFailure()) return g_signal_remove_emission_hook(signal, hook);
  const std::string tip = "const t = document.querySelector('.page-tooltip'); return t ? t.textContent : null;";
  EXPECT_TRUE(wait_for(shell, "return document.querySelector('.page-tooltip')?.textContent === " +
                                  korvelith_core::json::Json(text).dump() + ";"))
      << "the page drew no tooltip for " << text;
  // The toolkit asks after its own hover delay, and may ask again; the engine's window
  // would be up within a moment of an ask the shell let through, so the watch runs on for
  // a second past the first ask, however late that ask comes.
  bool engine_shown = false;
  std::optional<std::chrono::steady_clock::time_point> first_ask;
  korvelith_native::testing(shell).pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!first_ask && asks.count > 0) first_ask = now;
        engine_shown = an_engine_tooltip_is_shown();
        return engine_shown || (first_ask && now - *first_ask >= std::chrono::seconds(1));
      },
      std::chrono::seconds(20));
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_GT(asks.count, 0) << "the engine never had a tooltip to give, so its absence shows nothing";
  EXPECT_FALSE(engine_shown) << "the engine's own tooltip came up beside the page's";

  // Out of the window, to the screen's corner above and left of it: the page's tooltip goes.
  ASSERT_NO_FATAL_FAILURE(xdotool(shell, {"mousemove", "5", "5"}));
  EXPECT_TRUE(wait_for(shell, "return !document.querySelector('.page-tooltip');"))
      << "the page's tooltip stayed after the pointer left the window: " << eval(shell, tip).value_or(nullptr).dump();
  EXPECT_EQ(eval(shell, "return document.hasFocus();").value_or(nullptr), true) << "the window lost the focus";
}

TEST(ComposerKeys, RealPressesKeepLineBreaksAfterSelectAllAndTabReachesSendAndAttachFile) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  const auto& home = desktop.home;
  // One workspace, active at start, without folders.
  const auto config = home / ".config" / "korvelith";
  std::filesystem::create_directories(config / "workspaces" / "keys");
  korvelith_testing::write_file(
      config / "workspaces.json",
      R"([{"id":"5f3c2a1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","name":"Keys","contexts":[],"color":null,"created_at":1,)"
      R"("sort_order":0,"folder_name":"keys","sync_clock":{"name":1,"color":1,"sort_order":1,"archived":1},"folders":[]}])");
  const auto folder = home / "project";
  std::filesystem::create_directories(folder);
  korvelith_lib::Core core;
  auto dialogs = std::make_shared<korvelith_native::ScriptedDialogs>();
  dialogs->answer_folder(folder.string());
  core.app().state<korvelith_lib::access::DialogHost>()->set(dialogs);
  korvelith_lib::desktop_run::with_desktop(
      core, {}, [&](korvelith_native::WebShell& shell) { type_in_the_window(shell, folder); },
      korvelith_lib::desktop_run::WindowPlugin::On);
}

TEST(ComposerKeys, ARightClickOpensNoPageMenuAndTheComposerKeepsItsOwn) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  korvelith_lib::Core core;
  korvelith_lib::desktop_run::with_desktop(
      core, {}, [&](korvelith_native::WebShell& shell) { right_click_in_the_window(shell); },
      korvelith_lib::desktop_run::WindowPlugin::On);
}

TEST(ComposerKeys, AHoverShowsThePagesTooltipNotTheEnginesAndItGoesWhenThePointerLeaves) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  korvelith_lib::Core core;
  korvelith_lib::desktop_run::with_desktop(
      core, {}, [&](korvelith_native::WebShell& shell) { hover_in_the_window(shell); },
      korvelith_lib::desktop_run::WindowPlugin::On);
}

}  // namespace
