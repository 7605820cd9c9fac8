// Who records from a microphone: the sound server's recording streams, attributed
// through /proc to the application that owns a window, named by its systemd unit, its
// window class or its executable, with the known call applications under one id.

#include "korvelith_native/meetings.hpp"

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/utf8.hpp>

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

namespace korvelith_native::meetings {

namespace fs = std::filesystem;
using korvelith_core::utf8::ascii_lower;

namespace {

// A stuck sound server must not hold up the watch that asks every 2 s for long.
constexpr pa_usec_t kServerTimeout = 5 * PA_USEC_PER_SEC;
// Process trees deeper than this are not walked further (a loop in a fake /proc, a
// reused pid).
constexpr int kMaxAncestors = 64;
constexpr std::uintmax_t kMaxProcFileBytes = 64 * 1024;

std::optional<std::int32_t> parse_pid(std::string_view text) {
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// What one round trip to the sound server found.
struct ServerView {
  std::optional<std::string> default_source;
  std::set<std::uint32_t> monitors;            // indices of the sources that monitor an output
  std::unordered_map<std::string, bool> is_monitor_by_name;
  struct Output {
    std::uint32_t source = PA_INVALID_INDEX;
    bool corked = false;
    std::optional<std::int32_t> pid;
    std::string binary;
    std::string app_name;
  };
  std::vector<Output> outputs;
};

std::string prop(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? std::string(value) : std::string();
}

// One connection, the server's default source, its sources and its recording streams;
// never starts a server.
std::expected<ServerView, std::string> ask_server() {
  struct Session {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    ~Session() {
      if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
      if (loop) pa_mainloop_free(loop);
    }
  } s;
  s.loop = pa_mainloop_new();
  if (!s.loop) return std::unexpected(std::string("cannot create the sound server's event loop"));
  pa_mainloop_api* api = pa_mainloop_get_api(s.loop);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Korvelith");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "korvelith");
  s.context = pa_context_new_with_proplist(api, "Korvelith", props);
  pa_proplist_free(props);
  if (!s.context) return std::unexpected(std::string("cannot create the sound server's client"));

  bool timed_out = false;
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), kServerTimeout);
  pa_time_event* timer = api->time_new(
      api, &when, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) { *static_cast<bool*>(data) = true; },
      &timed_out);
  auto run_until = [&](auto done) {
    while (!done() && !timed_out)
      if (pa_mainloop_iterate(s.loop, 1, nullptr) < 0) break;
    return done();
  };

  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    api->time_free(timer);
    return std::unexpected(std::string(pa_strerror(pa_context_errno(s.context))));
  }
  const bool settled = run_until([&] {
    const auto state = pa_context_get_state(s.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(s.context) != PA_CONTEXT_READY) {
    api->time_free(timer);
    const int code = settled ? pa_context_errno(s.context) : PA_ERR_TIMEOUT;
    return std::unexpected(std::string(pa_strerror(code)));
  }

  ServerView view;
  int pending = 3;
  struct Ctx {
    ServerView* view;
    int* pending;
  } ctx{&view, &pending};
  pa_operation* ops[3] = {
      pa_context_get_server_info(
          s.context,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* c = static_cast<Ctx*>(data);
            if (info && info->default_source_name) c->view->default_source = info->default_source_name;
            --*c->pending;
          },
          &ctx),
      pa_context_get_source_info_list(
          s.context,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* c = static_cast<Ctx*>(data);
            if (eol) {
              --*c->pending;
              return;
            }
            const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            if (monitor) c->view->monitors.insert(info->index);
            if (info->name) c->view->is_monitor_by_name[info->name] = monitor;
          },
          &ctx),
      pa_context_get_source_output_info_list(
          s.context,
          [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            auto* c = static_cast<Ctx*>(data);
            if (eol) {
              --*c->pending;
              return;
            }
            ServerView::Output out;
            out.source = info->source;
            out.corked = info->corked != 0;
            out.pid = parse_pid(prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
            out.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
            out.app_name = prop(info->proplist, PA_PROP_APPLICATION_NAME);
            c->view->outputs.push_back(std::move(out));
          },
          &ctx),
  };
  const bool answered = std::all_of(std::begin(ops), std::end(ops), [](pa_operation* op) { return op != nullptr; }) &&
                        run_until([&] { return pending <= 0; });
  const int code = pa_context_errno(s.context);
  for (pa_operation* op : ops) {
    if (!op) continue;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  api->time_free(timer);
  if (!answered) return std::unexpected(std::string(pa_strerror(timed_out ? PA_ERR_TIMEOUT : code)));
  return view;
}

// ---- /proc --------------------------------------------------------------------------------

std::optional<std::string> proc_file(const fs::path& proc_root, std::int32_t pid, const char* name) {
  auto file = korvelith_core::fsguard::open_regular(proc_root / std::to_string(pid) / name);
  if (!file) return std::nullopt;
  auto read = korvelith_core::fsguard::read_bounded(std::move(*file), kMaxProcFileBytes);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

// The parent's pid from /proc/PID/stat: the fourth field, counted after the command
// name's closing parenthesis (the name itself may hold blanks and parentheses).
std::optional<std::int32_t> parent_of(const fs::path& proc_root, std::int32_t pid) {
  auto stat = proc_file(proc_root, pid, "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  auto skip_blanks = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_blanks();
  const auto state_end = rest.find(' ');
  if (state_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state_end);
  skip_blanks();
  return parse_pid(rest.substr(0, rest.find(' ')));
}

std::string comm_of(const fs::path& proc_root, std::int32_t pid) {
  auto comm = proc_file(proc_root, pid, "comm");
  if (!comm) return {};
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
  return korvelith_core::utf8::lossy(*comm);
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The name the process was started under: its comm (the sound server's binary is the
// target of a link, "pacat" for parecord), completed from the binary where the kernel cut
// it at 15 bytes; the binary when the process is gone; else "pid N".
std::string executable_of(const fs::path& proc_root, const Recorder& r) {
  const std::string binary = base_name(r.binary);
  std::string comm = comm_of(proc_root, r.pid);
  if (comm.empty()) return binary.empty() ? "pid " + std::to_string(r.pid) : binary;
  constexpr std::size_t kCommBytes = 15;
  if (comm.size() == kCommBytes && binary.size() > comm.size() && binary.starts_with(comm)) return binary;
  return comm;
}

bool contains_folded(const std::vector<std::string>& names, std::string_view wanted) {
  if (wanted.empty()) return false;
  const std::string folded = ascii_lower(wanted);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_lower(n) == folded; });
}

const CallApp* known_app(const std::optional<std::string>& scope_id, std::string_view x11_class,
                         std::string_view executable) {
  for (const auto& app : call_apps()) {
    if (scope_id && (ascii_lower(*scope_id) == ascii_lower(app.id) || contains_folded(app.desktop_ids, *scope_id)))
      return &app;
    if (contains_folded(app.x11_classes, x11_class)) return &app;
    if (contains_folded(app.executables, executable)) return &app;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> scope_app_id(std::string_view cgroup) {
  std::optional<std::string> found;
  // Every line "N:controllers:/path"; the deepest app unit of any of them names the app.
  while (!cgroup.empty()) {
    const auto eol = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, eol);
    cgroup.remove_prefix(eol == std::string_view::npos ? cgroup.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto second = line.find(':', colon + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      std::string_view unit = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (!unit.starts_with("app-")) continue;
      std::string_view rest = unit.substr(4);
      if (rest.ends_with(".scope")) {
        // app[-launcher]-ID-RANDOM.scope
        rest.remove_suffix(6);
        const auto dash = rest.rfind('-');
        if (dash == std::string_view::npos) continue;
        rest = rest.substr(0, dash);
      } else if (rest.ends_with(".service")) {
        // app[-launcher]-ID[@RANDOM].service
        rest.remove_suffix(8);
        rest = rest.substr(0, rest.find('@'));
      } else {
        continue;
      }
      // The id escapes its own dashes, so the last dash ends the launcher.
      const auto dash = rest.rfind('-');
      if (dash != std::string_view::npos) rest = rest.substr(dash + 1);
      std::string id;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        unsigned value = 0;
        if (rest[i] == '\\' && i + 3 < rest.size() && rest[i + 1] == 'x' &&
            std::from_chars(rest.data() + i + 2, rest.data() + i + 4, value, 16).ptr == rest.data() + i + 4) {
          id.push_back(static_cast<char>(value));
          i += 3;
        } else {
          id.push_back(rest[i]);
        }
      }
      if (!id.empty()) found = korvelith_core::utf8::lossy(id);
    }
  }
  return found;
}

std::expected<std::vector<Recorder>, std::string> recorders(pid_t own_pid) {
  auto view = ask_server();
  if (!view) return std::unexpected(view.error());
  std::vector<Recorder> out;
  std::set<std::int32_t> seen;
  for (const auto& o : view->outputs) {
    if (o.corked || !o.pid || *o.pid == own_pid || view->monitors.contains(o.source)) continue;
    if (!seen.insert(*o.pid).second) continue;
    out.push_back(Recorder{*o.pid, o.binary, o.app_name});
  }
  return out;
}

std::vector<MicUser> attribute(const std::vector<Recorder>& recorders, const WindowOwners& owners,
                               const fs::path& proc_root) {
  std::vector<MicUser> out;
  out.reserve(recorders.size());
  for (const auto& r : recorders) {
    // The nearest of the process and its ancestors with a top-level window.
    std::optional<std::int32_t> owner;
    std::int32_t at = r.pid;
    for (int depth = 0; depth < kMaxAncestors && at > 1; ++depth) {
      if (owners.contains(at)) {
        owner = at;
        break;
      }
      auto parent = parent_of(proc_root, at);
      if (!parent || *parent == at) break;
      at = *parent;
    }
    const std::int32_t subject = owner.value_or(r.pid);
    std::optional<std::string> scope;
    if (auto cgroup = proc_file(proc_root, subject, "cgroup")) scope = scope_app_id(*cgroup);
    const std::string x11_class = owner ? owners.at(*owner) : std::string();
    const std::string executable = executable_of(proc_root, r);

    MicUser user;
    user.pid = r.pid;
    user.is_app = owner.has_value() || scope.has_value();
    if (const CallApp* app = known_app(scope, x11_class, executable)) {
      user.bundle_id = app->id;
      user.name = app->name;
    } else {
      if (scope) user.bundle_id = *scope;
      else if (!x11_class.empty()) user.bundle_id = x11_class;
      else user.bundle_id = "proc:" + executable;
      user.name = r.app_name.empty() ? executable : r.app_name;
    }
    out.push_back(std::move(user));
  }
  return out;
}

korvelith_core::json::OrderedJson to_json(const std::vector<MicUser>& users) {
  auto array = korvelith_core::json::OrderedJson::array();
  for (const auto& u : users) {
    korvelith_core::json::OrderedJson j;
    j["pid"] = u.pid;
    j["bundle_id"] = korvelith_core::utf8::lossy(u.bundle_id);
    j["name"] = korvelith_core::utf8::lossy(u.name);
    j["is_app"] = u.is_app;
    array.push_back(std::move(j));
  }
  return array;
}

std::optional<std::string> mic_users_json() {
  auto found = recorders(::getpid());
  if (!found) return std::nullopt;
  if (found->empty()) return std::string("[]");
  return korvelith_core::json::dump(to_json(attribute(*found, window_owners())));
}

std::int32_t microphone_status() {
  auto view = ask_server();
  if (!view || !view->default_source) return kDenied;
  auto it = view->is_monitor_by_name.find(*view->default_source);
  return it != view->is_monitor_by_name.end() && !it->second ? kGranted : kDenied;
}

bool microphone_request_blocking() { return microphone_status() == kGranted; }

bool notify_present_always() { return true; }

}  // namespace korvelith_native::meetings
