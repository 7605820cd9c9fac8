// inotify, one watch per folder, on a thread of its own that also listens to an eventfd
// for its stop.

#include "korvelith_native/fs_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "korvelith_core/log.hpp"

namespace korvelith_native {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kMask = kFileMask | IN_ONLYDIR;

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify, int stop, std::vector<fs::path> roots, bool recursive, Handler handler)
      : inotify_(inotify), stop_(stop), roots_(std::move(roots)), recursive_(recursive), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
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
  const fs::path* add_roots() {
    for (const auto& root : roots_) {
      std::error_code ec;
      const bool folder = fs::symlink_status(root, ec).type() == fs::file_type::directory;
      int wd = ::inotify_add_watch(inotify_, root.c_str(), folder ? kMask : kFileMask);
      if (wd < 0) return &root;
      folders_[wd] = root;
      if (folder && recursive_) add_below(root);
    }
    return nullptr;
  }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  // Watches every folder under `folder` (not following links).
  void add_below(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      int wd = ::inotify_add_watch(inotify_, it->path().c_str(), kMask);
      if (wd < 0) {
        if (!warned_) {
          warned_ = true;
          korvelith_core::log::info("watch", "cannot watch {}: {}", it->path().string(), std::strerror(errno));
        }
        it.disable_recursion_pending();
        continue;
      }
      folders_[wd] = it->path();
    }
  }

  void loop() {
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
    if (recursive_ && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) {
      int wd = ::inotify_add_watch(inotify_, path.c_str(), kMask);
      if (wd >= 0) {
        folders_[wd] = path;
        // Whatever was made inside before the watch existed.
        add_below(path);
      }
    }
    handler_({path});
  }

  int inotify_;
  int stop_;
  std::vector<fs::path> roots_;
  bool recursive_;
  Handler handler_;
  std::unordered_map<int, fs::path> folders_;  // watch descriptor -> folder
  bool warned_ = false;
  std::thread thread_;
};

}  // namespace

namespace {

struct Started {
  std::unique_ptr<InotifyWatcher> watcher;
  const fs::path* failed = nullptr;  // the root that could not be watched
  int error = 0;
};

Started start(std::vector<fs::path> roots, bool recursive, FsWatcher::Handler handler) {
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
  out.watcher = std::make_unique<InotifyWatcher>(in, stop, std::move(roots), recursive, std::move(handler));
  if (const fs::path* failed = out.watcher->add_roots()) {
    out.error = errno;
    out.failed = failed;
    return out;
  }
  out.watcher->start();
  return out;
}

}  // namespace

std::expected<std::unique_ptr<FsWatcher>, std::string> watch_recursive(const fs::path& root,
                                                                       FsWatcher::Handler handler) {
  auto started = start({root}, true, std::move(handler));
  if (started.error != 0) return std::unexpected(std::string(std::strerror(started.error)));
  return std::move(started.watcher);
}

std::expected<std::unique_ptr<FsWatcher>, std::string> watch_paths(const std::vector<fs::path>& paths, bool recursive,
                                                                   FsWatcher::Handler handler) {
  auto started = start(paths, recursive, std::move(handler));
  if (started.error != 0)
    return std::unexpected("cannot watch" + (started.failed ? " " + started.failed->string() : std::string()) +
                           ": " + std::strerror(started.error));
  return std::move(started.watcher);
}

}  // namespace korvelith_native
