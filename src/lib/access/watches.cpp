#include "korvelith_lib/access/watches.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_native/fs_watch.hpp"

namespace korvelith_lib::access {

namespace rt = korvelith_core::rt;
namespace asio = boost::asio;
namespace fsguard = korvelith_core::fsguard;

// One watch: the platform watcher feeds a one-item flag, and a timer on the runtime turns
// each quiet-then-busy stretch into one notice after the delay. A watch of a models folder
// is held to the model grants instead of the workspace grants.
class WorkspaceWatch : public std::enable_shared_from_this<WorkspaceWatch> {
 public:
  enum class Scope { Workspace, Models };

  WorkspaceWatch(fs::path root, ipc::Channel on_change, std::chrono::milliseconds delay,
                 std::shared_ptr<AccessState> grants, std::weak_ptr<WorkspaceWatches> table, std::string window,
                 Scope scope = Scope::Workspace)
      : scope_(scope),
        root_(std::move(root)),
        on_change_(std::move(on_change)),
        delay_(delay),
        grants_(std::move(grants)),
        table_(std::move(table)),
        window_(std::move(window)),
        strand_(asio::make_strand(rt::io())),
        timer_(strand_) {}

  const fs::path& root() const { return root_; }
  // Whether the root is still granted for what this watch watches.
  bool still_granted(const fs::path& root) const {
    auto now = scope_ == Scope::Models ? grants_->ensure_model_path(root.string()) : grants_->ensure_root(root.string());
    return now && *now == root;
  }
  void set_rid(std::uint32_t rid) { rid_ = rid; }

  std::expected<void, std::string> start() {
    std::weak_ptr<WorkspaceWatch> weak = weak_from_this();
    // The private folder is never watched at all, not only kept out of the notices.
    auto skip = protected_paths();
    if (!skip) return std::unexpected(skip.error().message());
    auto watcher = korvelith_native::watch_recursive(
        root_, [weak](const std::vector<fs::path>& paths) {
          if (auto self = weak.lock()) self->on_event(paths);
        },
        std::move(*skip));
    if (!watcher) return std::unexpected(watcher.error());
    std::lock_guard lock(watcher_mutex_);
    // Closed meanwhile (a forget or the page going): the watcher goes with this scope.
    if (!stopped_) watcher_ = std::move(*watcher);
    return {};
  }

  // Stops the task and the platform watcher; a second close does nothing.
  void close() {
    if (stopped_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    std::unique_ptr<korvelith_native::FsWatcher> watcher;
    {
      std::lock_guard lock(watcher_mutex_);
      watcher = std::move(watcher_);
    }
    watcher.reset();
  }

 private:
  // On the watcher's thread: the first path inside the root and not protected counts; a
  // notice already pending absorbs it.
  void on_event(const std::vector<fs::path>& paths) {
    if (stopped_) return;
    for (const auto& p : paths) {
      auto resolved = fsguard::resolve(p);
      if (!resolved) continue;
      if (!inside(*resolved, root_) || is_protected(*resolved)) continue;
      if (!pending_.exchange(true)) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
      return;
    }
  }

  void arm() {
    if (stopped_) return;
    timer_.expires_after(delay_);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->stopped_) self->fire();
    }));
  }

  void fire() {
    pending_ = false;
    if (!still_granted(root_)) return remove();
    on_change_.send(nullptr);
  }

  void remove() {
    if (auto table = table_.lock())
      if (auto watch = table->take(window_, rid_)) watch->close();
    close();
  }

  Scope scope_;
  fs::path root_;
  ipc::Channel on_change_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<AccessState> grants_;
  std::weak_ptr<WorkspaceWatches> table_;
  std::string window_;
  std::uint32_t rid_ = 0;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> pending_{false};
  std::mutex watcher_mutex_;
  std::unique_ptr<korvelith_native::FsWatcher> watcher_;
};

