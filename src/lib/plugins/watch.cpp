// File watches for the pages (the storage layer reloads a store when its file changes on
// disk), over the platform's file watcher. Changes are gathered until the paths have been
// quiet for the watch's delay and then sent as one message with the changed absolute
// paths. Links are never followed into: a watched tree holds only what the scope allowed.

#include "korvelith_lib/access/capabilities.hpp"
#include "impl.hpp"
#include "korvelith_native/fs_watch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace korvelith_lib::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPending = 1000;

// The changed paths a page may learn of: a recursive watch on an allowed folder also sees
// the private folders beneath it, whose names are not the page's to know.
Json reportable(const std::set<std::string>& changed) {
  Json out = Json::array();
  for (const auto& p : changed)
    if (capabilities::check_fs_path("watch", p)) out.push_back(p);
  return out;
}

class Watch {
 public:
  static constexpr std::string_view kKind = "watch";
  using Clock = std::chrono::steady_clock;

  Watch(ipc::Channel channel, bool recursive, std::chrono::milliseconds delay)
      : channel_(std::move(channel)), recursive_(recursive), delay_(delay) {}
  ~Watch() { stop(); }

  std::expected<void, std::string> start(const std::vector<fs::path>& paths) {
    auto watcher = korvelith_native::watch_paths(paths, recursive_, [this](const std::vector<fs::path>& changed) {
      std::lock_guard lock(mutex_);
      for (const auto& p : changed)
        if (pending_.size() < kMaxPending) pending_.insert(p.string());
      last_change_ = Clock::now();
      wake_.notify_all();
    });
    if (!watcher) return std::unexpected(watcher.error());
    watcher_ = std::move(*watcher);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() {
    // The platform watcher first: once it is gone no change can arrive.
    watcher_.reset();
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
      if (stopped_) return;
      // Quiet for the whole delay since the last change.
      while (!stopped_ && Clock::now() < last_change_ + delay_) wake_.wait_until(lock, last_change_ + delay_);
      if (stopped_) return;
      std::set<std::string> changed = std::move(pending_);
      pending_.clear();
      lock.unlock();
      Json paths = reportable(changed);
      if (!paths.empty()) channel_.send(Json{{"type", "any"}, {"paths", std::move(paths)}});
      lock.lock();
    }
  }

  ipc::Channel channel_;
  bool recursive_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<korvelith_native::FsWatcher> watcher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::string> pending_;
  Clock::time_point last_change_{};
  bool stopped_ = false;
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
