#pragma once

// The desktop shell the app needs of the platform: an application object that owns the
// event loop and the single-instance activation, and windows by label, each holding one
// web view that shows a page of the app's own URI scheme. Pages talk to the core through
// one script message handler with reply; the core talks to pages by calling a function
// of theirs with the event's name and JSON text as arguments.
//
// Everything but post(), quit(), send_event() and send_channel() must be called on the thread that runs
// run() (the main thread); handlers are called on it. The dialogs are not the shell's:
// they are korvelith_native::Dialogs (dialogs.hpp), which never run a nested loop.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_native {

// The scheme and host of the pages' origin: korvelith://app/<route>.
inline constexpr std::string_view kAppScheme = "korvelith";
inline constexpr std::string_view kAppOrigin = "korvelith://app";

// The address of a page route ("" for the main page, "indicator/", ...).
std::string app_url(std::string_view route);

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string route;  // page route on the app scheme
  int width = 800;
  int height = 600;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  std::optional<std::pair<int, int>> position;  // none: placed by the window manager
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_show = true;
  bool transparent = false;
  // False: the page's timers keep their full rate while the window is hidden.
  bool background_throttling = true;
  // Shows the app's menu bar (set_menu_bar) at the top of the window.
  bool menu_bar = false;
  // False: never takes the keyboard focus, not even when clicked.
  bool focusable = true;
  // Shown on every workspace of the desktop.
  bool all_workspaces = false;
};

// The app's menu bar: top-level menus of items. A custom item reports its id when chosen;
// a standard item does its usual work in the window that has the focus.
enum class StandardItem {
  About, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen, Minimize, Maximize,
};
struct MenuItem {
  enum class Kind { Custom, Separator, Standard };
  Kind kind = Kind::Custom;
  std::string id;           // custom items
  std::string text;         // custom items; standard items have their own
  std::string accelerator;  // "CmdOrCtrl+," ("CommandOrControl" is Control here); empty: none
  StandardItem standard = StandardItem::About;
  std::string icon;  // a freedesktop icon name ("help-about"); empty: none

  static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
    return {Kind::Custom, std::move(id), std::move(text), std::move(accelerator), StandardItem::About, {}};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, {}, StandardItem::About, {}}; }
  static MenuItem of(StandardItem item) { return {Kind::Standard, {}, {}, {}, item, {}}; }
  bool operator==(const MenuItem&) const = default;
};
struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
  bool operator==(const Submenu&) const = default;
};
using MenuBar = std::vector<Submenu>;

// The text a standard item shows.
std::string_view standard_item_text(StandardItem item);

// The accelerator grammar of the app ("CmdOrCtrl+Shift+N": `+`-joined modifiers
// CommandOrControl/CmdOrCtrl, Control/Ctrl, Alt, Shift, Super and one key) in the desktop
// toolkit's form ("<Primary><Shift>n"); none when it does not parse.
std::optional<std::string> toolkit_accelerator(std::string_view accelerator);

// A monitor's work area (what panels and docks leave free) in physical pixels, and its
// scale factor (physical pixels per logical one).
struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const MonitorArea&) const = default;
};

struct AboutInfo {
  std::string name;
  std::string version_text;  // shown as is: "Version 0.0.7"
  std::string copyright;
  std::string comments;
  std::string icon_png;  // PNG bytes; empty or undecodable: the app's own icon
};

class WebShell {
 public:
  // One page message: the sender's window label and the message text; `reply` must be
  // called exactly once, from any thread.
  using MessageHandler =
      std::function<void(std::string window, std::string message, std::function<void(std::string)> reply)>;

  struct Handlers {
    // Serves a GET of `path` (percent-encoded, without the query) on the app scheme.
    std::function<SchemeResponse(std::string_view path)> serve;
    // A message posted by the main frame of a page of the app's own origin. Messages
    // from any other page or frame never get here.
    MessageHandler message;
    // The owner asked to close the window; true keeps it open (the handler may hide it).
    std::function<bool(std::string_view window)> close_requested;
    // The window is gone (closed and not kept open).
    std::function<void(std::string_view window)> closed;
    // The window's web view started loading a page (the first load or a reload).
    std::function<void(std::string_view window)> page_loading;
    // The event loop is running; called once, before any window exists.
    std::function<void()> ready;
    // The app was launched again while this instance runs.
    std::function<void()> activated_again;
    // The event loop is ending.
    std::function<void()> exiting;
    // A web view is about to navigate to `url` (also a page's request for a new window,
    // which never opens one): true lets it. Unset: only the app's own pages load.
    std::function<bool(std::string_view window, std::string_view url)> navigation;
  };

