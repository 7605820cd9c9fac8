// The plugins that reach the desktop: events, the app's identity, window queries and the
// two window changes a page may make (its theme, a drag), dialogs, notifications, the
// opener and process control.

#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/capabilities.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"
#include "korvelith_native/desktop_services.hpp"
#include "impl.hpp"

#include <fmt/format.h>

#include <atomic>

namespace korvelith_lib::plugins {

namespace {

// The answer of the window and dialog commands in a run that has no window host.
std::string no_windows_text(std::string_view command) {
  return fmt::format("{}: there are no windows in this run", short_name(command));
}

// --- event ----------------------------------------------------------------------------

std::expected<std::string, std::string> event_name(const PluginCall& call) {
  auto name = string_arg(call, "event");
  if (!name) return name;
  if (!page_ipc::valid_event_name(*name)) return std::unexpected(fmt::format("invalid event name: {}", *name));
  return name;
}

// An event sent without a payload carries null, so listeners always get a value.
Json payload_of(const PluginCall& call) {
  auto it = call.args.find("payload");
  return it == call.args.end() ? Json(nullptr) : *it;
}

// The name of an event a page sends: valid, and not one the core owns.
std::expected<std::string, std::string> emitted_name(const PluginCall& call) {
  auto name = event_name(call);
  if (name && !page_ipc::page_may_emit(call.window, *name)) return std::unexpected(page_ipc::reserved_event_text(*name));
  return name;
}

// The name is checked in two steps, its form in event_name and the page's right to send it in
// emitted_name. Nothing is sent unless both pass.
Reply event_emit(Plugins::State& s, PluginCall& call) {
  auto name = emitted_name(call);
  if (!name) return std::unexpected(name.error());
  s.app.events().emit(*name, payload_of(call));
  return Json(nullptr);
}

Reply event_emit_to(Plugins::State& s, PluginCall& call) {
  auto name = emitted_name(call);
  if (!name) return std::unexpected(name.error());
  auto it = call.args.find("target");
  std::optional<std::string> label;
  if (it != call.args.end()) {
    // The target may be a plain string or an object with a label: "main" and {"label": "main"}
    // reach the same window. Any other shape ends as a missing target below.
    if (it->is_string()) label = it->get<std::string>();
    else label = optional_string(*it, "label");
  }
  if (!label) return std::unexpected(ipc::invalid_args_text("target", "emit_to", ipc::missing_key_text("emit_to", "target")));
  s.app.events().emit_to(*label, *name, payload_of(call));
  return Json(nullptr);
}

// Shared by all windows, so two pages do not get the same id. fetch_add gives the value before the
// addition: the first listener is 1, the next 2.
std::atomic<std::uint64_t> next_listener{1};

// Every event reaches every window's page, which keeps its own listeners; the core only
// hands out the ids the page's unlisten names.
Reply event_listen(Plugins::State&, PluginCall& call) {
  auto name = event_name(call);
  if (!name) return std::unexpected(name.error());
  return Json(next_listener.fetch_add(1));
}

// Only the name is checked. There is no list of listeners here to remove one from, since the page
// drops its own.
Reply event_unlisten(Plugins::State&, PluginCall& call) {
  auto name = event_name(call);
  if (!name) return std::unexpected(name.error());
  return Json(nullptr);
}

// --- window ---------------------------------------------------------------------------

// The window a query is about: the one named by `label`, else the caller's own.
std::string target_window(const PluginCall& call) {
  return optional_string(call.args, "label").value_or(call.window);
}

// One handler serves every read-only window query and tells them apart by the short command name.
// Each call asks the host anew, so nothing here can go stale.
Reply window_query(Plugins::State& s, PluginCall& call) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  const std::string what = short_name(call.command);
  // Answered before the window lookup because it concerns no single window: a wrong label does not
  // make it fail.
  if (what == "get_all_windows") {
    Json out = Json::array();
    for (auto& l : host->labels()) out.push_back(l);
    return out;
  }
  auto st = host->state(target_window(call));
  if (!st) return std::unexpected(fmt::format("window not found"));
  if (what == "title") return Json(st->title);
  if (what == "is_visible") return Json(st->visible);
  if (what == "is_focused") return Json(st->focused);
  if (what == "is_maximized") return Json(st->maximized);
  if (what == "is_minimized") return Json(st->minimized);
  if (what == "is_fullscreen") return Json(st->fullscreen);
  if (what == "is_decorated") return Json(st->decorated);
  // Two queries share one flag: a window that can be resized is reported as one that can be
  // maximized.
  if (what == "is_resizable" || what == "is_maximizable") return Json(st->resizable);
  // Fixed answers, though the window must still exist, because the lookup above has already run.
  if (what == "is_minimizable" || what == "is_closable" || what == "is_enabled") return Json(true);
  if (what == "is_always_on_top") return Json(st->always_on_top);
  if (what == "scale_factor") return Json(st->scale_factor);
  if (what == "theme") return Json(st->theme);
  // The host's numbers are multiplied by the scale factor to give physical pixels, and the added
  // half rounds a size to the nearest whole one: a width of 333 at 1.5 is 499.5, plus 0.5 is 500.
  auto physical = [&](int v) { return static_cast<long>(v * st->scale_factor + 0.5); };
  if (what == "inner_size") return Json{{"width", physical(st->width)}, {"height", physical(st->height)}};
  if (what == "outer_size")
    return Json{{"width", physical(st->outer_width)}, {"height", physical(st->outer_height)}};
  if (what == "inner_position" || what == "outer_position") return Json{{"x", physical(st->x)}, {"y", physical(st->y)}};
  // Reached by a query that is registered in register_desktop but has no branch above. A new one
  // needs both.
  return std::unexpected(ipc::not_built_text(call.command));
}

// A page changes only its own window.
Reply window_set_theme(Plugins::State& s, PluginCall& call) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  std::optional<std::string> theme;
  // A missing theme and null mean the same: theme stays empty and the host is asked for no
  // particular one. Any other value than "light" or "dark" is refused before the window is
  // touched.
  if (auto it = call.args.find("theme"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string() || (it->get<std::string>() != "light" && it->get<std::string>() != "dark"))
      return std::unexpected(ipc::invalid_args_text("theme", "set_theme", ipc::invalid_type(*it, "\"light\", \"dark\" or null")));
    theme = it->get<std::string>();
  }
  // Uses the caller's window and not target_window, so a label in the arguments has no effect
  // here. Dragging and maximizing below do the same.
  if (!host->set_theme(call.window, theme)) return std::unexpected(std::string("window not found"));
  return Json(nullptr);
}

