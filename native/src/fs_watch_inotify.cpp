// inotify, one watch per folder, on a thread of its own that also listens to an eventfd
// for its stop.

#include "korvelith_native/fs_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvelith_core/folder_walk.hpp"
#include "korvelith_core/log.hpp"

namespace korvelith_native {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kMask = kFileMask | IN_ONLYDIR;

std::mutex& add_watch_mutex = *new std::mutex;
AddWatchCall& add_watch_call = *new AddWatchCall;

AddWatchCall current_add_watch_call() {
  std::lock_guard lock(add_watch_mutex);
  if (add_watch_call) return add_watch_call;
  return [](int inotify, const char* path, uint32_t mask) { return ::inotify_add_watch(inotify, path, mask); };
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify, int stop, std::vector<fs::path> roots, bool recursive, Handler handler,
                 std::vector<fs::path> skip = {}, bool tree_later = false)
      : inotify_(inotify),
        stop_(stop),
        roots_(std::move(roots)),
        recursive_(recursive),
        handler_(std::move(handler)),
        skip_(std::move(skip)),
        tree_later_(tree_later),
        add_watch_(current_add_watch_call()) {}

  ~InotifyWatcher() override {
    stopping_.store(true, std::memory_order_relaxed);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    ::close(inotify_);
    ::close(stop_);
  }

  // The roots' own watches; the first root that cannot be watched (errno set), or none.
  // With `tree_later_` the folders below are added by the watcher's thread instead.
  const fs::path* add_roots() {
    for (const auto& root : roots_) {
      std::error_code ec;
      const bool folder = fs::symlink_status(root, ec).type() == fs::file_type::directory;
      int wd = ::inotify_add_watch(inotify_, root.c_str(), folder ? kMask : kFileMask);
      if (wd < 0) return &root;
      folders_[wd] = root;
      root_wds_.push_back(wd);
      if (folder && recursive_ && !tree_later_) add_below(root);
    }
    return nullptr;
  }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  bool is_root(int wd) const { return std::ranges::find(root_wds_, wd) != root_wds_.end(); }

  static bool under(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
  }

  bool skipped(const fs::path& path) const {
    return std::ranges::any_of(skip_, [&](const fs::path& s) { return under(path, s); });
  }

