#pragma once

// The owner's workspaces as the web interface shares them with the host: each an id and
// its sources (folders, Google mail and calendars, the computer's own calendar).

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvelith_agent::tools::workspace {
struct Root;
}

namespace korvelith_agent::workspace_scope {

struct WorkspaceScope;  // workspace_scope/scope.hpp

// One source of a workspace, tagged "kind" in JSON.
struct SnapshotContext {
  struct Folder {
    std::string path;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct Gmail {
    std::string email;
    friend bool operator==(const Gmail&, const Gmail&) = default;
  };
  struct Calendar {
    std::string email;
    friend bool operator==(const Calendar&, const Calendar&) = default;
  };
  struct MacCalendar {
    friend bool operator==(const MacCalendar&, const MacCalendar&) = default;
  };
  using Value = std::variant<Folder, Gmail, Calendar, MacCalendar>;
  Value value;
  friend bool operator==(const SnapshotContext&, const SnapshotContext&) = default;
};

// One of the owner's workspaces as the web interface shares it.
struct WorkspaceSnapshot {
  std::string id;
  std::vector<SnapshotContext> contexts;  // in the owner's order

  // The paths of its folder sources, in order.
  std::vector<std::string> folder_paths() const;
  // Its sources with `roots`, its folders already resolved through the host.
  WorkspaceScope scope(std::vector<tools::workspace::Root> roots) const;
  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};

// The list the web interface pushes (JSON text): the decoder's fault text when it does
// not read.
std::expected<std::vector<WorkspaceSnapshot>, std::string> parse_snapshots(std::string_view json);

}  // namespace korvelith_agent::workspace_scope
