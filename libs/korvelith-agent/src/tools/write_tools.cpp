#include "korvelith_agent/tools/write_tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/utf8.hpp>

namespace korvelith_agent::tools::write_tools {

using korvelith_core::rt::Task;
namespace fs = std::filesystem;

namespace {

std::string refused(const workspace::Error& e) { return fmt::format("write_file refused: {}", e.message()); }

// The folder open as `dir` still lies inside the root and outside its denied paths: the
// kernel's name for the open folder, not the path it was opened by.
bool still_confined(const workspace::Root& root, int dir) {
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
  if (ec || root.deny_all || !workspace::path_under(real, root.path)) return false;
  for (const auto& d : root.denied)
    if (workspace::path_under(real, d)) return false;
  return true;
}

// Opens the folder named by `path`, already checked, without following a link at its end.
int open_folder(int at, const char* path) {
  return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The blocking part of a call, from the folder check on.
ToolResult write_under(const workspace::Root& root, const fs::path& target, const std::string& content) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::path nearest = parent;
  while (!fs::exists(fs::symlink_status(nearest, ec))) {
    if (!nearest.has_parent_path() || nearest.parent_path() == nearest) {
      nearest = root.path;
      break;
    }
    nearest = nearest.parent_path();
  }
  auto ancestor = workspace::ensure_within(root, nearest.string());
  if (!ancestor) return ToolResult::error(refused(ancestor.error()));
  // The missing folders are made one by one from a descriptor of the checked ancestor, so
  // a component swapped for a link meanwhile cannot have them made outside the root.
  int dir = open_folder(AT_FDCWD, ancestor->c_str());
  if (dir < 0) return ToolResult::error(fmt::format("write_file failed: {}", std::strerror(errno)));
  if (!still_confined(root, dir)) {
    ::close(dir);
    return ToolResult::error(refused(workspace::Error::outside_root()));
  }
  for (const auto& part : parent.lexically_relative(nearest)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(dir);
      return ToolResult::error(refused(workspace::Error::outside_root()));
    }
    if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(dir);
      return ToolResult::error(fmt::format("write_file failed: {}", std::strerror(err)));
    }
    const int next = open_folder(dir, part.c_str());
    const int err = errno;
    ::close(dir);
    if (next < 0) return ToolResult::error(fmt::format("write_file failed: {}", std::strerror(err)));
    dir = next;
  }
  auto folder = workspace::ensure_within(root, parent.string());
  if (!folder) {
    ::close(dir);
    return ToolResult::error(refused(folder.error()));
  }
  if (fs::exists(target, ec))
    if (auto ok = workspace::ensure_within(root, target.string()); !ok) {
      ::close(dir);
      return ToolResult::error(refused(ok.error()));
    }
  const bool replaced = fs::exists(fs::symlink_status(target, ec));

  // Written by descriptor: a folder swapped for a link after the check cannot lead the
  // write out of the root.
  if (!still_confined(root, dir)) {
    ::close(dir);
    return ToolResult::error(refused(workspace::Error::outside_root()));
  }
  namespace af = korvelith_core::atomic_file;
  auto written = af::write_at(dir, target.filename().string(), content, af::WriteOptions{.mode = af::Mode::Shared},
                              *folder / target.filename());
  ::close(dir);
  if (!written) return ToolResult::error(fmt::format("write_file failed: {}", written.error().message));
  return ToolResult::json(Json{{"bytes", content.size()}, {"path", target.string()}, {"replaced", replaced}});
}

}  // namespace

oai::ToolSchema WriteFile::schema() const {
  return {"write_file",
          "Create or replace a text file under a workspace folder root. The owner is asked before anything is "
          "written; say what you intend in your reply. Parent folders are created.",
          Json{{"type", "object"},
               {"properties",
                {{"root", {{"type", "string"}, {"description", "Absolute path of the folder root the file lives under."}}},
                 {"path", {{"type", "string"}, {"description", "Path of the file under `root`, absolute or relative."}}},
                 {"content", {{"type", "string"}, {"description", "The whole file."}}}}},
               {"required", Json::array({"root", "path", "content"})},
               {"additionalProperties", false}}};
}

