/*
 * Turns JSON text into workspace snapshots and sorts their contexts into what a run works with.
 * The Record, Tagged and Kind specializations are tables for the korvelith_core decoder, which
 * parse_snapshots starts on a whole array. From a parsed snapshot, folder_paths gives the folder
 * contexts as plain paths, while scope gathers the mail and calendar contexts around roots that
 * its caller supplies.
 */
#include "korvelith_agent/workspace_scope/scope.hpp"

#include <korvelith_core/decode.hpp>

#include <cstdlib>

#include "korvelith_agent/util.hpp"

namespace ws = korvelith_agent::workspace_scope;

template <>
struct korvelith_core::decode::Record<ws::SnapshotContext::Folder> {
  static constexpr std::string_view expecting = "struct variant SnapshotContext::Folder";
  static constexpr auto fields = std::tuple{required("path", &ws::SnapshotContext::Folder::path)};
};
template <>
struct korvelith_core::decode::Record<ws::SnapshotContext::Gmail> {
  static constexpr std::string_view expecting = "struct variant SnapshotContext::Gmail";
  static constexpr auto fields = std::tuple{required("email", &ws::SnapshotContext::Gmail::email)};
};
template <>
struct korvelith_core::decode::Record<ws::SnapshotContext::Calendar> {
  static constexpr std::string_view expecting = "struct variant SnapshotContext::Calendar";
  static constexpr auto fields = std::tuple{required("email", &ws::SnapshotContext::Calendar::email)};
};
template <>
struct korvelith_core::decode::Record<ws::SnapshotContext::MacCalendar> {
  static constexpr std::string_view expecting = "struct variant SnapshotContext::MacCalendar";
  static constexpr auto fields = std::tuple{};
};
// The "kind" member sits beside the variant's own members in one object: {"kind": "folder",
// "path": "/srv/x"} is a Folder whose path is "/srv/x".
template <>
struct korvelith_core::decode::Tagged<ws::SnapshotContext::Value> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum SnapshotContext";
  static constexpr std::array<std::string_view, 4> tokens{"folder", "gmail", "calendar", "mac_calendar"};
};
// SnapshotContext only wraps the variant, so the read goes straight into out.value and the JSON
// has no extra level for the wrapper.
template <>
struct korvelith_core::decode::Kind<ws::SnapshotContext> {
  static bool read(Reader& r, ws::SnapshotContext& out) { return Kind<ws::SnapshotContext::Value>::read(r, out.value); }
};
template <>
struct korvelith_core::decode::Record<ws::WorkspaceSnapshot> {
  static constexpr std::string_view expecting = "struct WorkspaceSnapshot";
  static constexpr auto fields = std::tuple{required("id", &ws::WorkspaceSnapshot::id),
                                            field("contexts", &ws::WorkspaceSnapshot::contexts)};
};

namespace korvelith_agent::workspace_scope {

// Keeps the order of the contexts and any duplicates; empty when no context is a folder.
std::vector<std::string> WorkspaceSnapshot::folder_paths() const {
  std::vector<std::string> out;
  for (const auto& c : contexts)
    if (const auto* f = std::get_if<SnapshotContext::Folder>(&c.value)) out.push_back(f->path);
  return out;
}

// Folder contexts are passed over here, since folders reach the scope only through `roots`. Two
// Gmail contexts and a MacCalendar give two entries in gmail, none in calendars, and mac_calendar
// true.
WorkspaceScope WorkspaceSnapshot::scope(std::vector<tools::workspace::Root> roots) const {
  WorkspaceScope out{std::move(roots), {}, {}, false};
  for (const auto& c : contexts) {
    if (const auto* g = std::get_if<SnapshotContext::Gmail>(&c.value)) out.gmail.push_back(g->email);
    else if (const auto* cal = std::get_if<SnapshotContext::Calendar>(&c.value)) out.calendars.push_back(cal->email);
    else if (std::holds_alternative<SnapshotContext::MacCalendar>(c.value)) out.mac_calendar = true;
  }
  return out;
}

std::string home_relative(const std::filesystem::path& path) {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME leaves the path whole. The path_under test comes first because
  // lexically_relative would answer a path outside HOME with "../" steps.
  if (home && *home && tools::workspace::path_under(path, home)) {
    const auto rest = path.lexically_relative(home);
    // HOME itself comes out as ".", shown as "~"; with HOME=/home/u, /home/u/docs/a becomes
    // "~/docs/a".
    if (rest.empty() || rest == ".") return "~";
    return "~/" + util::utf8_lossy(rest.string());
  }
  return util::utf8_lossy(path.string());
}

std::expected<std::vector<WorkspaceSnapshot>, std::string> parse_snapshots(std::string_view json) {
  auto read = korvelith_core::decode::from_bytes<std::vector<WorkspaceSnapshot>>(json);
  if (!read) return std::unexpected(read.error().text_without_path());
  return std::move(*read);
}

}  // namespace korvelith_agent::workspace_scope
