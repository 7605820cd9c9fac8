// The application object and its event loop: start, single-instance activation, the
// end signals and the hand-over of work to the main thread.

#include "web_shell/shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <thread>

namespace korvelith_native {

std::string app_url(std::string_view route) {
  std::string url(kAppOrigin);
  url += '/';
  url += route;
  return url;
}

}  // namespace korvelith_native

namespace korvelith_native::gtk {

namespace {
GtkWebShell* g_shell = nullptr;
}  // namespace

GtkWebShell* GtkWebShell::current() { return g_shell; }

WebKitWebContext* web_context() {
  // An idle app keeps its web processes small: past these sizes WebKit drops its caches
  // (conservative at a third, strict at half, its defaults), checked every few seconds
  // rather than only under the system's own memory pressure.
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* network = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(network, kNetworkProcessLimitMb);
    webkit_memory_pressure_settings_set_poll_interval(network, kMemoryPollSeconds);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);

    WebKitMemoryPressureSettings* pages = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pages, kWebProcessLimitMb);
    webkit_memory_pressure_settings_set_poll_interval(pages, kMemoryPollSeconds);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pages, nullptr));
    webkit_memory_pressure_settings_free(pages);
    return made;
  }();
  return context;
}

// Runs `fn` on the default main context: at once when called on its owner, else queued.
void invoke_on_main(std::function<void()> fn, bool always_queue) {
  auto* heap = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (always_queue) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, destroy);
  } else {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, heap, destroy);
  }
}

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

GtkWebShell::GtkWebShell(Options options) : options_(std::move(options)) {
  GApplicationFlags flags = options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  app_ = gtk_application_new(options_.app_id.c_str(), flags);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkWebShell*>(self)->on_activate();
                   }),
                   this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* s = static_cast<GtkWebShell*>(self);
                     if (s->options_.handlers.exiting) s->options_.handlers.exiting();
                   }),
                   this);

  // The scheme is registered once: the context lives as long as the process.
  WebKitWebContext* context = web_context();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    scheme_registered = true;
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkWebShell::on_scheme_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  g_shell = this;
}

GtkWebShell::~GtkWebShell() {
  for (guint id : signal_sources_) g_source_remove(id);
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows) {
    if (w->window) gtk_widget_destroy(w->window);
    g_object_unref(w->content);
  }
  if (about_) gtk_widget_destroy(about_);
  if (g_shell == this) g_shell = nullptr;
  g_object_unref(app_);
}

int GtkWebShell::run() {
  main_thread_ = std::this_thread::get_id();
  // An interrupt or a termination request ends the loop the orderly way.
  for (int signal : {SIGINT, SIGTERM}) {
    signal_sources_.push_back(g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
      static_cast<GtkWebShell*>(self)->quit();
      return G_SOURCE_CONTINUE;
    }, this));
  }
  // The app parses its own command line; GApplication sees none.
  return g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void GtkWebShell::quit() {
  invoke_on_main([this] {
    // Closing the windows first lets each page go before the loop stops.
    for (auto& [label, w] : windows_) {
      if (w->window) gtk_widget_hide(w->window);
    }
    g_application_quit(G_APPLICATION(app_));
  });
}

void GtkWebShell::post(std::function<void()> fn) { invoke_on_main(std::move(fn), true); }

Window* GtkWebShell::find(std::string_view label) const {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkWebShell::on_activate() {
  if (!activated_) {
    activated_ = true;
    // Hidden windows keep the application alive; the hold covers the moment before the
    // first window exists.
    g_application_hold(G_APPLICATION(app_));
    if (options_.handlers.ready) options_.handlers.ready();
    g_application_release(G_APPLICATION(app_));
    return;
  }
  if (options_.handlers.activated_again) options_.handlers.activated_again();
}

}  // namespace korvelith_native::gtk

namespace korvelith_native {

std::unique_ptr<WebShell> make_web_shell(WebShell::Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<gtk::GtkWebShell>(std::move(options));
}

}  // namespace korvelith_native
