#pragma once

// The GTK 3 + WebKitGTK 4.1 desktop shell, shared by its parts: the application and its
// loop (shell.cpp), windows (windows.cpp), the pages' scheme and messages (pages.cpp),
// menus and About (menus.cpp) and the test operations (testing.cpp).

#include "korvelith_native/web_shell.hpp"
#include "korvelith_native/web_shell_testing.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvelith_native::gtk {

inline constexpr const char* kHandlerName = "korvelith";

// Runs `fn` on the default main context: at once when called on its owner, else queued.
void invoke_on_main(std::function<void()> fn, bool always_queue = false);

// A page of the app's own origin.
bool is_own_page(const char* uri);

// Memory limits of the web processes (the pages') and of the network process.
inline constexpr unsigned kWebProcessLimitMb = 256;
inline constexpr unsigned kNetworkProcessLimitMb = 96;
inline constexpr double kMemoryPollSeconds = 10.0;

// The one web context of the process, with those limits; every view is made in it.
WebKitWebContext* web_context();

class GtkWebShell;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWebShell* shell = nullptr;
  bool ignore_mouse = false;
  bool resizable = true;
};

class GtkWebShell final : public WebShell, public WebShellTesting {
 public:
  explicit GtkWebShell(Options options);
  ~GtkWebShell() override;

  // The scheme handler's and the standard actions' target; one shell per process.
  static GtkWebShell* current();

  int run() override;
  void quit() override;
  void post(std::function<void()> fn) override;

  bool open_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool request_close(std::string_view label) override;
  bool is_visible(std::string_view label) const override;
  bool any_visible() const override;
  std::optional<std::pair<int, int>> size(std::string_view label) const override;
  std::vector<std::string> labels() const override;

  void send_event(std::string window, std::string name, std::string payload_json) override;
  void send_channel(std::string window, std::string id, std::string payload_json) override;

  std::optional<WindowState> window_state(std::string_view label) const override;
  bool set_theme(std::string_view label, std::optional<std::string> theme) override;
  bool start_dragging(std::string_view label) override;
  bool toggle_maximize(std::string_view label) override;

  std::expected<void, std::string> set_menu_bar(const MenuBar& bar,
                                                std::function<void(std::string id)> chosen) override;
  std::expected<void, std::string> edit_menu_bar(const std::function<void(MenuBar&)>& edit) override;
  void show_about(const AboutInfo& info) override;

  bool set_ignore_mouse(std::string_view label, bool ignore) override;
  std::optional<int> primary_monitor_width() const override;
  std::optional<MonitorArea> pointer_monitor() const override;
  std::optional<MonitorArea> primary_monitor() const override;
  bool set_size(std::string_view label, int width, int height) override;
  bool move_to(std::string_view label, int x, int y) override;

  // WebShellTesting
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;
  void evaluate(std::string_view label, std::string body,
                std::function<void(std::expected<std::string, std::string>)> done) override;
  void snapshot_png(std::string_view label, std::string path,
                    std::function<void(std::expected<void, std::string>)> done) override;
  bool press_key(std::string_view label, std::string_view accelerator) override;

 private:
  Window* find(std::string_view label) const;
  void on_activate();

  // windows.cpp
  static void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                                  gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void apply_input_shape(Window* w);

  // pages.cpp
  static void install_page_script(WebKitUserContentManager* content, const std::string& label, bool test_hooks);
  // Calls the page's function `body` (one of the two below) with `name` and `payload`.
  static void call_page_deliver(Window* w, const char* body, const std::string& name, const std::string& payload);
  static const char* const kDeliverEvent;
  static const char* const kDeliverChannel;
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
  std::string view_label(WebKitWebView* view) const;

  // menus.cpp
  void on_custom_item(const char* action);
  static const char* standard_action(StandardItem item);
  static std::string standard_accelerator(StandardItem item);
  Window* active_window() const;
  void install_standard_actions();
  void on_custom_item_id(const std::string& id);

  std::optional<bool> default_dark_;  // the desktop's own preference, before a page set one
  Options options_;
  GtkApplication* app_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool activated_ = false;
  std::thread::id main_thread_;
  std::vector<guint> signal_sources_;
  std::vector<std::string> menu_ids_;  // custom item ids by action number
  std::function<void(std::string)> menu_chosen_;
  std::optional<MenuBar> menu_bar_;  // as last set
  bool standard_installed_ = false;
  GtkWidget* about_ = nullptr;
};

}  // namespace korvelith_native::gtk
