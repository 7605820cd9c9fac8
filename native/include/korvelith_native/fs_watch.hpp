#pragma once

// A file-system watcher over folder trees (or single files). It reports changes only
// (creation, modification, attribute change, removal, renames); opening or reading files
// reports nothing. Links are never followed into other trees.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvelith_native {

class FsWatcher {
 public:
  // Paths concerned by one change, as the kernel reported them (not resolved). Called on
  // the watcher's own thread; it must not wait for anything that waits for the watcher.
  using Handler = std::function<void(const std::vector<std::filesystem::path>& paths)>;

  // Stops the watcher and waits for its thread; the handler is not called afterwards.
  virtual ~FsWatcher() = default;
};

// Starts watching `root` and every folder below it, including folders created later,
// except the folders in `skip` and below them. Returns once the root itself is watched:
// the folders below are added on the watcher's thread, so a large tree holds nobody up.
// Fails with the system's text when the root cannot be watched; sub-folders that cannot
// be watched are left out, and at the kernel's watch limit (said once) what is watched
// stays watched. A folder moved out of the tree is no longer watched.
std::expected<std::unique_ptr<FsWatcher>, std::string> watch_recursive(const std::filesystem::path& root,
                                                                       FsWatcher::Handler handler,
                                                                       std::vector<std::filesystem::path> skip = {});

// Watches several paths, each a folder or a file; with `recursive`, every folder below a
// watched folder too (including folders created later). Fails with "cannot watch
// {path}: {system's text}" for the first path that cannot be watched.
std::expected<std::unique_ptr<FsWatcher>, std::string> watch_paths(const std::vector<std::filesystem::path>& paths,
                                                                   bool recursive, FsWatcher::Handler handler);

// For tests: the call that adds one folder's watch below a watched folder, with
// inotify_add_watch's arguments and answer (-1 with errno set on failure), taken by the
// watchers started afterwards. An empty function restores the system's own.
using AddWatchCall = std::function<int(int inotify, const char* path, std::uint32_t mask)>;
void set_add_watch_call_for_testing(AddWatchCall call);

}  // namespace korvelith_native
