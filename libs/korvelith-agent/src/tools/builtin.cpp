#include "korvelith_agent/tools/builtin.hpp"
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_agent/tools/jobs_tools.hpp"
#include "korvelith_agent/tools/media_tools.hpp"
#include "korvelith_agent/tools/notify_tools.hpp"
#include "korvelith_agent/tools/organizer_tools.hpp"
#include "korvelith_agent/tools/memory_tools.hpp"
#include "korvelith_agent/tools/write_tools.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/blocking.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools {

namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;

ToolRegistry ToolRegistry::builtin() {
  // The built-in tools in their fixed order, kept in this one place. A tool whose
  // subsystem is not built yet is left out; the rest keep their places.
  ToolRegistry registry;
  const std::shared_ptr<const Tool> table[] = {
      std::make_shared<builtin::ListFolder>(),  std::make_shared<builtin::ReadFile>(),
      std::make_shared<builtin::ReadFiles>(),   std::make_shared<builtin::SearchFiles>(),
      std::make_shared<builtin::SearchInFiles>(), std::make_shared<builtin::WebFetch>(),
      std::make_shared<builtin::WebSearch>(),
      std::make_shared<memory_tools::Remember>(), std::make_shared<memory_tools::Forget>(),
      std::make_shared<memory_tools::MemorySearch>(), std::make_shared<memory_tools::MemoryGet>(),
      std::make_shared<memory_tools::ReadSkill>(), std::make_shared<media_tools::SearchMedia>(),
      std::make_shared<jobs_tools::ScheduleJob>(), std::make_shared<jobs_tools::ListJobs>(),
      std::make_shared<jobs_tools::CancelJob>(),  std::make_shared<organizer_tools::SaveCommitment>(),
      std::make_shared<organizer_tools::ListInbox>(), std::make_shared<organizer_tools::WatchEvent>(),
      std::make_shared<organizer_tools::ProposeCommitment>(), std::make_shared<notify_tools::NotifyOwner>(),
      std::make_shared<write_tools::WriteFile>(), std::make_shared<write_tools::BashExec>(),
      std::make_shared<google_tools::ListEmailLabels>(), std::make_shared<google_tools::ListEmails>(),
      std::make_shared<google_tools::SearchEmails>(), std::make_shared<google_tools::ReadEmailThread>(),
      std::make_shared<google_tools::ListCalendarEvents>(), std::make_shared<google_tools::SendEmail>(),
      std::make_shared<google_tools::CreateCalendarEvent>(),
  };
  for (const auto& tool : table) (void)registry.add(tool);
  return registry;
}

