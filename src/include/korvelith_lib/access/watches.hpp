#pragma once

// Watches of granted workspace folders for the pages: a change under the folder reaches
// the page's channel as one null per debounce delay. A watch belongs to the window that
// asked for it and is known to the page only by its resource id; it ends when the page
// unwatches it, the page loads again, the window goes, or the folder is no longer granted.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::access {

class WorkspaceWatch;

inline constexpr std::chrono::milliseconds kDefaultWatchDelay{300};
inline constexpr std::chrono::milliseconds kMaxWatchDelay{5'000};

// The resource tables of the windows' web views, holding their watches.
class WorkspaceWatches {
 public:
  WorkspaceWatches() = default;
  ~WorkspaceWatches();
  WorkspaceWatches(const WorkspaceWatches&) = delete;
  WorkspaceWatches& operator=(const WorkspaceWatches&) = delete;

  std::uint32_t add(const std::string& window, std::shared_ptr<WorkspaceWatch> watch);
  // Takes the watch out of the window's table; null when it is not there.
  std::shared_ptr<WorkspaceWatch> take(const std::string& window, std::uint32_t rid);
  // Every watch of every window, for a sweep.
  std::vector<std::pair<std::string, std::uint32_t>> all() const;
  std::vector<std::uint32_t> of(const std::string& window) const;
  std::shared_ptr<WorkspaceWatch> find(const std::string& window, std::uint32_t rid) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::string, std::map<std::uint32_t, std::shared_ptr<WorkspaceWatch>>, std::less<>> tables_;
};

// Closes every watch of the window: its page is loading again, or the window is gone.
void close_workspace_watches(AppState& app, std::string_view window);

// Installs watch_workspace, watch_models_folder, unwatch_workspace, forget_workspace_root and
// workspace_roots.
void install_watch_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::access
