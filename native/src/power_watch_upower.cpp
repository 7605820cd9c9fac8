#include "korvelith_native/power_watch.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <future>
#include <thread>

namespace korvelith_native {

namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr int kCallTimeoutMs = 10000;

class UPowerWatch final : public PowerWatch {
 public:
  explicit UPowerWatch(PowerCallback callback) : callback_(std::move(callback)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }

  ~UPowerWatch() override {
    if (thread_.joinable()) {
      g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
      thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::expected<void, std::string> start() {
    std::promise<std::expected<void, std::string>> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    auto outcome = result.get();
    if (!outcome) thread_.join();
    return outcome;
  }

 private:
  void run(std::promise<std::expected<void, std::string>>& started) {
    pthread_setname_np(pthread_self(), "korvelith-power");  // 15 characters at most
    g_main_context_push_thread_default(context_);
    auto connected = connect();
    if (!connected) {
      g_main_context_pop_thread_default(context_);
      started.set_value(std::unexpected(connected.error()));
      return;
    }
    subscriptions_[0] = g_dbus_connection_signal_subscribe(
        bus_, kUPower, "org.freedesktop.DBus.Properties", "PropertiesChanged", kUPowerPath, kUPower,
        G_DBUS_SIGNAL_FLAGS_NONE, &UPowerWatch::on_properties_changed, this, nullptr);
    subscriptions_[1] = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &UPowerWatch::on_sleep, this, nullptr);
    // Read after subscribing, so that a change in between is not missed.
    auto first = read_all();
    if (!first) {
      finish();
      g_main_context_pop_thread_default(context_);
      started.set_value(std::unexpected(first.error()));
      return;
    }
    started.set_value({});
    report();
    g_main_loop_run(loop_);
    finish();
    g_main_context_pop_thread_default(context_);
  }

  std::expected<void, std::string> connect() {
    GError* error = nullptr;
    // A connection of its own: its signals are dispatched on this thread's context.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) return std::unexpected(take(error, "no system bus"));
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) return std::unexpected(take(error, "could not connect to the system bus"));
    return {};
  }

  void finish() {
    for (guint& id : subscriptions_) {
      if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
      id = 0;
    }
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }

  static std::string take(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
  }

  // Takes the two values out of a property dictionary (a{sv}); true when either was there.
  bool take_values(GVariant* dict) {
    bool seen = false;
    gboolean value = FALSE;
    if (g_variant_lookup(dict, "OnBattery", "b", &value)) {
      on_battery_ = value;
      seen = true;
    }
    if (g_variant_lookup(dict, "LidIsClosed", "b", &value)) {
      lid_closed_ = value;
      seen = true;
    }
    return seen;
  }

  std::expected<void, std::string> read_all() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kUPower, kUPowerPath, "org.freedesktop.DBus.Properties",
                                                  "GetAll", g_variant_new("(s)", kUPower), G_VARIANT_TYPE("(a{sv})"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return std::unexpected(take(error, "the power daemon did not answer"));
    GVariant* dict = g_variant_get_child_value(reply, 0);
    take_values(dict);
    g_variant_unref(dict);
    g_variant_unref(reply);
    return {};
  }

  void report() {
    if (callback_) callback_(on_battery_, lid_closed_);
  }

  static void on_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    auto* self = static_cast<UPowerWatch*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    bool seen = self->take_values(changed);
    g_variant_unref(changed);
    GVariant* invalidated = g_variant_get_child_value(parameters, 2);
    gsize n = 0;
    const gchar** names = g_variant_get_strv(invalidated, &n);
    for (gsize i = 0; i < n; ++i) {
      std::string_view name(names[i]);
      if (name == "OnBattery" || name == "LidIsClosed") seen = true;
    }
    bool reread = n > 0;
    g_free(names);
    g_variant_unref(invalidated);
    if (!seen) return;
    if (reread) (void)self->read_all();
    self->report();
  }

  static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
    auto* self = static_cast<UPowerWatch*>(data);
    (void)self->read_all();
    self->report();
  }

  PowerCallback callback_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscriptions_[2] = {0, 0};
  bool on_battery_ = false;
  bool lid_closed_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<PowerWatch>, std::string> watch_power(PowerCallback callback) {
  auto watch = std::make_unique<UPowerWatch>(std::move(callback));
  if (auto started = watch->start(); !started) return std::unexpected(started.error());
  return watch;
}

}  // namespace korvelith_native
