#pragma once

// The desktop shell the app needs of the platform: an application object that owns the
// event loop and the single-instance activation, and windows by label, each holding one
// web view that shows a page of the app's own URI scheme. Pages talk to the core through
// one script message handler with reply; the core talks to pages by calling a function
// of theirs with the event's name and JSON text as arguments.
//
// Everything but post(), quit() and send_event() must be called on the thread that runs
// run() (the main thread); handlers are called on it.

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
  };

  struct Options {
    std::string app_id;  // reverse-DNS application id
    // One instance per session: a second launch activates the first and exits.
    bool unique = true;
    Handlers handlers;
  };

  virtual ~WebShell() = default;

  // Runs the event loop until quit() or the last window closes; returns the exit status.
  virtual int run() = 0;
  // Any thread.
  virtual void quit() = 0;
  // Runs `fn` on the main thread (any thread; queued even when called on it).
  virtual void post(std::function<void()> fn) = 0;

  // Runs the event loop's pending work until `done` answers true (then true) or `timeout`
  // has passed (then false): for callers on the main thread that must wait for a page.
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;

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

  // Runs `body` as the body of an async JavaScript function in the window's page and
  // hands over the JSON text of its result, or the script's error.
  virtual void evaluate(std::string_view label, std::string body,
                        std::function<void(std::expected<std::string, std::string>)> done) = 0;

  // Writes what the window's web view shows to a PNG file.
  virtual void snapshot_png(std::string_view label, std::string path,
                            std::function<void(std::expected<void, std::string>)> done) = 0;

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

  struct FileChooser {
    std::string title;
    std::optional<std::string> folder_or_file;  // where it opens
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
    bool directory = false, multiple = false, save = false;
  };
  // A modal chooser over the window; the chosen paths, empty when cancelled.
  virtual std::vector<std::string> choose_files(std::string_view label, const FileChooser& chooser) = 0;
  // A modal message with the given buttons; the pressed button's text, none when closed.
  virtual std::optional<std::string> message_box(std::string_view label, const std::string& title,
                                                 const std::string& message, const std::string& kind,
                                                 const std::vector<std::string>& buttons) = 0;
};

// The GTK 3 + WebKitGTK implementation. Call on the main thread, once per process; null
// when no display can be opened.
std::unique_ptr<WebShell> make_web_shell(WebShell::Options options);

}  // namespace korvelith_native
