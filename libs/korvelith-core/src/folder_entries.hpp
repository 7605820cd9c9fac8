#pragma once

// The entries of one folder for the model store's listings, with their error policy: a
// folder that cannot be opened is an error; an entry that cannot be read is skipped and
// the listing goes on (std::filesystem's iterator would end at the first such entry).

#include <dirent.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace korvelith_core::detail {

inline std::expected<std::vector<std::filesystem::path>, std::error_code> folder_entries(
    const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<std::filesystem::path> out;
  // A folder whose reads keep failing ends the listing, so a broken one cannot hold it.
  constexpr int kFailuresInARow = 8;
  for (int failures = 0; failures < kFailuresInARow;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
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

}  // namespace korvelith_core::detail