WorkspaceWatches::~WorkspaceWatches() {
  for (auto& [window, table] : tables_)
    for (auto& [rid, watch] : table) watch->close();
}

std::uint32_t WorkspaceWatches::add(const std::string& window, std::shared_ptr<WorkspaceWatch> watch) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_rid_++;
  watch->set_rid(rid);
  tables_[window][rid] = std::move(watch);
  return rid;
}

std::shared_ptr<WorkspaceWatch> WorkspaceWatches::take(const std::string& window, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto t = tables_.find(window);
  if (t == tables_.end()) return nullptr;
  auto it = t->second.find(rid);
  if (it == t->second.end()) return nullptr;
  auto watch = std::move(it->second);
  t->second.erase(it);
  return watch;
}

std::vector<std::pair<std::string, std::uint32_t>> WorkspaceWatches::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [window, table] : tables_)
    for (const auto& [rid, watch] : table) out.emplace_back(window, rid);
  return out;
}

std::vector<std::uint32_t> WorkspaceWatches::of(const std::string& window) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  if (auto t = tables_.find(window); t != tables_.end())
    for (const auto& [rid, watch] : t->second) out.push_back(rid);
  return out;
}

std::shared_ptr<WorkspaceWatch> WorkspaceWatches::find(const std::string& window, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto t = tables_.find(window);
  if (t == tables_.end()) return nullptr;
  auto it = t->second.find(rid);
  return it == t->second.end() ? nullptr : it->second;
}

void close_workspace_watches(AppState& app, std::string_view window) {
  auto table = app.state<WorkspaceWatches>();
  if (!table) return;
  std::string label(window);
  // Collected first, then taken and closed one by one without the table's lock held.
  for (auto rid : table->of(label))
    if (auto watch = table->take(label, rid)) watch->close();
}

namespace {

using Grants = std::shared_ptr<AccessState>;
using Table = std::shared_ptr<WorkspaceWatches>;

// Starts a watch on `root`, already checked against the grants of `scope`.
std::expected<std::uint32_t, std::string> start_watch(const std::string& window, Grants grants, Table table,
                                                      fs::path root, ipc::Channel on_change,
                                                      std::optional<std::uint64_t> delay_ms, WorkspaceWatch::Scope scope) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(std::string("watch path is not a directory"));
  auto delay = delay_ms ? std::chrono::milliseconds(std::min<std::uint64_t>(*delay_ms, kMaxWatchDelay.count()))
                        : kDefaultWatchDelay;
  auto watch = std::make_shared<WorkspaceWatch>(root, std::move(on_change), delay, grants, table, window, scope);
  // In the table (and so holding its id) before the watcher can report anything.
  std::uint32_t rid = table->add(window, watch);
  if (auto started = watch->start(); !started) {
    if (auto w = table->take(window, rid)) w->close();
    return std::unexpected(started.error());
  }
  // Checked again once the watch is in the table: a forget that ran meanwhile either
  // finds it there or has already taken the grant away.
  if (!watch->still_granted(root)) {
    if (auto w = table->take(window, rid)) w->close();
    return std::unexpected(Error::not_authorized().message());
  }
  return rid;
}

std::expected<std::uint32_t, std::string> watch_workspace(ipc::Call& call, Grants grants, Table table,
                                                          std::string path, ipc::Channel on_change,
                                                          std::optional<std::uint64_t> delay_ms) {
  auto root = grants->ensure_root(path);
  if (!root) return std::unexpected(root.error().message());
  return start_watch(call.window, grants, table, *root, std::move(on_change), delay_ms,
                     WorkspaceWatch::Scope::Workspace);
}