  // Adds one folder's watch; false when it cannot be (said once per watcher).
  bool add_one(const fs::path& folder) {
    int wd = add_watch_(inotify_, folder.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC) full_ = true;
      if (!warned_) {
        warned_ = true;
        korvelith_core::log::info("watch", "cannot watch {}: {}{}", folder.string(), std::strerror(err),
                                  err == ENOSPC ? "; the folders watched so far stay watched" : "");
      }
      return false;
    }
    folders_[wd] = folder;
    return true;
  }

  // Watches every folder under `folder` (not following links, not entering a skipped
  // folder), until the watch limit is reached or the watcher stops. A folder that cannot
  // be listed (removed during the walk, say) is passed over, said once per watcher: the
  // rest of the tree is still watched.
  void add_below(const fs::path& folder) {
    if (full_) return;
    korvelith_core::detail::WalkPolicy policy{
        .unreadable = korvelith_core::detail::Unreadable::Skip,
        .links = korvelith_core::detail::Links::Skip,
        .max_depth = INT_MAX,
        .on_skipped =
            [this](const fs::path& unlisted, std::error_code ec) {
              if (walk_warned_) return;
              walk_warned_ = true;
              korvelith_core::log::info("watch", "cannot list {}: {}; the rest of the tree is watched",
                                        unlisted.string(), ec.message());
            },
    };
    korvelith_core::detail::walk_folder(folder, policy, [&](const korvelith_core::detail::WalkEntry& e) {
      using korvelith_core::detail::Visit;
      if (stopping_.load(std::memory_order_relaxed)) return Visit::Stop;
      if (!e.folder) return Visit::Next;
      if (skipped(e.path)) return Visit::Pass;
      if (!add_one(e.path)) return full_ ? Visit::Stop : Visit::Pass;
      return Visit::Next;
    });
  }

  // Stops watching `folder` and everything below it: it left the tree.
  void drop(const fs::path& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (!is_root(it->first) && under(it->second, folder)) {
        ::inotify_rm_watch(inotify_, it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    if (tree_later_ && recursive_)
      for (const auto& root : roots_) {
        std::error_code ec;
        if (fs::symlink_status(root, ec).type() == fs::file_type::directory) add_below(root);
      }
    alignas(inotify_event) char buffer[16384];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        handle(*e);
      }
    }
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      // Changes were lost; say that something under the roots changed.
      handler_(roots_);
      return;
    }
    auto it = folders_.find(e.wd);
    if (it == folders_.end()) return;
    if (e.mask & IN_IGNORED) {
      folders_.erase(it);
      return;
    }
    fs::path path = e.len > 0 ? it->second / e.name : it->second;
    if (recursive_ && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)) && !skipped(path)) {
      // Whatever was made inside before the watch existed.
      if (add_one(path)) add_below(path);
    }
    // A folder moved away (out of the tree, or to a new name that IN_MOVED_TO watches
    // again) is no longer watched under its old path.
    if ((e.mask & IN_ISDIR) && (e.mask & IN_MOVED_FROM)) drop(path);
    if ((e.mask & IN_MOVE_SELF) && !is_root(e.wd)) drop(path);
    handler_({path});
  }

  int inotify_;
  int stop_;
  std::vector<fs::path> roots_;
  bool recursive_;
  Handler handler_;
  std::vector<fs::path> skip_;
  std::unordered_map<int, fs::path> folders_;  // watch descriptor -> folder
  std::vector<int> root_wds_;
  bool tree_later_;
  std::atomic<bool> stopping_{false};
  AddWatchCall add_watch_;
  bool warned_ = false;
  bool walk_warned_ = false;
  bool full_ = false;  // the kernel's watch limit was reached
  std::thread thread_;
};

}  // namespace

namespace {

struct Started {
  std::unique_ptr<InotifyWatcher> watcher;
  const fs::path* failed = nullptr;  // the root that could not be watched
  int error = 0;
};

Started start(std::vector<fs::path> roots, bool recursive, FsWatcher::Handler handler, std::vector<fs::path> skip,
              bool tree_later) {
  Started out;
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    out.error = errno;
    return out;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    out.error = errno;
    ::close(in);
    return out;
  }
  out.watcher = std::make_unique<InotifyWatcher>(in, stop, std::move(roots), recursive, std::move(handler),
                                                 std::move(skip), tree_later);
  if (const fs::path* failed = out.watcher->add_roots()) {
    out.error = errno;
    out.failed = failed;
    return out;
  }
  out.watcher->start();
  return out;
}

}  // namespace

void set_add_watch_call_for_testing(AddWatchCall call) {
  std::lock_guard lock(add_watch_mutex);
  add_watch_call = std::move(call);
}

std::expected<std::unique_ptr<FsWatcher>, std::string> watch_recursive(const fs::path& root,
                                                                       FsWatcher::Handler handler,
                                                                       std::vector<fs::path> skip) {
  auto started = start({root}, true, std::move(handler), std::move(skip), true);
  if (started.error != 0) return std::unexpected(std::string(std::strerror(started.error)));
  return std::move(started.watcher);
}

std::expected<std::unique_ptr<FsWatcher>, std::string> watch_paths(const std::vector<fs::path>& paths, bool recursive,
                                                                   FsWatcher::Handler handler) {
  auto started = start(paths, recursive, std::move(handler), {}, false);
  if (started.error != 0)
    return std::unexpected("cannot watch" + (started.failed ? " " + started.failed->string() : std::string()) +
                           ": " + std::strerror(started.error));
  return std::move(started.watcher);
}

}  // namespace korvelith_native
