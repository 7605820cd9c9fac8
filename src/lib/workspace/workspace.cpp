// The pages' read-only view of the owner's workspace folders: each command checks its
// root against the grants, confines it with the private folder denied, and runs the same
// file operations as the assistant's own folder tools.

#include "korvelith_lib/workspace/workspace.hpp"

#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::workspace {

namespace rt = korvelith_core::rt;
namespace ws = korvelith_agent::tools::workspace;

namespace {

constexpr std::size_t kDefaultListEntries = 1'000;
constexpr std::size_t kDefaultMatches = 100;

template <typename T>
using Result = std::expected<T, Error>;

Result<ws::Root> confined(const access::AccessState& grants, std::string_view root) {
  auto canonical = grants.ensure_root(root);
  if (!canonical) return std::unexpected(Error::access(canonical.error().message()));
  return access::confined_root(*canonical);
}

// A target path (`path`, `subpath`) is taken as passed, so it must be absolute: a relative
// one would be resolved against the process's working folder. A NUL character would end
// the path where the system opens it, after it was checked whole.
std::optional<Error> bad_target(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Error::access(std::string(korvelith_core::fsguard::kContainsNul));
  if (!std::filesystem::path(std::string(path)).is_absolute()) return Error::access("path must be absolute");
  return std::nullopt;
}

template <typename T>
Result<T> tool(ws::Result<T> r) {
  if (!r) return std::unexpected(Error::tool(r.error().message()));
  return std::move(*r);
}

// Runs file work on the blocking pool; a job that fails to run at all is an I/O error.
template <typename T, typename F>
rt::Task<Result<T>> on_blocking_pool(F work) {
  try {
    auto job = rt::blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::tool(std::string("io: ") + e.what()));
  }
}

using Grants = std::shared_ptr<access::AccessState>;

rt::Task<Result<std::vector<ws::DirEntry>>> list_dir(ipc::Call&, Grants grants, std::string root,
                                                     std::optional<std::string> path) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  if (path)
    if (auto bad = bad_target(*path)) co_return std::unexpected(*bad);
  std::optional<std::string_view> sub;
  if (path) sub = *path;
  co_return tool(ws::list_dir_in(*r, sub));
}

rt::Task<Result<std::uint64_t>> file_size(ipc::Call&, Grants grants, std::string root, std::string path) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  if (auto bad = bad_target(path)) co_return std::unexpected(*bad);
  co_return tool(ws::file_size_in(*r, path));
}

rt::Task<Result<std::vector<ws::FileEntry>>> list_all_files(ipc::Call&, Grants grants, std::string root) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  auto listing = tool(ws::walk_files(*r, std::nullopt, ws::kMaxWalkFiles));
  if (!listing) co_return std::unexpected(listing.error());
  co_return std::move(listing->files);
}

rt::Task<Result<ws::FileListing>> list_files_under(ipc::Call&, Grants grants, std::string root, std::string subpath,
                                                   std::optional<std::uint64_t> max_entries) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  if (auto bad = bad_target(subpath)) co_return std::unexpected(*bad);
  std::size_t cap = max_entries ? static_cast<std::size_t>(std::min<std::uint64_t>(*max_entries, ws::kMaxWalkFiles))
                                : kDefaultListEntries;
  co_return tool(ws::walk_files(*r, subpath, cap));
}

rt::Task<Result<std::string>> read_text_file(ipc::Call&, Grants grants, std::string root, std::string path,
                                             std::optional<std::uint64_t> max_bytes) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  if (auto bad = bad_target(path)) co_return std::unexpected(*bad);
  auto work = [root = std::move(*r), path = std::move(path), max_bytes] {
    return tool(ws::read_text_or_document(root, path, max_bytes));
  };
  auto job = on_blocking_pool<std::string>(std::move(work));
  co_return co_await std::move(job);
}

rt::Task<Result<ws::SearchResult>> search_in_files(ipc::Call&, Grants grants, std::string root, std::string query,
                                                   std::optional<std::string> subpath,
                                                   std::optional<std::uint64_t> max_matches,
                                                   std::optional<std::uint64_t> max_bytes_per_file) {
  auto r = confined(*grants, root);
  if (!r) co_return std::unexpected(r.error());
  if (subpath)
    if (auto bad = bad_target(*subpath)) co_return std::unexpected(*bad);
  std::size_t matches = max_matches ? static_cast<std::size_t>(std::min<std::uint64_t>(*max_matches, ws::kMaxMatches))
                                    : kDefaultMatches;
  std::uint64_t per_file = max_bytes_per_file ? std::max<std::uint64_t>(*max_bytes_per_file, 1) : ws::kDefaultReadBytes;
  auto work = [root = std::move(*r), query = std::move(query), subpath = std::move(subpath), matches, per_file] {
    std::optional<std::string_view> sub;
    if (subpath) sub = *subpath;
    return tool(ws::grep_files(root, sub, query, matches, per_file));
  };
  auto job = on_blocking_pool<ws::SearchResult>(std::move(work));
  co_return co_await std::move(job);
}

}  // namespace

void install_workspace_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<access::AccessState>("access");
  d.handle("list_dir", list_dir, grants, ipc::arg<std::string>("root"), ipc::opt<std::string>("path"));
  d.handle("file_size", file_size, grants, ipc::arg<std::string>("root"), ipc::arg<std::string>("path"));
  d.handle("list_all_files", list_all_files, grants, ipc::arg<std::string>("root"));
  d.handle("list_files_under", list_files_under, grants, ipc::arg<std::string>("root"),
           ipc::arg<std::string>("subpath"), ipc::opt<std::uint64_t>("maxEntries"));
  d.handle("read_text_file", read_text_file, grants, ipc::arg<std::string>("root"), ipc::arg<std::string>("path"),
           ipc::opt<std::uint64_t>("maxBytes"));
  d.handle("search_in_files", search_in_files, grants, ipc::arg<std::string>("root"),
           ipc::arg<std::string>("query"), ipc::opt<std::string>("subpath"), ipc::opt<std::uint64_t>("maxMatches"),
           ipc::opt<std::uint64_t>("maxBytesPerFile"));
}

}  // namespace korvelith_lib::workspace