  struct Options {
    std::string app_id;  // reverse-DNS application id
    // One instance per session: a second launch activates the first and exits.
    bool unique = true;
    // The pages are driven by tests: each page is told so (`window.__korvelithTestHooks`)
    // and then hands its module and stores to the scripts that drive it. Off, a page
    // keeps them to itself.
    bool test_hooks = false;
    Handlers handlers;
  };

  virtual ~WebShell() = default;

  // Runs the event loop until quit() or the last window closes; returns the exit status.
  virtual int run() = 0;
  // Any thread.
  virtual void quit() = 0;
  // Runs `fn` on the main thread (any thread; queued even when called on it).
  virtual void post(std::function<void()> fn) = 0;

  // Creates the window (and its web view loading the route). False when the label is taken.
  virtual bool open_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Show (un-minimise and focus), hide; false when there is no such window.
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  // Asks the window to close as the owner's close button does (close_requested decides).
  virtual bool request_close(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) const = 0;
  virtual bool any_visible() const = 0;
  // The window's current size in logical pixels.
  virtual std::optional<std::pair<int, int>> size(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  // Sends an event to one window's page, or to every window when `window` is empty. The
  // payload is JSON text, handed to the page as a function argument. Any thread.
  virtual void send_event(std::string window, std::string name, std::string payload_json) = 0;
  // Sends one message of the channel `id` to that window's page, on a path of its own:
  // the page hands it to the channel it opened, never to its event listeners. Any thread.
  virtual void send_channel(std::string window, std::string id, std::string payload_json) = 0;

  // What a page may ask of its window (main thread only, like the rest).
  struct WindowState {
    std::string title;
    bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
    bool decorated = true, resizable = true, always_on_top = false;
    int x = 0, y = 0, width = 0, height = 0, outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    bool dark = false;
  };
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  // "light", "dark", or none to follow the desktop.
  virtual bool set_theme(std::string_view label, std::optional<std::string> theme) = 0;
  // Starts moving the window with the pointer, as a press on a title bar does.
  virtual bool start_dragging(std::string_view label) = 0;
  virtual bool toggle_maximize(std::string_view label) = 0;

  // Sets the app's menu bar; `chosen` gets the id of a custom item (main thread).
  virtual std::expected<void, std::string> set_menu_bar(const MenuBar& bar,
                                                        std::function<void(std::string id)> chosen) = 0;
  // Changes the bar last set with `edit` and shows the result, keeping its handler;
  // nothing before a bar is set or off the main thread.
  virtual std::expected<void, std::string> edit_menu_bar(const std::function<void(MenuBar&)>& edit) = 0;
  // The standard About window, in front; nothing when called off the main thread.
  virtual void show_about(const AboutInfo& info) = 0;

  // Clicks pass through the window to what lies beneath (true) or reach it (false).
  virtual bool set_ignore_mouse(std::string_view label, bool ignore) = 0;
  // The primary monitor's width in logical pixels; none when there is no primary monitor.
  virtual std::optional<int> primary_monitor_width() const = 0;
  // The monitor under the pointer; none when the pointer or its monitor is unknown.
  virtual std::optional<MonitorArea> pointer_monitor() const = 0;
  // The primary monitor (else the first one); none when there is no monitor.
  virtual std::optional<MonitorArea> primary_monitor() const = 0;
  // Sets the window's inner size in logical pixels, also for a window built unresizable.
  virtual bool set_size(std::string_view label, int width, int height) = 0;
  // Moves the window's top-left corner to a position in physical pixels.
  virtual bool move_to(std::string_view label, int x, int y) = 0;
};

// The GTK 3 + WebKitGTK implementation. Call on the main thread, once per process; null
// when no display can be opened.
std::unique_ptr<WebShell> make_web_shell(WebShell::Options options);

}  // namespace korvelith_native
