#pragma once

// What a workspace lets one tool call touch: its granted folders, its mail and calendar
// accounts and whether it includes the computer's own calendar; and folder paths as the
// owner reads them.

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_agent/workspace_scope/snapshot.hpp"

namespace korvelith_agent::workspace_scope {

// What one workspace lets a call touch.
struct WorkspaceScope {
  std::vector<tools::workspace::Root> roots;  // its folders the owner has granted
  std::vector<std::string> gmail;             // mail sources' addresses, in order
  std::vector<std::string> calendars;         // calendar sources' addresses, in order
  bool mac_calendar = false;                  // it includes the computer's own calendar
};

// Why a workspace has no scope.
enum class ScopeError {
  NotFound,  // the host has workspaces, none with that id
  NotReady,  // the host has not received the workspaces yet
};

// The path for display: "~" for the home folder (`HOME`), "~/{rest}" under it (whole
// components), else the whole path.
std::string home_relative(const std::filesystem::path& path);

}  // namespace korvelith_agent::workspace_scope
