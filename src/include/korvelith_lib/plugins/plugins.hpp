#pragma once

// The page-facing plugin commands ("plugin:<plugin>|<command>"): file system, paths,
// events, HTTP, windows, dialogs, notifications, the opener, process control and the
// app's identity. They never reach the command dispatcher: each call is first checked
// against the calling window's capability (capabilities.hpp), then its paths or address
// against the command's scope, and only then run.
//
// Bodies run off the main thread (on the blocking pool, or on the runtime for HTTP);
// what needs the windows goes through the WindowHost the desktop shell installs. Without
// windows (korvelithctl, the bridge-only run, tests) those commands fail with a text
// saying so.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/args.hpp"
#include "korvelith_lib/ipc/reply.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib::plugins {

using Json = ipc::Json;
using Reply = ipc::Reply;
using Done = std::function<void(Reply)>;

inline constexpr std::string_view kPrefix = "plugin:";

bool is_plugin_command(std::string_view name);

struct PluginCall {
  std::string command;  // the whole name, "plugin:fs|exists"
  Json args = Json::object();
  std::string window;   // the calling window's label
  ipc::ChannelOpener open_channel;
};

// What the plugins need of the windows. Every method may be called from any thread; the
// implementation hands the work to the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  struct State {
    std::string title;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool always_on_top = false;
    int x = 0, y = 0;                 // outer position, logical pixels
    int width = 0, height = 0;        // inner size, logical pixels
    int outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    std::string theme;                // "light" or "dark"
  };
  struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
  };
  struct FileDialog {
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
    bool save = false;
  };

  virtual std::vector<std::string> labels() = 0;
  virtual std::optional<State> state(const std::string& window) = 0;
  // none: follow the system.
  virtual bool set_theme(const std::string& window, std::optional<std::string> theme) = 0;
  virtual bool start_dragging(const std::string& window) = 0;
  virtual bool toggle_maximize(const std::string& window) = 0;
  // The chosen paths (empty when the owner cancelled).
  virtual std::vector<std::string> file_dialog(const std::string& window, const FileDialog& dialog) = 0;
  // A message with the given buttons; the label of the button pressed, none when closed.
  virtual std::optional<std::string> message_dialog(const std::string& window, const std::string& title,
                                                    const std::string& message, const std::string& kind,
                                                    const std::vector<std::string>& buttons) = 0;
};

// The platform services the plugins use, replaceable in tests.
struct Services {
  // Opens an address in the owner's default handler.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // Shows the containing folder of a path in the file manager.
  std::function<std::expected<void, std::string>(const std::string& path)> reveal;
  // Shows a desktop notification.
  std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)> notify;
  // Ends the app with a status; restarts it.
  std::function<void(int code)> exit;
  std::function<void()> restart;
  // The app's executable as it was installed when the app started (an update replaces
  // the folder it is in); empty where updates cannot be installed (korvelithctl, tests).
  std::filesystem::path installed_executable;
};

// The platform's own services: GIO for the opener and the file manager, the desktop
// notification service over D-Bus, and the app's own shut-down for exit and restart
// (which the app supplies once it runs).
Services default_services();

class Plugins {
 public:
  explicit Plugins(AppState& app, Services services = default_services());
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Checks and runs one plugin command; `done` is called exactly once, on any thread.
  void invoke(PluginCall call, Done done);
  // The same, waiting for the reply (not on the runtime's threads).
  Reply call_blocking(PluginCall call);

  // Closes every resource the window's page holds (HTTP transfers, file watches): its page
  // is gone or loading again. Returns at once; the closing runs on the blocking pool.
  void close_window(std::string_view window);

  void set_window_host(std::shared_ptr<WindowHost> host);
  Services& services() { return services_; }

  struct State;

 private:
  AppState& app_;
  Services services_;
  std::shared_ptr<State> state_;
};

}  // namespace korvelith_lib::plugins