// The same watch on a models folder (the models storage or a granted model folder), so the
// model lists follow files added or removed while the app runs. Stopped by
// unwatch_workspace like any other watch. Watching a tree walks it: that runs on the
// blocking pool.
rt::Task<std::expected<std::uint32_t, std::string>> watch_models_folder(ipc::Call& call, Grants grants, Table table,
                                                                        std::string path, ipc::Channel on_change,
                                                                        std::optional<std::uint64_t> delay_ms) {
  auto root = grants->ensure_model_path(path);
  if (!root) co_return std::unexpected(root.error().message());
  std::function<std::expected<std::uint32_t, std::string>()> start =
      [window = call.window, grants, table, root = *root, on_change = std::move(on_change), delay_ms]() mutable {
        return start_watch(window, grants, table, root, std::move(on_change), delay_ms, WorkspaceWatch::Scope::Models);
      };
  try {
    auto job = rt::blocking(std::move(start));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join: ") + e.what());
  }
}

void unwatch_workspace(ipc::Call& call, Table table, std::uint32_t rid) {
  if (auto watch = table->take(call.window, rid)) watch->close();
}

std::expected<void, std::string> forget_workspace_root(ipc::Call& call, Grants grants, Table table, std::string path) {
  auto canonical = fsguard::resolve(fs::path(path));
  if (!canonical) return std::unexpected(Error::from(canonical.error()).message());
  // The grant is gone for this run even when the file could not be written; the watches
  // it covered close either way, and the page hears that it will come back after a restart.
  auto saved = grants->forget_root(*canonical);
  for (const auto& [window, rid] : table->all()) {
    auto watch = table->find(window, rid);
    if (!watch || watch->still_granted(watch->root())) continue;
    if (auto taken = table->take(window, rid)) taken->close();
  }
  assistant::sync_roots(call.app);
  return saved;
}

// The workspace folders this run holds. A folder granted before but renamed or replaced
// by a link since is no longer among them, so the page can stop offering it. Given
// `paths`, the answer is those of them the folder commands would serve, in their given
// form and order: the same check as theirs, so a path through a link into a grant counts
// and one inside a grant that leads out of it does not.
// A grant holds the list's lock across its disk sync, and the check resolves each path
// on disk: both wait on the blocking pool rather than on the thread that called.
// A page asks about the folders it shows, never more than a few dozen: a longer list is
// refused before any path is resolved on disk.
constexpr std::size_t kMaxAskedRoots = 256;

rt::Task<std::expected<std::vector<std::string>, std::string>> workspace_roots(
    ipc::Call&, Grants grants, std::optional<std::vector<std::string>> paths) {
  if (paths && paths->size() > kMaxAskedRoots)
    co_return std::unexpected(
        fmt::format("workspace_roots takes at most {} paths, not {}", kMaxAskedRoots, paths->size()));
  auto reading = rt::off_runtime_expected(
      [grants, paths = std::move(paths)]() -> std::expected<std::vector<std::string>, std::string> {
        std::vector<std::string> out;
        if (!paths) {
          for (const auto& root : grants->roots()) out.push_back(root.string());
          return out;
        }
        for (const auto& path : *paths)
          if (grants->ensure_root(path)) out.push_back(path);
        return out;
      });
  co_return co_await std::move(reading);
}

}  // namespace

void install_watch_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<AccessState>("access");
  auto table = ipc::state<WorkspaceWatches>("watches");
  d.handle("watch_workspace", watch_workspace, grants, table, ipc::arg<std::string>("path"),
           ipc::channel("onChange"), ipc::opt<std::uint64_t>("delayMs"));
  d.handle("unwatch_workspace", unwatch_workspace, table, ipc::arg<std::uint32_t>("rid"));
  d.handle("watch_models_folder", watch_models_folder, grants, table, ipc::arg<std::string>("path"),
           ipc::channel("onChange"), ipc::opt<std::uint64_t>("delayMs"));
  d.handle("forget_workspace_root", forget_workspace_root, grants, table, ipc::arg<std::string>("path"));
  d.handle("workspace_roots", workspace_roots, grants, ipc::opt<std::vector<std::string>>("paths"));
}

}  // namespace korvelith_lib::access