Task<ToolResult> WriteFile::call(const ToolContext& ctx, const Json& args) const {
  auto root_text = arg_str_required(args, "root");
  auto path = arg_str_required(args, "path");
  auto content = arg_str(args, "content");
  if (!root_text || !path || !content) co_return ToolResult::error("`root`, `path` and `content` are required");
  const auto* root = ctx.root(*root_text);
  if (!root)
    co_return ToolResult::error(fmt::format("root \"{}\" is not one of the workspace's folder roots", *root_text));
  auto target = resolve_under(*root, *path);
  if (!target) co_return target.error();
  if (workspace::same_path(*target, root->path)) co_return ToolResult::error("path names the root itself");
  if (!target->has_parent_path() || target->filename().empty()) co_return ToolResult::error("path has no parent");
  auto work = [root = *root, target = *target, content = std::move(*content)] { return write_under(root, target, content); };
  std::string failure;
  try {
    auto job = korvelith_core::rt::blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return ToolResult::error(fmt::format("write_file failed: {}", failure));
}

oai::ToolSchema BashExec::schema() const {
  return {"bash_exec",
          "Run a shell command (`/bin/sh -c`) in a workspace folder, with output captured. The owner is asked before "
          "it runs; say what the command will do. Use for things the read-only tools can't: counting, transforming, "
          "running a script. A cwd is not a sandbox \u2014 the command can reach anything the daemon can.",
          Json{{"type", "object"},
               {"properties",
                {{"command", {{"type", "string"}, {"description", "The command line."}}},
                 {"cwd",
                  {{"type", "string"},
                   {"description", "Working directory: a folder root or a folder under one. Defaults to the first root."}}}}},
               {"required", Json::array({"command"})},
               {"additionalProperties", false}}};
}

Task<ToolResult> BashExec::call(const ToolContext& ctx, const Json& args) const {
  auto command = arg_str_required(args, "command");
  if (!command) co_return command.error();
  if (ctx.roots.empty()) co_return ToolResult::error("bash_exec is not available in this run");
  std::string folder = ctx.roots.front().path.string();
  if (auto cwd = arg_str(args, "cwd"); cwd && !korvelith_core::utf8::trim_space(*cwd).empty()) {
    const workspace::Root* root = nullptr;
    for (const auto& r : ctx.roots) {
      if (workspace::path_under(std::filesystem::path(*cwd), r.path)) {
        root = &r;
        break;
      }
    }
    if (!root) co_return ToolResult::error(fmt::format("cwd \"{}\" is not under a workspace folder root", *cwd));
    auto checked = workspace::ensure_within(*root, *cwd);
    if (!checked) co_return ToolResult::error(fmt::format("cwd refused: {}", checked.error().message()));
    folder = checked->string();
  }
  auto run = bash::run_bash(std::move(*command), std::move(folder), timeout_);
  auto ran = co_await std::move(run);
  if (!ran) co_return ToolResult::error(fmt::format("bash_exec failed: {}", ran.error().message()));
  std::string text = std::move(ran->stdout_text);
  if (!ran->stderr_text.empty()) text += "\n[stderr]\n" + ran->stderr_text;
  if (ran->timed_out) text += "\n[timed out]";
  if (ran->truncated_stdout || ran->truncated_stderr) text += "\n[output truncated]";
  if (ran->exit_code == 0) co_return ToolResult::ok(text.empty() ? "(no output)" : std::move(text));
  if (ran->exit_code) co_return ToolResult{fmt::format("exit {}\n{}", *ran->exit_code, text), true};
  co_return ToolResult{"killed\n" + text, true};
}

}  // namespace korvelith_agent::tools::write_tools
