// File watches for the pages (the storage layer reloads a store when its file changes on
// disk). One inotify instance and one thread per watch; changes are gathered until the
// folder has been quiet for the watch's delay and then sent as one message with the
// changed absolute paths. Links are never followed into: a watched tree holds only what
// the scope allowed.

#include "korvelith_lib/access/capabilities.hpp"
#include "impl.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace korvelith_lib::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPending = 1000;
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class Watch {
 public:
  static constexpr std::string_view kKind = "watch";

  Watch(ipc::Channel channel, bool recursive, std::chrono::milliseconds delay)
      : channel_(std::move(channel)), recursive_(recursive), delay_(delay) {}
  ~Watch() { stop(); }

  std::expected<void, std::string> start(const std::vector<fs::path>& paths) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0) return std::unexpected(fmt::format("cannot watch: {}", std::strerror(errno)));
    for (const auto& p : paths) {
      if (!add(p)) return std::unexpected(fmt::format("cannot watch {}: {}", p.string(), std::strerror(errno)));
      std::error_code ec;
      if (recursive_ && fs::is_directory(fs::symlink_status(p, ec))) add_tree(p);
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    inotify_ = wake_ = -1;
  }

 private:
  bool add(const fs::path& p) {
    int wd = ::inotify_add_watch(inotify_, p.c_str(), kMask);
    if (wd < 0) return false;
    dirs_[wd] = p;
    return true;
  }

  void add_tree(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path());
    }
  }

  void run() {
    std::set<std::string> pending;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int timeout = pending.empty() ? -1 : static_cast<int>(delay_.count());
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (n == 0) {
        Json paths = Json::array();
        for (const auto& p : pending) paths.push_back(p);
        pending.clear();
        channel_.send(Json{{"type", "any"}, {"paths", std::move(paths)}});
        continue;
      }
      ssize_t len = ::read(inotify_, buffer, sizeof buffer);
      for (ssize_t off = 0; len > 0 && off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto dir = dirs_.find(ev->wd);
        if (dir == dirs_.end()) continue;
        fs::path changed = ev->len ? dir->second / ev->name : dir->second;
        if (recursive_ && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) add_tree_root(changed);
        if (ev->mask & IN_IGNORED) dirs_.erase(dir);
        if (pending.size() < kMaxPending) pending.insert(changed.string());
      }
    }
  }

  void add_tree_root(const fs::path& p) {
    if (add(p)) add_tree(p);
  }

  ipc::Channel channel_;
  bool recursive_;
  std::chrono::milliseconds delay_;
  int inotify_ = -1;
  int wake_ = -1;
  std::map<int, fs::path> dirs_;  // touched by the watch thread only, once started
  std::thread thread_;
};

Reply fs_watch(Plugins::State& s, PluginCall& call) {
  std::vector<fs::path> paths;
  auto it = call.args.find("paths");
  if (it == call.args.end() || !it->is_array())
    return std::unexpected(ipc::invalid_args_text("paths", "watch", ipc::missing_key_text("watch", "paths")));
  for (const auto& p : *it) {
    if (!p.is_string()) return std::unexpected(ipc::invalid_args_text("paths", "watch", ipc::invalid_type(p, "a string")));
    auto checked = capabilities::check_fs_path("watch", p.get<std::string>());
    if (!checked) return std::unexpected(checked.error());
    paths.push_back(*checked);
  }
  auto ch = call.args.find("onEvent");
  std::optional<ipc::Channel> channel =
      ch != call.args.end() && call.open_channel ? call.open_channel(*ch) : std::nullopt;
  if (!channel) return std::unexpected(ipc::invalid_args_text("onEvent", "watch", "expected a channel"));
  const Json& options = options_of(call);
  std::uint64_t delay = 2000;
  if (auto d = options.find("delayMs"); options.is_object() && d != options.end() && d->is_number_unsigned())
    delay = std::clamp<std::uint64_t>(d->get<std::uint64_t>(), 10, 60'000);
  auto watch = std::make_shared<Watch>(std::move(*channel), bool_option(options, "recursive"),
                                       std::chrono::milliseconds(delay));
  if (auto started = watch->start(paths); !started) return std::unexpected(started.error());
  return Json(s.add(call.window, watch, [watch] { watch->stop(); }));
}

Reply fs_unwatch(Plugins::State& s, PluginCall& call) {
  auto rid = rid_arg(call);
  if (!rid) return std::unexpected(rid.error());
  if (s.resource_as<Watch>(*rid, call.window)) s.close_resource(*rid, call.window);
  return Json(nullptr);
}

}  // namespace

void register_fs_watch(Plugins::State& state) {
  state.handlers["plugin:fs|watch"].sync = fs_watch;
  state.handlers["plugin:fs|unwatch"].sync = fs_unwatch;
}

}  // namespace korvelith_lib::plugins