namespace builtin {

namespace {

using schema::object_schema;
using schema::property;

ToolResult unknown_root(std::string_view text) {
  return ToolResult::error(fmt::format("root \"{}\" is not one of the workspace's folder roots", text));
}

// A non-empty JSON string, as sent.
std::optional<std::string> nonempty_str(const Json& args, std::string_view key) {
  auto s = arg_str(args, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A JSON string whose trimmed form is not empty, as sent.
std::optional<std::string> given_path(const Json& args, std::string_view key) {
  auto s = arg_str(args, key);
  if (!s || korvelith_core::utf8::trim_space(*s).empty()) return std::nullopt;
  return s;
}

size_t token_estimate(std::string_view text) { return (util::utf8_chars(text) + 3) / 4; }

}  // namespace

std::expected<std::string, std::string> read_one(const workspace::Root& root, std::string_view path, uint64_t cap) {
  auto resolved = resolve_under(root, path);
  if (!resolved) {
    std::string_view text = resolved.error().text;
    if (text.starts_with("Error: ")) text.remove_prefix(7);
    return std::unexpected(std::string(text));
  }
  auto read = workspace::read_text_or_document(root, resolved->string(), cap);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// ---- list_folder ----

oai::ToolSchema ListFolder::schema() const {
  return {"list_folder",
          "List the immediate children (subfolders and files) of a folder in the workspace. Pass `root` (one of the "
          "workspace folder roots already listed in the system preamble) and optionally `path` (the absolute path of "
          "a subfolder under that root). You generally do NOT need to call this with no arguments \u2014 the system "
          "preamble already lists every available root, and `read_file`, `search_files` and `search_in_files` can be "
          "called directly against those roots.",
          object_schema({{"root", property("string", "Absolute path of one of the workspace's folder roots. Omit to "
                                                     "list the workspace's roots themselves.")},
                         {"path", property("string",
                                           "Path of a directory under `root`. May be absolute (must start with "
                                           "`root`) or relative to `root` (e.g. \"journal/2024\"). If omitted, lists "
                                           "the contents of the root itself.")}})};
}

Task<ToolResult> ListFolder::call(const ToolContext& ctx, const Json& args) const {
  auto root_text = nonempty_str(args, "root");
  if (!root_text) {
    Json roots = Json::array();
    for (const auto& r : ctx.roots)
      roots.push_back(Json{{"name", workspace::display_name(r)}, {"path", r.path.string()}, {"type", "root"}});
    co_return ToolResult::json(Json{{"roots", std::move(roots)}});
  }
  const auto* found = ctx.root(*root_text);
  if (!found) co_return unknown_root(*root_text);
  std::filesystem::path folder = found->path;
  if (auto path = given_path(args, "path")) {
    auto resolved = resolve_under(*found, *path);
    if (!resolved) co_return resolved.error();
    folder = std::move(*resolved);
  }
  auto list = [root = *found, folder]() -> ToolResult {
    auto entries = workspace::same_path(folder, root.path) ? workspace::list_dir_in(root)
                                                          : workspace::list_dir_in(root, folder.string());
    if (!entries) return ToolResult::error(fmt::format("list_folder failed: {}", entries.error().message()));
    Json out = Json::array();
    for (const auto& e : *entries) out.push_back(Json{{"name", e.name}, {"path", e.path}, {"type", e.is_dir ? "dir" : "file"}});
    return ToolResult::json(Json{{"entries", std::move(out)}, {"path", folder.string()}, {"root", root.path.string()}});
  };
  auto task = blocking_tool_work("list_folder", std::move(list));
  co_return co_await std::move(task);
}

// ---- read_file ----

oai::ToolSchema ReadFile::schema() const {
  return {"read_file",
          "Read a UTF-8 text file from a workspace folder. PDF and Office documents are converted to text; other "
          "binary files will fail to read.",
          object_schema({{"root", property("string", "Absolute path of the folder root the file lives under.")},
                         {"path", property("string",
                                           "Path of the file under `root`. May be absolute (must start with `root`) "
                                           "or relative to `root` (e.g. \"journal/2024/jan.md\").")}},
                        {"root", "path"})};
}

Task<ToolResult> ReadFile::call(const ToolContext& ctx, const Json& args) const {
  auto root_text = arg_str_required(args, "root");
  auto path = arg_str_required(args, "path");
  if (!root_text || !path) co_return ToolResult::error("`root` and `path` are required");
  const auto* found = ctx.root(*root_text);
  if (!found) co_return unknown_root(*root_text);
  auto read = [root = *found, path = *path]() -> ToolResult {
    auto text = read_one(root, path, kReadCapBytes);
    if (!text) return ToolResult::error(fmt::format("read_file failed: {}", text.error()));
    return ToolResult::ok(std::move(*text));
  };
  auto task = blocking_tool_work("read_file", std::move(read));
  co_return co_await std::move(task);
}

// ---- read_files ----

oai::ToolSchema ReadFiles::schema() const {
  return {"read_files",
          "Bulk-read multiple text files from a workspace folder in one call. Prefer this over many `read_file` calls "
          "when you have a list of paths to load (e.g. results from `search_files` or contents from `list_folder`). "
          "Returns each file as a labeled block. Files that do not fit the remaining context budget are omitted and "
          "listed.",
          object_schema({{"root", property("string", "Absolute path of the folder root these files live under.")},
                         {"paths", Json{{"type", "array"},
                                        {"items", Json{{"type", "string"}}},
                                        {"description", "List of paths to read. Each may be absolute (must start "
                                                        "with `root`) or relative to `root`."}}}},
                        {"root", "paths"})};
}

Task<ToolResult> ReadFiles::call(const ToolContext& ctx, const Json& args) const {
  auto root_text = arg_str_required(args, "root");
  auto list = args.find("paths");
  if (!root_text || list == args.end() || !list->is_array())
    co_return ToolResult::error("`root` and `paths` are required");
  std::vector<std::string> paths;
  for (const auto& p : *list)
    if (p.is_string()) paths.push_back(p.get<std::string>());
  const auto* found = ctx.root(*root_text);
  if (!found) co_return unknown_root(*root_text);
  auto read = [root = *found, paths = std::move(paths), budget = uint64_t{ctx.result_budget}]() -> ToolResult {
    std::vector<std::string> blocks, skipped, omitted;
    std::set<std::string, std::less<>> seen;
    uint64_t used = 0;
    for (const auto& p : paths) {
      if (!seen.insert(p).second) continue;
      auto resolved = resolve_under(root, p);
      if (!resolved) {
        skipped.push_back(p + " (rejected: not under root)");
        continue;
      }
      auto text = read_one(root, p, kReadCapBytes);
      if (!text) {
        skipped.push_back(fmt::format("{} ({})", p, text.error()));
        continue;
      }
      const uint64_t cost = 16 + token_estimate(*text);
      if (used + cost <= budget) {
        blocks.push_back(fmt::format("<file path=\"{}\">\n{}\n</file>", resolved->string(), *text));
        used += cost;
      } else {
        omitted.push_back(resolved->string());
      }
    }
    if (blocks.empty() && omitted.empty()) {
      std::string message = "no readable files";
      if (!skipped.empty()) message += fmt::format("\n\nSkipped:\n- {}", fmt::join(skipped, "\n- "));
      return ToolResult::error(message);
    }
    std::string out;
    if (!skipped.empty())
      out += fmt::format("(Note: skipped {} path(s):\n- {})\n\n", skipped.size(), fmt::join(skipped, "\n- "));
    if (!omitted.empty())
      out += fmt::format(
          "(Note: content exceeded the run's context budget \u2014 included {} of {} item(s) in full, omitted:\n- "
          "{})\n\n",
          blocks.size(), blocks.size() + omitted.size(), fmt::join(omitted, "\n- "));
    out += fmt::format("<attached_files>\n{}\n</attached_files>", fmt::join(blocks, "\n\n"));
    return ToolResult::ok(std::move(out));
  };
  auto task = blocking_tool_work("read_files", std::move(read));
  co_return co_await std::move(task);
}

// ---- search_files ----

oai::ToolSchema SearchFiles::schema() const {
  return {"search_files",
          fmt::format("Find files in the workspace whose path or name contains the given substring (case-insensitive), "
                      "and/or that were modified recently. Returns up to {} results. Use this to locate folders or "
                      "files by name before reading them, or with `modified_within_minutes` to see what changed lately "
                      "(newest first, each with its modification time). Pass at least one of the two.",
                      kSearchResults),
          object_schema(
              {{"query", property("string", "Substring to match against file paths and names (case-insensitive). Omit "
                                            "to match every file.")},
               {"root", property("string", "Optional. Restrict search to one folder root.")},
               {"modified_within_minutes",
                Json{{"type", "integer"},
                     {"minimum", 1},
                     {"description", "Optional. Only files modified in the last N minutes, newest first."}}}})};
}

Task<ToolResult> SearchFiles::call(const ToolContext& ctx, const Json& args) const {
  const std::string query = arg_str(args, "query").value_or("");
  std::optional<uint64_t> window = arg_u64(args, "modified_within_minutes");
  if (window && *window == 0) window.reset();
  if (query.empty() && !window) co_return ToolResult::error("pass `query`, `modified_within_minutes`, or both");
  std::vector<workspace::Root> roots;
  if (auto root_text = nonempty_str(args, "root")) {
    const auto* found = ctx.root(*root_text);
    if (!found) co_return unknown_root(*root_text);
    roots.push_back(*found);
  } else {
    roots = ctx.roots;
  }
  // A window reaching back past the clock's earliest time has no lower bound.
  std::optional<clock::Instant> cutoff;
  if (window) {
    const long double now_ns = static_cast<long double>(ctx.now.instant.time_since_epoch().count());
    const long double min_ns = static_cast<long double>(clock::Instant::min().time_since_epoch().count());
    const long double span_ns = static_cast<long double>(*window) * 60e9L;
    if (now_ns - span_ns > min_ns)
      cutoff = ctx.now.instant - std::chrono::nanoseconds(static_cast<int64_t>(span_ns));
  }
  auto search = [roots = std::move(roots), query, window, cutoff]() -> ToolResult {
    const std::string needle = workspace::lowercase(query);
    struct Found {
      Json object;
      std::optional<clock::Instant> modified;
    };
    std::vector<Found> found;
    bool full = false;
    for (const auto& root : roots) {
      if (full) break;
      auto listing = workspace::walk_files(root, std::nullopt, kWalkFiles);
      if (!listing) continue;
      for (const auto& f : listing->files) {
        if (workspace::lowercase(f.rel_path).find(needle) == std::string::npos &&
            workspace::lowercase(f.name).find(needle) == std::string::npos)
          continue;
        Json object{{"name", f.name}, {"path", f.path}, {"rel_path", f.rel_path}, {"root", root.path.string()}};
        if (!window) {
          found.push_back({std::move(object), std::nullopt});
          if (found.size() >= kSearchResults) {
            full = true;
            break;
          }
          continue;
        }
        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0) continue;
        const clock::Instant modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
        if (cutoff && modified < *cutoff) continue;
        object["modified"] = clock::LocalTime::at(modified).rfc3339();
        found.push_back({std::move(object), modified});
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
      return *a.modified > *b.modified;
    });
    const bool truncated = found.size() >= kSearchResults;
    if (found.size() > kSearchResults) found.resize(kSearchResults);
    Json results = Json::array();
    for (auto& f : found) results.push_back(std::move(f.object));
    Json out{{"count", results.size()}, {"query", query}, {"results", std::move(results)}, {"truncated", truncated}};
    if (window) out["modified_within_minutes"] = *window;
    return ToolResult::json(out);
  };
  auto task = blocking_tool_work("search_files", std::move(search));
  co_return co_await std::move(task);
}

// ---- search_in_files ----

oai::ToolSchema SearchInFiles::schema() const {
  return {"search_in_files",
          fmt::format("Grep file contents in the workspace for a case-insensitive substring. Returns matching lines "
                      "(with 1-based line numbers) from each file containing the query. Up to {} matches across all "
                      "files. Use this to locate code, mentions, or quotes \u2014 not for finding files by name (use "
                      "`search_files` for that).",
                      kSearchResults),
          object_schema({{"query", property("string", "Substring to search for in file contents (case-insensitive).")},
                         {"root", property("string", "Restrict search to one folder root.")},
                         {"path", property("string",
                                           "Optional. Restrict search to a subfolder under `root`. May be absolute "
                                           "(must start with `root`) or relative.")}},
                        {"query", "root"})};
}

Task<ToolResult> SearchInFiles::call(const ToolContext& ctx, const Json& args) const {
  auto query = arg_str_required(args, "query");
  if (!query) co_return query.error();
  auto root_text = arg_str_required(args, "root");
  if (!root_text) co_return root_text.error();
  const auto* found = ctx.root(*root_text);
  if (!found) co_return unknown_root(*root_text);
  std::optional<std::string> sub;
  if (auto path = given_path(args, "path")) {
    auto resolved = resolve_under(*found, *path);
    if (!resolved) co_return resolved.error();
    if (!workspace::same_path(*resolved, found->path)) sub = resolved->string();
  }
  auto search = [root = *found, sub, query = *query]() -> ToolResult {
    auto r = workspace::grep_files(root, sub, query, kSearchResults, kReadCapBytes);
    if (!r) return ToolResult::error(fmt::format("search_in_files failed: {}", r.error().message()));
    Json files = Json::array();
    for (const auto& f : r->files) {
      Json matches = Json::array();
      for (const auto& m : f.matches) matches.push_back(Json{{"line", m.line}, {"text", m.text}});
      files.push_back(Json{{"matches", std::move(matches)}, {"path", f.path}, {"rel_path", f.rel_path}});
    }
    return ToolResult::json(Json{{"files", std::move(files)},
                                 {"path", sub ? Json(*sub) : Json(nullptr)},
                                 {"query", query},
                                 {"root", root.path.string()},
                                 {"total_matches", r->total_matches},
                                 {"truncated", r->truncated}});
  };
  auto task = blocking_tool_work("search_in_files", std::move(search));
  co_return co_await std::move(task);
}

}  // namespace builtin

}  // namespace korvelith_agent::tools
