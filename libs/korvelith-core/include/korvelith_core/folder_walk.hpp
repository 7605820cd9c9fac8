#pragma once

// The one folder walk of the model store. What it does with what it cannot see decides
// safety, so every caller names its policy: a listing skips what it cannot read, while a
// question that decides whether something may be removed stops and counts the walk as
// incomplete, so that what cannot be seen is kept.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvelith_core::detail {

// The walked folder and six levels below it. Also what bounds a walk through a cycle of
// symbolic links.
inline constexpr int kMaxDepth = 7;

// What a walk does with a folder it cannot list, an entry it cannot read, or a folder
// below its depth limit.
enum class Unreadable {
  Skip,  // goes on without it
  Stop,  // ends the walk as incomplete
};

enum class Links {
  Follow,  // a link to a folder is walked, a link to anything else is an entry
  Skip,    // every symbolic link is passed over
};

struct WalkPolicy {
  Unreadable unreadable;
  Links links = Links::Follow;
  // Folders at this depth (the walked folder is at depth 0) are not listed.
  int max_depth = kMaxDepth;
  // Under Skip: told of each folder that could not be listed.
  std::function<void(const std::filesystem::path&, std::error_code)> on_skipped = {};
};

struct WalkEntry {
  const std::filesystem::path& path;
  std::string_view relative;  // '/'-joined names below the walked folder (after its prefix)
  bool folder;
  int depth;  // of the folder that holds the entry
};

// The visitor's answer. For a folder, Next walks into it and Pass does not.
enum class Visit { Next, Pass, Stop };

enum class WalkEnd {
  Complete,    // every entry was seen (or skipped under Skip)
  Stopped,     // the visitor said Stop
  Incomplete,  // under Stop: something could not be seen
};

// The entries of one folder in listing order. A folder that cannot be opened is an error;
// an entry that cannot be read is left out and clears `complete` (a folder whose reads
// keep failing ends the listing, so a broken one cannot hold it).
inline std::expected<std::vector<std::filesystem::path>, std::error_code> folder_entries(
    const std::filesystem::path& folder, bool* complete = nullptr) {
  if (complete) *complete = true;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<std::filesystem::path> out;
  constexpr int kFailuresInARow = 8;
  for (int failures = 0; failures < kFailuresInARow;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      if (complete) *complete = false;
      ++failures;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(folder / name);
  }
  ::closedir(dir);
  return out;
}

namespace walk_impl {

inline WalkEnd walk(const std::filesystem::path& folder, const std::string& prefix, int depth,
                    const WalkPolicy& policy, const std::function<Visit(const WalkEntry&)>& visit) {
  const bool stop_on_unseen = policy.unreadable == Unreadable::Stop;
  if (depth >= policy.max_depth) return stop_on_unseen ? WalkEnd::Incomplete : WalkEnd::Complete;
  bool complete = true;
  auto entries = folder_entries(folder, &complete);
  if (!entries) {
    if (stop_on_unseen) return WalkEnd::Incomplete;
    if (policy.on_skipped) policy.on_skipped(folder, entries.error());
    return WalkEnd::Complete;
  }
  if (!complete && stop_on_unseen) return WalkEnd::Incomplete;
  for (const auto& entry : *entries) {
    struct stat st {};
    bool folder_entry = false;
    if (policy.links == Links::Skip) {
      if (::lstat(entry.c_str(), &st) != 0) {
        if (stop_on_unseen) return WalkEnd::Incomplete;
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      folder_entry = S_ISDIR(st.st_mode);
    } else {
      // A link that leads nowhere is an entry like a file.
      folder_entry = ::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    const std::string relative = (prefix.empty() ? "" : prefix + "/") + entry.filename().string();
    const Visit answer = visit(WalkEntry{entry, relative, folder_entry, depth});
    if (answer == Visit::Stop) return WalkEnd::Stopped;
    if (!folder_entry || answer == Visit::Pass) continue;
    const WalkEnd below = walk(entry, relative, depth + 1, policy, visit);
    if (below != WalkEnd::Complete) return below;
  }
  return WalkEnd::Complete;
}

}  // namespace walk_impl

// Visits every entry under `folder`, folders before what they hold. `prefix` starts the
// entries' relative names; `depth` is the walked folder's own.
inline WalkEnd walk_folder(const std::filesystem::path& folder, const WalkPolicy& policy,
                           const std::function<Visit(const WalkEntry&)>& visit, int depth = 0,
                           const std::string& prefix = {}) {
  return walk_impl::walk(folder, prefix, depth, policy, visit);
}

}  // namespace korvelith_core::detail