Reply window_start_dragging(Plugins::State& s, PluginCall& call) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  if (!host->start_dragging(call.window)) return std::unexpected(std::string("window not found"));
  return Json(nullptr);
}

// Flips the state instead of setting it, so two calls in a row bring the window back to where it
// was.
Reply window_toggle_maximize(Plugins::State& s, PluginCall& call) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  if (!host->toggle_maximize(call.window)) return std::unexpected(std::string("window not found"));
  return Json(nullptr);
}

// --- dialog ---------------------------------------------------------------------------

WindowHost::FileDialog file_dialog_of(const Json& options, bool save) {
  WindowHost::FileDialog d;
  d.save = save;
  d.title = optional_string(options, "title").value_or("");
  // Left empty when the page gives no path, so the host can tell that from an empty string.
  d.default_path = optional_string(options, "defaultPath");
  d.directory = bool_option(options, "directory");
  d.multiple = bool_option(options, "multiple");
  // Wrong shapes are skipped rather than refused: if filters is not an array, the dialog opens
  // without any.
  if (auto it = options.find("filters"); options.is_object() && it != options.end() && it->is_array()) {
    for (const auto& f : *it) {
      WindowHost::FileFilter filter;
      filter.name = optional_string(f, "name").value_or("");
      // Extensions that are not strings are dropped. The filter is added even if none remain.
      if (auto ext = f.find("extensions"); f.is_object() && ext != f.end() && ext->is_array())
        for (const auto& e : *ext)
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

// Serves both open and save. It returns only after the host has the user's choice, and answers
// with a list, a single path or null.
Reply dialog_file(Plugins::State& s, PluginCall& call, bool save) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  auto d = file_dialog_of(options_of(call), save);
  auto chosen = host->file_dialog(call.window, d);
  // Nothing chosen is no error: the page gets null, also when it asked for several files.
  if (chosen.empty()) return Json(nullptr);
  // The shape follows the request and not the count: with multiple set, one chosen file still
  // comes as a list of one. A save dialog gives a single path whatever the options say.
  if (d.multiple && !save) {
    Json out = Json::array();
    for (auto& p : chosen) out.push_back(p);
    return out;
  }
  return Json(chosen.front());
}

Reply dialog_message(Plugins::State& s, PluginCall& call) {
  auto host = s.window_host();
  if (!host) return std::unexpected(no_windows_text(call.command));
  auto message = string_arg(call, "message");
  // The message is the one required argument. Title, kind and buttons all have defaults.
  if (!message) return std::unexpected(message.error());
  std::string title = optional_string(call.args, "title").value_or(std::string(manifest::kProductName));
  std::string kind = optional_string(call.args, "kind").value_or("info");
  std::vector<std::string> buttons;
  // Buttons are gathered in a fixed order, the okButtonLabel first, then ok, yes, no and cancel,
  // whatever order the page wrote them in. {"no": "Keep", "yes": "Delete"} gives Delete, then
  // Keep.
  if (auto ok = optional_string(call.args, "okButtonLabel")) buttons.push_back(*ok);
  if (auto it = call.args.find("buttons"); it != call.args.end() && it->is_object()) {
    for (auto key : {"ok", "yes", "no", "cancel"})
      if (auto b = optional_string(*it, key)) buttons.push_back(*b);
  }
  // The dialog needs at least one button, so a request that names none still gets one.
  if (buttons.empty()) buttons.push_back("Ok");
  auto pressed = host->message_dialog(call.window, title, *message, kind, buttons);
  // The page gets what the host reports as pressed. A dialog that ends without a button counts as
  // "Cancel", even if no such button was shown.
  return pressed ? Json(*pressed) : Json("Cancel");
}

// --- notification ---------------------------------------------------------------------

Reply notification_notify(Plugins::State& s, PluginCall& call) {
  const Json& o = options_of(call);
  std::string title = optional_string(o, "title").value_or(std::string(manifest::kProductName));
  std::string body = optional_string(o, "body").value_or("");
  // Services are optional callables, and calling an empty one would throw. The opener and process
  // commands make the same check before they use theirs.
  if (!s.services.notify) return std::unexpected(std::string("notifications are not available in this run"));
  auto shown = s.services.notify(title, body);
  if (!shown) return std::unexpected(shown.error());
  return Json(nullptr);
}

// The desktop asks no permission for notifications.
Reply notification_granted(Plugins::State&, PluginCall&) { return Json(true); }
// Unlike the handler above, which answers true, the queries bound to this one get the permission
// as a word.
Reply notification_state(Plugins::State&, PluginCall&) { return Json("granted"); }

// --- opener ---------------------------------------------------------------------------

Reply opener_open_url(Plugins::State& s, PluginCall& call) {
  auto url = string_arg(call, "url");
  if (!url) return std::unexpected(url.error());
  // Only the default handler: naming another program is not granted.
  auto with = call.args.find("with");
  // Null counts as not named, so a page may send the key without a value.
  bool named = with != call.args.end() && !with->is_null();
  auto target = capabilities::opener_target(*url);
  // A named program and an address that is not allowed get the same refusal, and both are settled
  // before the service is looked at.
  if (named || !target) return std::unexpected(capabilities::open_not_allowed_text(*url));
  if (!s.services.open_url) return std::unexpected(std::string("the opener is not available in this run"));
  // Opens the form that opener_target returned and not the text the page sent.
  auto opened = s.services.open_url(*target);
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

// Takes a list under paths or a single one under path. If paths is an array it wins, entries that
// are not strings are skipped, and an empty one ends in success with nothing shown.
Reply opener_reveal(Plugins::State& s, PluginCall& call) {
  std::vector<std::string> paths;
  if (auto it = call.args.find("paths"); it != call.args.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  } else {
    auto path = string_arg(call, "path");
    if (!path) return std::unexpected(path.error());
    paths.push_back(*path);
  }
  if (!s.services.reveal) return std::unexpected(std::string("the file manager is not available in this run"));
  for (const auto& p : paths) {
    // A relative path would depend on the app's working directory. Paths are taken one at a time,
    // so the ones before a refused path have already been shown.
    if (!std::filesystem::path(p).is_absolute()) return std::unexpected(fmt::format("path must be absolute: {}", p));
    auto shown = s.services.reveal(p);
    if (!shown) return std::unexpected(shown.error());
  }
  return Json(nullptr);
}

// --- process --------------------------------------------------------------------------

Reply process_exit(Plugins::State& s, PluginCall& call) {
  int code = 0;
  // A missing code or one that is not an integer leaves the exit code at 0.
  if (auto it = call.args.find("code"); it != call.args.end() && it->is_number_integer()) code = it->get<int>();
  if (!s.services.exit) return std::unexpected(std::string("process control is not available in this run"));
  s.services.exit(code);
  return Json(nullptr);
}

// Takes no arguments, so the only refusal is a run without the service.
Reply process_restart(Plugins::State& s, PluginCall&) {
  if (!s.services.restart) return std::unexpected(std::string("process control is not available in this run"));
  s.services.restart();
  return Json(nullptr);
}

}  // namespace

// Fills in the three services that the native library offers. Exit and restart are not set here,
// and the process commands answer with an error until someone sets them.
Services default_services() {
  Services s;
  s.open_url = [](const std::string& url) { return korvelith_native::open_uri(url); };
  s.reveal = [](const std::string& path) { return korvelith_native::reveal_in_file_manager(path); };
  s.notify = [](const std::string& title, const std::string& body) {
    // The product name goes along with every notification, besides the title that the page may
    // choose.
    return korvelith_native::show_notification(std::string(manifest::kProductName), title, body);
  };
  return s;
}

// Binds each command name to its handler. A name keeps the form "plugin:group|command", and
// several handlers rely on the short command part to choose or word their answer. All of them are
// synchronous: the reply is ready when the handler returns.
void register_desktop(Plugins::State& state) {
  auto& h = state.handlers;
  h["plugin:event|emit"].sync = event_emit;
  h["plugin:event|emit_to"].sync = event_emit_to;
  h["plugin:event|listen"].sync = event_listen;
  h["plugin:event|unlisten"].sync = event_unlisten;

  // Makes a handler with a fixed answer. The value is captured by copy and copied again for each
  // reply, so one call cannot change what the next one gets.
  auto value = [](Json v) { return [v](Plugins::State&, PluginCall&) -> Reply { return v; }; };
  h["plugin:app|version"].sync = value(Json(std::string(manifest::kVersion)));
  h["plugin:app|name"].sync = value(Json(std::string(manifest::kProductName)));
  h["plugin:app|identifier"].sync = value(Json(std::string(manifest::kIdentifier)));
  h["plugin:app|framework_version"].sync = value(Json(std::string(manifest::kVersion)));
  // Null is a real answer here: the command succeeds and has no bundle type to name.
  h["plugin:app|bundle_type"].sync = value(Json(nullptr));
  h["plugin:app|supports_multiple_windows"].sync = value(Json(true));
  h["plugin:app|register_listener"].sync = value(Json(nullptr));
  h["plugin:app|remove_listener"].sync = value(Json(nullptr));

  // This list and the branches in window_query belong together: a name only here is answered as
  // not built, a name only there is not reached through this registration.
  for (auto q : {"get_all_windows", "title", "is_visible", "is_focused", "is_maximized", "is_minimized", "is_fullscreen",
                 "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_enabled",
                 "is_always_on_top", "scale_factor", "theme", "inner_size", "outer_size", "inner_position",
                 "outer_position"})
    h[fmt::format("plugin:window|{}", q)].sync = window_query;
  h["plugin:window|set_theme"].sync = window_set_theme;
  h["plugin:window|start_dragging"].sync = window_start_dragging;
  h["plugin:window|internal_toggle_maximize"].sync = window_toggle_maximize;

  // Open and save differ only in the last argument, which also decides whether several paths can
  // come back.
  h["plugin:dialog|open"].sync = [](Plugins::State& s, PluginCall& c) { return dialog_file(s, c, false); };
  h["plugin:dialog|save"].sync = [](Plugins::State& s, PluginCall& c) { return dialog_file(s, c, true); };
  h["plugin:dialog|message"].sync = dialog_message;

  // Two command names, one handler: notify and show take the same options and give the same reply.
  h["plugin:notification|notify"].sync = notification_notify;
  h["plugin:notification|show"].sync = notification_notify;
  h["plugin:notification|is_permission_granted"].sync = notification_granted;
  // Asking for permission opens no prompt and answers at once with the same word as reading its
  // state.
  h["plugin:notification|request_permission"].sync = notification_state;
  h["plugin:notification|permission_state"].sync = notification_state;
  h["plugin:notification|check_permissions"].sync = notification_state;
  h["plugin:notification|register_listener"].sync = value(Json(nullptr));
  h["plugin:notification|remove_listener"].sync = value(Json(nullptr));
  // No record of shown notifications is kept here, so the active and pending lists are both empty.
  h["plugin:notification|get_active"].sync = value(Json::array());
  h["plugin:notification|get_pending"].sync = value(Json::array());

  h["plugin:opener|open_url"].sync = opener_open_url;
  h["plugin:opener|reveal_item_in_dir"].sync = opener_reveal;

  h["plugin:process|exit"].sync = process_exit;
  h["plugin:process|restart"].sync = process_restart;
}

}  // namespace korvelith_lib::plugins
