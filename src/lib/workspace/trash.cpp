#include "korvelith_lib/workspace/trash.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "korvelith_lib/access/access.hpp"
#include "korvelith_native/desktop_services.hpp"
#include "korvelith_native/trash.hpp"

namespace korvelith_lib::trash {

namespace fs = std::filesystem;
using access::AccessState;

namespace {

std::expected<void, std::string> move_one(ipc::Call&, std::shared_ptr<AccessState> access, std::string path) {
  auto allowed = access->ensure_removable(path);
  if (!allowed) return std::unexpected(allowed.error().message());
  return korvelith_native::trash::move_to_trash(*allowed);
}

std::expected<void, std::string> move_many(ipc::Call&, std::shared_ptr<AccessState> access,
                                           std::vector<std::string> paths) {
  // Every path is checked before anything moves: one refusal leaves all of them in place.
  std::vector<fs::path> allowed;
  for (const auto& path : paths) {
    auto checked = access->ensure_removable(path);
    if (!checked) return std::unexpected(path + ": " + checked.error().message());
    allowed.push_back(std::move(*checked));
  }
  std::vector<fs::path> kept;
  for (auto& path : allowed) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (!ec) kept.push_back(std::move(path));  // gone since the check: nothing to move
  }
  if (kept.empty()) return {};
  return korvelith_native::trash::move_all_to_trash(kept);
}

std::expected<void, std::string> reveal(ipc::Call&, std::shared_ptr<AccessState> access, std::string path) {
  auto allowed = access->ensure_allowed(path);
  if (!allowed) return std::unexpected(allowed.error().message());
  return korvelith_native::reveal_in_file_manager(allowed->string());
}

}  // namespace

void install_trash_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("move_to_trash", move_one, ipc::state<AccessState>("access"), ipc::arg<std::string>("path"));
  dispatcher.handle("move_to_trash_many", move_many, ipc::state<AccessState>("access"),
                    ipc::arg<std::vector<std::string>>("paths"));
  dispatcher.handle("reveal_in_finder", reveal, ipc::state<AccessState>("access"), ipc::arg<std::string>("path"));
}

}  // namespace korvelith_lib::trash
